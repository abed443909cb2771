// @vitest-environment happy-dom
// A failure line a component keeps of its own (the quit question's, the node form's, the traffic scope's),
// made while the window spoke Chinese: after a switch to English it reads in English, as the window draws it
// again.
import { type JSX, render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, expect, test } from 'vitest';
import { reply } from '../../tests/fixtures';
import { AgentBridge } from '../agent/bridge';
import type { ConfigDetail } from '../agent/contract.gen';
import { readConfigDetail, readNode } from '../agent/records';
import { type Lang, setLanguage, type TextKey, translate } from '../i18n';
import { FakeTransport, type Handlers } from '../testing/fakeTransport';
import { closeRoot, openRoot } from '../testing/pageRoot';
import { nodeRecord, refusal } from '../testing/replies';
import { rowNotes } from '../ui/rowNotes';
import { ScopeButtons, useTrafficScope } from './ModeSwitch';
import { NodeDialog } from './NodeDialog';
import { QuitDialog } from './QuitDialog';
import type { AppServices } from './services';

let root: HTMLDivElement;
beforeEach(() => {
  root = openRoot();
  setLanguage('zh');
});
afterEach(() => closeRoot(root));

/** The console's scope row as it draws the switch's failure. */
function ScopeRow({ s }: { s: AppServices }) {
  const detail = readConfigDetail(reply<ConfigDetail>('config_detail'));
  const scope = useTrafficScope(s, detail);
  return (
    <div>
      <ScopeButtons detail={detail} pick={scope.pick} />
      {scope.error && <p class="error-text">{scope.error}</p>}
    </div>
  );
}

const refused = (code: string) => () => Promise.reject(refusal(code, null, code === 'TIMEOUT'));
const codeText = (code: string) => (lang: Lang) => translate(lang, `error.code.${code}` as TextKey);
const click = (css: string) => (at: HTMLElement) => at.querySelector<HTMLElement>(css)!.click();

test.each<[string, Handlers, (s: AppServices) => JSX.Element, (at: HTMLElement) => void, (lang: Lang) => string]>([
  ['the quit question', { quit_decision: refused('INTERNAL') }, (s) => <QuitDialog bridge={s.bridge} connected={false} onClose={() => {}} />, click('.choice:not(.primary)'), codeText('INTERNAL')],
  [
    'the node form',
    { node_update: refused('TIMEOUT') },
    (s) => <NodeDialog s={s} node={readNode(nodeRecord('n1', 'Tokyo'))} renameOnly={true} onClose={() => {}} />,
    (at) => at.querySelector('form')!.requestSubmit(),
    codeText('TIMEOUT'),
  ],
  [
    'the traffic scope',
    { route_set_mode: refused('TIMEOUT') },
    (s) => <ScopeRow s={s} />,
    click('[role=radio]:not([aria-checked=true])'),
    (lang) => translate(lang, 'console.scopeFailed', { reason: translate(lang, 'error.code.TIMEOUT') }),
  ],
])('%s: its failure reads in the language of the moment', async (_name, handlers, draw, press, text) => {
  const conn = { state: {}, reloadDetail: async () => {}, ordinaryRead: async () => {} };
  const s = { bridge: new AgentBridge(new FakeTransport(handlers)), conn, notes: rowNotes() } as unknown as AppServices;
  await act(async () => render(draw(s), root));
  await act(async () => press(root));
  await act(async () => {});
  const line = () => root.querySelector('.error-text')?.textContent;
  expect(line()).toBe(text('zh'));
  await act(async () => setLanguage('en'));
  expect(line()).toBe(text('en'));
});
