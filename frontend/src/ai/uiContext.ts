// What is on screen, as the assistant receives it with every message: the screen, the controls
// the screens registered (from one registry of ids), and the last control the user pressed.
import type { TextKey } from '../i18n';
import type { LastAction, RegisteredControl, UiControl, UiScreen } from './port';

/** Every control id a screen may register, with the text used when its shown label is empty. */
export const CONTROL_REGISTRY: Record<string, TextKey> = {
  'onboarding.connect': 'onboarding.connect',
  'onboarding.other_provider': 'onboarding.other',
  'onboarding.get_key': 'onboarding.getKey',
  'client.primary': 'console.btn.connect',
  'client.node_pick': 'console.row.current',
  'client.probe': 'console.probe.all',
  'client.ask_ai': 'console.row.askAi',
  'no_nodes.new_node': 'console.addNode',
  'new_node.region': 'wizard.region',
  'new_node.plan': 'wizard.plan',
  'new_node.create': 'wizard.create',
  'servers.item': 'rail.servers',
  'servers.destroy': 'detail.destroy',
  'servers.ai_locate': 'detail.aiLocate',
  'settings.ai': 'settings.section.ai',
  'settings.connection': 'settings.section.network',
  'settings.advanced': 'settings.section.advanced',
};

export interface UiContext {
  screen: UiScreen;
  controls: UiControl[];
  last_action: LastAction | null;
}

const MAX_CONTROLS = 20;
const MAX_LABEL = 24;
const VALUE = /^[A-Za-z0-9_.:-]{1,64}$/;


/**
 * The context of one message. `registryText` gives the registry's text for an id whose shown
 * label is empty. The last action is kept only when its control is listed, its value only when
 * it is a short plain token.
 */
export function buildUiContext(
  screen: UiScreen,
  registered: readonly RegisteredControl[],
  last: LastAction | undefined,
  registryText: (key: TextKey) => string,
): UiContext {
  const controls: UiControl[] = [];
  const seen = new Set<string>();
  for (const c of registered) {
    if (controls.length >= MAX_CONTROLS) break;
    if (c.hidden || seen.has(c.id)) continue;
    const known = CONTROL_REGISTRY[c.id];
    // A card's buttons keep the ids the assistant gave them: the backend takes those from the saved layout.
    if (!known && !c.card) continue;
    let label = c.label.trim();
    if (!label && known) label = registryText(known).trim();
    label = [...label].slice(0, MAX_LABEL).join('');
    if (!label) continue;
    seen.add(c.id);
    controls.push({ id: c.id, label, kind: c.kind });
  }
  let lastAction: LastAction | null = null;
  if (last && seen.has(last.id)) {
    lastAction = { id: last.id };
    if (last.value !== undefined && VALUE.test(last.value)) lastAction.value = last.value;
  }
  return { screen, controls, last_action: lastAction };
}
