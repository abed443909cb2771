// What a row of the window said of the user's last action on it, kept outside the views that draw it: a
// settings section drawn again (another one opened and this one back, the settings closed and opened) says
// it still, until the user acts on that row again. Kept as what to say, drawn in the language of the moment.
import type { RepairAction } from '../agent/records';
import type { Said } from '../i18n/errorText';
import { Store } from './store';

/** An AI service being added or edited in Settings, as its form holds it. */
export interface AiDraft {
  providerId?: string;
  name: string;
  protocol: 'openai' | 'anthropic';
  baseUrl: string;
  model: string;
  apiKey: string;
  hasKey: boolean;
}

export interface RowNotes {
  /** Settings › AI services: the form open, and what the section's last action said. */
  aiDraft?: AiDraft;
  aiNote?: { kind: 'ok' | 'error'; said: Said };
  /** Settings › Connection: the proxy port's save. */
  port?: { kind: 'ok' | 'note' | 'error'; said: Said };
  /** Settings › Advanced: the last repair. */
  repair?: { action: RepairAction; said: Said };
  /** The traffic scope's switch, in the console and in Settings › Connection alike. */
  scope?: Said;
}

export function rowNotes(): Store<RowNotes> {
  return new Store<RowNotes>({});
}
