// A tool card's action line: the backend's form for a call whose input names nothing worth showing
// ("调用 X", src/ai_session/pump.cpp) reads in the language of the moment; the members it names stay as sent.
import { afterEach, expect, test } from 'vitest';
import { setLanguage } from '../i18n';
import { toolAction } from './cards';

afterEach(() => setLanguage('zh'));

test('the plain action line reads in the language of the moment, a line of members as it came', () => {
  setLanguage('en');
  expect(toolAction('RuntimeStatus', '调用 RuntimeStatus')).toBe('Call RuntimeStatus');
  expect(toolAction('NodeSwitch', 'node_id=alpha region=jp')).toBe('node_id=alpha region=jp');
  expect(toolAction('NodeSwitch', '调用 RuntimeStatus')).toBe('调用 RuntimeStatus');
  expect(toolAction('NodeSwitch', undefined)).toBeUndefined();
  setLanguage('zh');
  expect(toolAction('RuntimeStatus', '调用 RuntimeStatus')).toBe('调用 RuntimeStatus');
});
