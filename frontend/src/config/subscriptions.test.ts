import { afterEach, expect, test } from 'vitest';
import { said } from '../i18n/errorText';
import { setLanguage } from '../i18n';
import { fakeBridge, type Handlers } from '../testing/fakeTransport';
import { refusal, subscriptionRefresh } from '../testing/replies';
import { SubscriptionsController } from './sources';

afterEach(() => setLanguage('zh'));

const outcome = subscriptionRefresh;

// What "Update" found, as the subscription's line says it; a refresh that could not fetch or read the list
// is a failure, one already running is not.
test.each<[string, Handlers['subscription_refresh'], 'notice' | 'error', string]>([
  ['new nodes', outcome({ state: 'updated', added: 3, removed: 1 }), 'notice', 'Updated: 3 added, 1 removed.'],
  [
    'the current node replaced',
    outcome({ state: 'updated', added: 1, removed: 1, current_node_changed: true, replacement_node_name: 'Feed B' }),
    'notice',
    'Updated: 1 added, 1 removed. The current node is now "Feed B".',
  ],
  ['nothing new', outcome({}), 'notice', 'Already up to date; nothing changed.'],
  ['no network', outcome({ state: 'offline', reason: 'offline' }), 'error', "Couldn't fetch the subscription. Check the network and try again."],
  ['the address lost from the secret store', outcome({ state: 'invalid', reason: 'secret_unavailable' }), 'error', "This subscription's address is missing. Delete it and add it again."],
  ['a body without nodes', outcome({ state: 'invalid', reason: 'not_node_text' }), 'error', 'The subscription held no usable nodes; its nodes stay as they were.'],
  [
    'only flow-style entries',
    outcome({ state: 'invalid', reason: 'not_subscription', skip_reason: 'flow_style' }),
    'error',
    "The subscription held no usable nodes: nodes written in YAML flow style ({ … }) aren't supported yet. Its nodes stay as they were.",
  ],
  [
    'only links with a plugin',
    outcome({ state: 'invalid', reason: 'not_node_text', skip_reason: 'plugin' }),
    'error',
    "The subscription held no usable nodes: Shadowsocks nodes with a plugin aren't supported yet. Its nodes stay as they were.",
  ],
  [
    'another refresh running',
    () => {
      throw refusal('CONFLICT', { reason: 'refresh_in_progress' }, true);
    },
    'notice',
    'This subscription is already being updated.',
  ],
])('Update: %s', async (_name, refresh, where, text) => {
  setLanguage('en');
  const c = new SubscriptionsController(fakeBridge({ subscription_refresh: refresh }).bridge);
  const ok = await c.refresh('sub_1');
  expect(ok).toBe(where === 'notice');
  const line = where === 'notice' ? c.state.notice : c.state.error;
  expect(line && said(line)).toBe(text);
  expect(where === 'notice' ? c.state.error : c.state.notice).toBeUndefined();
});

test('the line is drawn in the language of the moment', async () => {
  const c = new SubscriptionsController(fakeBridge({ subscription_refresh: outcome({ state: 'updated', added: 2, removed: 0 }) }).bridge);
  await c.refresh('sub_1');
  expect(said(c.state.notice!)).toBe('已更新：新增 2 个节点，移除 0 个。');
  setLanguage('en');
  expect(said(c.state.notice!)).toBe('Updated: 2 added, 0 removed.');
});

// The one reason every entry was passed over for, named by Update and by Add, in the language of the moment.
test('a list passed over for one reason is named by Update and by Add, in Chinese and in English', async () => {
  const { bridge } = fakeBridge({
    subscription_refresh: outcome({ state: 'invalid', reason: 'not_subscription', skip_reason: 'flow_style' }),
    subscription_create: () => {
      throw refusal('INVALID_ARGUMENT', { reason: 'not_node_text', skip_reason: 'plugin' });
    },
  });
  const c = new SubscriptionsController(bridge);
  expect(await c.refresh('sub_1')).toBe(false);
  const updated = c.state.error!;
  expect(said(updated)).toBe('订阅里没有可用的节点：暂不支持 YAML flow 写法（{ … }）的节点。原有节点保持不变。');
  expect(await c.create(' https://sub.example/list ')).toBe(false);
  const added = c.state.error!;
  expect(said(added)).toBe('没有可用的节点：暂不支持带插件（plugin）的 Shadowsocks 节点。');
  setLanguage('en');
  expect(said(updated)).toBe("The subscription held no usable nodes: nodes written in YAML flow style ({ … }) aren't supported yet. Its nodes stay as they were.");
  expect(said(added)).toBe("No usable nodes: Shadowsocks nodes with a plugin aren't supported yet.");
});

// Without a word the window knows, the general line stands.
test.each([
  ['a reason word of a later version', { reason: 'not_node_text', skip_reason: 'something_new' }, 'No nodes were recognised.'],
  ['no reason word', { reason: 'not_subscription' }, 'That address is not a subscription.'],
])('Add: %s', async (_name, details, text) => {
  setLanguage('en');
  const c = new SubscriptionsController(
    fakeBridge({
      subscription_create: () => {
        throw refusal('INVALID_ARGUMENT', details);
      },
    }).bridge,
  );
  expect(await c.create('https://sub.example/list')).toBe(false);
  expect(said(c.state.error!)).toBe(text);
});
