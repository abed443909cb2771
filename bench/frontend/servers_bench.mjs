// Front-end benchmark of the own servers: the release bundle (frontend/dist) under `vite preview` in
// Debian's Chromium, signed in with 200 own servers whose nodes are in the profile. Measures 1,000
// "my-server-changed" events, each waited through to the redraw, once on "My servers" with the list and
// a server's detail on screen and once on the console (which follows the servers for its node groups),
// beside the console's own 2,000-node figure (console_bench.mjs); the goal is under 1 ms an event.
//   node bench/frontend/servers_bench.mjs        (after `npm run build` in frontend/)
import { launchChromium, profileReplies, replayScript, startPreview, stats, timeEvents } from './preview.mjs';

const SERVERS = 200;
const EVENTS = 1000;
const ROUNDS = Number(process.env.TOLM_BENCH_ROUNDS || 5);

function server(i) {
  return {
    server_id: `s${i}`,
    name: `Server ${i}`,
    region: ['sgp1', 'tyo1', 'fra1', 'sfo3'][i % 4],
    plan: 's-1vcpu-1gb',
    state: 'active',
    created_at: '2026-12-16T02:00:00Z',
    ip: `198.51.100.${i % 250}`,
    port: 20000 + i,
    node_id: `cp${i}`,
    local_node_id: `own${i}`,
    hourly_usd: 0.0417,
    monthly_usd: 3,
    daily_price_cents: 100,
    transfer_gib: 1024,
    billing_state: 'active',
    paid_until: '2026-12-24T02:00:00Z',
    failure: null,
  };
}

function replies() {
  const owned = Array.from({ length: SERVERS }, (_, i) => ({ node_id: `own${i}`, name: `Server ${i}`, server: `198.51.100.${i % 250}`, port: 20000 + i, method: 'aes-256-gcm', source: 'owned', server_id: `s${i}` }));
  return {
    ...profileReplies(owned, 'own0'),
    my_server_account: { logged_in: true, email: 'bench@example.com', account_id: 'acc', account_kind: 'email', session_expires_at: '2099-01-01T00:00:00Z' },
    my_server_list: { servers: Array.from({ length: SERVERS }, (_, i) => server(i)) },
    my_server_get: server(0),
    my_server_wallet: { balance_cents: 10000, currency: 'USD', denominations_cents: [500, 1000], daily_cents: 200, remaining_days: 50 },
    my_server_catalog: { currency: 'USD', updated_at: 'x', regions: [], plans: [] },
  };
}

/** Per-event time of 1,000 events on one screen, and the empty task round trip. */
async function measure(browser, url, screen) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.addInitScript({ content: replayScript(replies()) });
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForSelector('[data-nav=servers]');
  if (screen === 'servers') {
    await page.click('[data-nav=servers]');
    await page.waitForSelector(`[data-server-id=s${SERVERS - 1}]`);
    await page.click('[data-server-id=s0]');
    await page.waitForSelector('[data-testid=server-detail]');
  } else {
    await page.waitForSelector('[data-node-id]');
  }
  // every server in turn flips between the two ready states, the selected one among them
  const ms = await timeEvents(page, EVENTS, (i) => ['my-server-changed', { server_id: `s${i % 200}`, state: i % 400 < 200 ? 'healthy' : 'active', failure: null, node_id: `cp${i % 200}` }]);
  if (screen === 'servers') {
    const shown = await page.locator(`[data-server-id=s${(EVENTS - 1) % 200}] .state-badge`).getAttribute('data-state');
    if (shown !== 'healthy') throw new Error(`the last event did not reach the screen (${shown})`);
  }
  await context.close();
  return ms;
}

async function main() {
  const preview = await startPreview();
  try {
    const browser = await launchChromium();
    const figures = { servers: [], console: [], idle: [] };
    for (let round = 0; round < ROUNDS; round++) {
      for (const screen of ['servers', 'console']) {
        const ms = await measure(browser, preview.url, screen);
        figures[screen].push(ms.event);
        figures.idle.push(ms.idle);
      }
    }
    await browser.close();
    const line = (what, xs) => {
      const st = stats(xs);
      return `my-server-changed, ${EVENTS} events over ${SERVERS} servers, ${what}: median ${st.median.toFixed(3)} ms per event through to the redraw (min ${st.min.toFixed(3)}, max ${st.max.toFixed(3)}), goal under 1 ms`;
    };
    console.log(line('on My servers with a detail open', figures.servers));
    console.log(line('on the console', figures.console));
    console.log(`the empty task round trip alone ${stats(figures.idle).median.toFixed(3)} ms`);
  } finally {
    preview.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
