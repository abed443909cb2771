// Front-end benchmark: the release bundle (frontend/dist) under `vite preview` in Debian's
// Chromium, with the replay page object. Measures the first render of a 2,000-node console, the
// handling of 2,000 "node-probe-progress" events (each event through to the redrawn list), and
// the size of the script bundle against its cap.
//   node bench/frontend/console_bench.mjs        (after `npm run build` in frontend/)
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { frontend, launchChromium, profileReplies, replayScript, startPreview, stats, timeEvents } from './preview.mjs';

const BUNDLE_CAP = 1_056_816;
const NODES = 2000;
const EVENTS = 2000;
const ROUNDS = Number(process.env.TOLM_BENCH_ROUNDS || 5);

function nodeList(nodeCount) {
  return Array.from({ length: nodeCount }, (_, i) => ({
    node_id: `n${i}`,
    name: i % 3 === 0 ? `[美国] Free ${i}` : `Node ${i}`,
    server: `h${i}.example`,
    port: 8388,
    method: 'aes-256-gcm',
    source: i % 3 === 0 ? 'seed' : 'manual',
  }));
}

// The moment the first node row is in the document.
const ROWS_SEEN = `new MutationObserver((_, obs) => {
      if (document.querySelector('[data-node-id]')) { window.__rowsAt = performance.now(); obs.disconnect(); }
    }).observe(document, { childList: true, subtree: true });`;

async function firstRender(browser, url, nodeCount) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.addInitScript({ content: replayScript(profileReplies(nodeList(nodeCount)), ROWS_SEEN) });
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForSelector('[data-node-id]');
  // from the profile's reply (the last one of the first detail read) to the first rows on screen
  const ms = await page.evaluate(() => window.__rowsAt - window.__detailAt);
  return { page, context, ms };
}

async function main() {
  const dist = join(frontend, 'dist', 'assets');
  const bundle = readdirSync(dist).find((f) => /^index-.*\.js$/.test(f));
  const bundleBytes = statSync(join(dist, bundle)).size;

  const preview = await startPreview();
  const url = preview.url;
  try {
    const browser = await launchChromium();
    const small = [];
    const large = [];
    const perEvent = [];
    const idleTick = [];
    for (let round = 0; round < ROUNDS; round++) {
      const s = await firstRender(browser, url, 6);
      small.push(s.ms);
      await s.context.close();
      const l = await firstRender(browser, url, NODES);
      large.push(l.ms);
      // a batch test whose run id is known, then 2,000 progress events, each waited through to
      // the redraw (a macrotask after the event, so the render it scheduled has run)
      await l.page.evaluate(() => {
        window.__emit('node-probe-progress', { run_id: 'bench', config_id: 'cfg', done: 0, total: 2000 });
      });
      const ms = await timeEvents(l.page, EVENTS, (i) => ['node-probe-progress', { run_id: 'bench', config_id: 'cfg', done: i + 1, total: 2000, result: { node_id: `n${i}`, status: 'ok', reachable: true, latency_ms: 20 + (i % 300) } }]);
      perEvent.push(ms.event);
      idleTick.push(ms.idle);
      await l.context.close();
    }
    await browser.close();
    const fr = stats(large);
    const base = stats(small);
    const ev = stats(perEvent);
    const it = stats(idleTick);
    console.log(`frontend bundle: ${bundleBytes} bytes (cap ${BUNDLE_CAP}) ${bundleBytes <= BUNDLE_CAP ? 'within' : 'OVER'}`);
    console.log(`first render, ${NODES}-node console: median ${fr.median.toFixed(1)} ms from the profile's reply to the rows on screen (min ${fr.min.toFixed(1)}, max ${fr.max.toFixed(1)}); 6-node console ${base.median.toFixed(1)} ms`);
    console.log(`node-probe-progress, ${EVENTS} events: median ${ev.median.toFixed(3)} ms per event through to the redraw (min ${ev.min.toFixed(3)}, max ${ev.max.toFixed(3)}), goal under 1 ms; the empty task round trip alone ${it.median.toFixed(3)} ms`);
    if (bundleBytes > BUNDLE_CAP) process.exitCode = 1;
  } finally {
    preview.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
