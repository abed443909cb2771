// @vitest-environment happy-dom
import { beforeEach, describe, expect, test } from 'vitest';
import { readPanelOpen, resolvePaneWidths, shellLayout, writePanelChoice } from './layout';

describe('shellLayout', () => {
  test.each([
    [1600, 'wide', 280, true],
    [1440, 'wide', 280, true],
    [1439, 'compact', 260, true],
    [1200, 'compact', 260, true],
    [1199, 'tab', 240, false],
    [1024, 'tab', 240, false],
    [1023, 'drawer', 72, false],
    [900, 'drawer', 72, false],
  ])('%i px is %s', (w, mode, rail, docked) => {
    expect(shellLayout(w)).toEqual({ mode, railWidth: rail, docked });
  });
});

describe('resolvePaneWidths', () => {
  test.each([
    // width, open, rail pref, assistant pref, expected rail, expected assistant
    [1440, true, undefined, undefined, 280, 380],
    [1300, true, undefined, undefined, 260, 380],
    [900, true, 300, 500, 72, 56], // drawer: dragging does not apply
    [1100, true, 300, undefined, 300, 56], // tab mode floats: assistant column 56
    [1100, false, 360, undefined, 360, 56],
    [1440, true, 360, 640, 360, 640],
    [1200, true, 360, 640, 360, 420], // assistant gives way first
    [1200, true, 360, 320, 360, 320],
    [1220, true, 220, 640, 220, 580],
    [1200, false, 400, 100, 360, 56], // stored values are clamped
  ])('W=%i open=%s rail=%s assistant=%s', (w, open, rail, assistant, eRail, eAssistant) => {
    expect(resolvePaneWidths(w, open, { rail, assistant })).toEqual({ rail: eRail, assistant: eAssistant });
  });

  test('the left column gives way once the assistant is at its minimum', () => {
    // 1200 - 420 = 780 of room; assistant at 320 leaves 460 for the rail, capped at 360
    expect(resolvePaneWidths(1200, true, { rail: 360, assistant: 640 }).assistant).toBeGreaterThanOrEqual(320);
    const tight = resolvePaneWidths(1200, true, { rail: 360, assistant: 640 });
    expect(tight.rail + tight.assistant).toBeLessThanOrEqual(1200 - 420);
  });
});

describe('panel choice', () => {
  beforeEach(() => localStorage.clear());
  test('opens by default exactly when the mode docks it', () => {
    expect(readPanelOpen(shellLayout(1440))).toBe(true);
    expect(readPanelOpen(shellLayout(1100))).toBe(false);
  });
  test('a stored choice of the current version wins; an older version is ignored', () => {
    writePanelChoice(false);
    expect(localStorage.getItem('tolm.ui.panelVersion')).toBe('redesign-1');
    expect(readPanelOpen(shellLayout(1440))).toBe(false);
    localStorage.setItem('tolm.ui.panelVersion', 'old');
    expect(readPanelOpen(shellLayout(1440))).toBe(true);
  });
});
