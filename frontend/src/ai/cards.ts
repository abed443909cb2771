// The assistant's confirmation cards as the window draws them: their question and buttons come from the
// card's kind and details in the language of the moment, so that a card asked before a language switch, or
// read again from the pending list after a reload, speaks the language the window speaks now. A card whose
// details the window cannot read shows the backend's own question; a free question is the model's, drawn
// as it came. Call these while drawing.
import type { QuestionKind } from '../agent/contract.gen';
import { t, type TextKey } from '../i18n';

// The buttons of the confirmation cards, by their option (the answer the asking tool compares).
const BUTTONS: Record<string, TextKey> = {
  切换: 'card.button.switch',
  更换: 'card.button.change',
  升级: 'card.button.upgrade',
  上报: 'card.button.post',
  取消: 'card.button.cancel',
};

/** What a card's button reads for `option`: a confirmation card's in the window's language, else the option. */
export function buttonLabel(kind: QuestionKind | undefined, option: string): string {
  const key = kind !== undefined && Object.hasOwn(BUTTONS, option) ? BUTTONS[option] : undefined;
  return key ? t(key) : option;
}

function text(details: Record<string, unknown>, name: string): string | undefined {
  const v = details[name];
  return typeof v === 'string' && v !== '' ? v : undefined;
}

function modeName(mode: string): string {
  if (mode === 'system_proxy') return t('console.mode.proxy');
  if (mode === 'tun') return t('console.mode.tun');
  return t('card.mode.unknown');
}

/** A download's size as the upgrade card says it: unknown for none, KB below 1 MiB, MB with one decimal. */
export function downloadSize(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return t('card.upgrade.sizeUnknown');
  if (bytes <= 1_048_575) return `${(bytes / 1024).toFixed(0)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

/** The question of a card in the window's language, or `asked` (the backend's text) when its details say too little. */
export function cardQuestion(kind: QuestionKind | undefined, details: unknown, asked: string): string {
  const d = details && typeof details === 'object' && !Array.isArray(details) ? (details as Record<string, unknown>) : {};
  switch (kind) {
    case 'config_set_mode_confirm': {
      const from = text(d, 'previous_mode');
      const to = text(d, 'mode');
      return from && to ? t('card.mode.question', { from: modeName(from), to: modeName(to) }) : asked;
    }
    case 'node_rotate_confirm':
      return t('card.rotate.question');
    case 'core_upgrade_confirm': {
      const current = text(d, 'current_version');
      const target = text(d, 'target_version');
      if (!current || !target) return asked;
      const effect: TextKey =
        d.restart_required === true ? 'card.upgrade.afterRestart' : d.connected === true ? 'card.upgrade.afterReconnect' : 'card.upgrade.nextConnect';
      return t('card.upgrade.question', { current, target, size: downloadSize(d.size), effect: t(effect) });
    }
    default:
      return asked;
  }
}

/** The action line of a tool card's details: the backend's form without members ("调用 X") in the window's language. */
export function toolAction(tool: string, action: string | undefined): string | undefined {
  return action === `调用 ${tool}` ? t('tool.callAction', { tool }) : action;
}
