// Window layout by width: the left column, the assistant's place, and the dragged pane widths.
import { readStored, STORAGE, writeStored } from './storage';

export type LayoutMode = 'wide' | 'compact' | 'tab' | 'drawer';

export interface ShellLayout {
  mode: LayoutMode;
  railWidth: number;
  /** Whether the assistant sits in its own column (else a tab that floats over the page when open). */
  docked: boolean;
}

export const ASSISTANT_DOCKED = 380;
export const ASSISTANT_TAB = 56;
export const RAIL = { min: 220, max: 360 } as const;
export const ASSISTANT = { min: 320, max: 640 } as const;
export const CONSOLE_MIN = 420;
export const PANEL_VERSION = 'redesign-1';

export function shellLayout(width: number): ShellLayout {
  if (width >= 1440) return { mode: 'wide', railWidth: 280, docked: true };
  if (width >= 1200) return { mode: 'compact', railWidth: 260, docked: true };
  if (width >= 1024) return { mode: 'tab', railWidth: 240, docked: false };
  return { mode: 'drawer', railWidth: 72, docked: false };
}

export function assistantColumn(layout: ShellLayout, open: boolean): number {
  return open && layout.docked ? ASSISTANT_DOCKED : ASSISTANT_TAB;
}

export function readPanelOpen(layout: ShellLayout): boolean {
  if (readStored(STORAGE.panelVersion) === PANEL_VERSION) {
    const v = readStored(STORAGE.panelOpen);
    if (v === '1') return true;
    if (v === '0') return false;
  }
  return layout.docked;
}

export function writePanelChoice(open: boolean): void {
  writeStored(STORAGE.panelOpen, open ? '1' : '0');
  writeStored(STORAGE.panelVersion, PANEL_VERSION);
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** A stored width, or undefined when missing, blank or not a number; stored values are clamped. */
export function readWidthPref(key: string, range: { min: number; max: number }): number | undefined {
  const raw = readStored(key);
  if (raw === null || raw.trim() === '') return undefined;
  const v = Number(raw);
  if (!Number.isFinite(v)) return undefined;
  return clamp(v, range.min, range.max);
}

export function writeWidthPref(key: string, value: number): void {
  writeStored(key, String(Math.round(value)));
}

export interface PaneWidths {
  rail: number;
  assistant: number;
}

export interface PanePrefs {
  rail: number | undefined;
  assistant: number | undefined;
}

/** The effective widths of the left column and the assistant column for a window width. */
export function resolvePaneWidths(width: number, open: boolean, prefs: PanePrefs): PaneWidths {
  const layout = shellLayout(width);
  if (layout.mode === 'drawer') return { rail: 72, assistant: ASSISTANT_TAB };
  const railPref = clamp(prefs.rail ?? layout.railWidth, RAIL.min, RAIL.max);
  if (!open || !layout.docked) {
    const hi = Math.max(RAIL.min, Math.min(RAIL.max, width - ASSISTANT_TAB - CONSOLE_MIN));
    return { rail: clamp(railPref, RAIL.min, hi), assistant: ASSISTANT_TAB };
  }
  const assistantPref = clamp(prefs.assistant ?? ASSISTANT_DOCKED, ASSISTANT.min, ASSISTANT.max);
  const room = width - CONSOLE_MIN;
  if (railPref + assistantPref <= room) return { rail: railPref, assistant: assistantPref };
  const assistant = Math.max(ASSISTANT.min, room - railPref);
  if (railPref + assistant <= room) return { rail: railPref, assistant };
  const rail = clamp(room - ASSISTANT.min, RAIL.min, RAIL.max);
  return { rail, assistant: ASSISTANT.min };
}

/** How far each pane may grow while it is being dragged. */
export function dragLimits(width: number, current: PaneWidths): { railMax: number; assistantMax: number } {
  return {
    railMax: Math.max(RAIL.min, Math.min(RAIL.max, width - current.assistant - CONSOLE_MIN)),
    assistantMax: Math.max(ASSISTANT.min, Math.min(ASSISTANT.max, width - current.rail - CONSOLE_MIN)),
  };
}
