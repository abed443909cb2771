// What the front-end benchmarks share: `vite preview` of frontend/dist on a free loopback port,
// Debian's Chromium through playwright-core, the page object with a profile's replies, and the
// median/min/max of a list of figures.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const frontend = join(here, '..', '..', 'frontend');
const require = createRequire(join(frontend, 'package.json'));
const { chromium } = require('playwright-core');

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitUp(url) {
  for (let i = 0; i < 300; i++) {
    try {
      if ((await fetch(url)).ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('vite preview did not start');
}

/** Serves the built bundle; `stop()` ends the server. */
export async function startPreview() {
  const port = await freePort();
  const server = spawn(process.execPath, [join(frontend, 'node_modules', 'vite', 'bin', 'vite.js'), 'preview', '--host', '127.0.0.1', '--port', String(port), '--strictPort'], { cwd: frontend, stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}/`;
  try {
    await waitUp(url);
  } catch (e) {
    server.kill('SIGTERM');
    throw e;
  }
  return { url, stop: () => server.kill('SIGTERM') };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.TOLM_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

export function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], min: s[0], max: s[s.length - 1] };
}

/** The replies of one idle profile named "Bench" with these nodes and an AI service set up. */
export function profileReplies(nodes, currentNodeId = 'n1') {
  const summary = { config_id: 'cfg', name: 'Bench', connect_mode: 'proxy', routing_mode: 'direct', node_count: nodes.length, is_active: true, current_node_id: currentNodeId };
  return {
    runtime_status: { state: 'idle', restart_count: 0 },
    config_list: { configs: [summary], active_config_id: 'cfg' },
    config_detail: { ...summary, nodes, layout: [] },
    node_probe_snapshot: { config_id: 'cfg', results: [], run: null },
    subscription_list: { subscriptions: [] },
    community_nodes_status: { consented: false, node_count: 0 },
    llm_provider_list: { providers: [{ provider_id: 'p', name: 'p', protocol: 'openai', base_url: '', model: 'm', has_key: true, is_active: true, is_builtin: false }] },
    app_language_get: { selected: 'en', resolved: 'en' },
    app_update_status: { status: 'idle' },
    my_server_account: { logged_in: false },
    'plugin:app|version': '1.1.5',
    ui_log: null,
  };
}

/**
 * The same page object as the browser tests use, reduced to what the benchmarks need: replies by
 * command, `window.__emit(event, payload)`, and `window.__detailAt` when the profile's detail is read.
 * `extra` is more page code run after it.
 */
export function replayScript(replies, extra = '') {
  return `(() => {
    const replies = ${JSON.stringify(replies)};
    const listeners = new Map();
    let id = 1;
    window.__TOLM_IPC__ = {
      invoke: (cmd) => {
        if (!(cmd in replies)) return Promise.reject({ code: 'INTERNAL', details: { reason: 'not_built' } });
        const reply = JSON.parse(JSON.stringify(replies[cmd]));
        if (cmd === 'config_detail') window.__detailAt = performance.now();
        return Promise.resolve(reply);
      },
      listen: (event, cb) => { const n = id++; (listeners.get(event) || listeners.set(event, new Map()).get(event)).set(n, cb); return Promise.resolve(n); },
      unlisten: () => {},
    };
    window.__emit = (event, payload) => { for (const cb of (listeners.get(event) || new Map()).values()) cb({ event, payload }); };
    ${extra}
  })();`;
}

/**
 * Sends `count` events in the page, each waited through to the redraw (a macrotask after the event,
 * so the render it scheduled has run), after timing the empty task round trip as often. `makeEvent`
 * runs in the page: given the index it gives [event name, payload]. Answers the mean per event of both.
 */
export async function timeEvents(page, count, makeEvent) {
  return page.evaluate(
    async ({ count, source }) => {
      const make = new Function(`return (${source});`)();
      const channel = new MessageChannel();
      const tick = () => new Promise((r) => { channel.port1.onmessage = () => r(); channel.port2.postMessage(0); });
      let idle = 0;
      for (let i = 0; i < count; i++) {
        const t0 = performance.now();
        await tick();
        idle += performance.now() - t0;
      }
      let total = 0;
      for (let i = 0; i < count; i++) {
        const [name, payload] = make(i);
        const t0 = performance.now();
        window.__emit(name, payload);
        await tick();
        total += performance.now() - t0;
      }
      return { event: total / count, idle: idle / count };
    },
    { count, source: makeEvent.toString() },
  );
}
