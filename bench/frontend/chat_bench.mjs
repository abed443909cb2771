// Front-end benchmark: 10,000 "message-chunk" events streamed into one assistant bubble of the
// release bundle (frontend/dist) in Debian's Chromium. Each chunk is timed through to the redrawn
// bubble (a macrotask after the event, so the render and the scroll to the bottom have run). The
// answer should stay linear: the last 1,000 chunks at most 1.5 times the time of the first 1,000.
//   node bench/frontend/chat_bench.mjs        (after `npm run build` in frontend/)
import { launchChromium, profileReplies, replayScript, startPreview, stats } from './preview.mjs';

const CHUNKS = 10_000;
const ROUNDS = Number(process.env.TOLM_BENCH_ROUNDS || 3);
const GOAL = 1.5;

const replies = {
  ...profileReplies([{ node_id: 'n1', name: 'Node', server: 'h.example', port: 8388, method: 'aes-256-gcm', source: 'manual' }]),
  chat_history: { sessions: [], active_session_id: null, messages: [] },
  ai_send_message: { request_id: 'bench' },
};

/** The i-th chunk of a long Markdown answer: words, a list now and then, a paragraph every 40 chunks. */
function chunkText(i) {
  if (i % 40 === 39) return '.\n\n';
  if (i % 200 === 120) return '\n- item with `code` and **bold**\n- another item\n\n';
  return ` word${i % 97} more`;
}

async function round(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.addInitScript({ content: replayScript(replies) });
  const page = await context.newPage();
  await page.goto(url);
  await page.getByTestId('assistant-panel').waitFor();
  await page.getByTestId('chat-input').fill('Explain everything');
  await page.getByTestId('chat-input').press('Enter');
  await page.locator('[data-role=assistant]').waitFor();
  const times = await page.evaluate(
    async ({ count, texts }) => {
      const channel = new MessageChannel();
      const tick = () => new Promise((r) => { channel.port1.onmessage = () => r(); channel.port2.postMessage(0); });
      const out = new Float64Array(count);
      for (let i = 0; i < count; i++) {
        const t0 = performance.now();
        window.__emit('message-chunk', { request_id: 'bench', assistant_message_id: 'm1', chunk: texts[i] });
        await tick();
        out[i] = performance.now() - t0;
      }
      return Array.from(out);
    },
    { count: CHUNKS, texts: Array.from({ length: CHUNKS }, (_, i) => chunkText(i)) },
  );
  const length = await page.locator('[data-role=assistant]').evaluate((e) => e.textContent.length);
  await context.close();
  const sum = (a) => a.reduce((x, y) => x + y, 0);
  return { first: sum(times.slice(0, 1000)), last: sum(times.slice(-1000)), total: sum(times), length };
}

async function main() {
  const preview = await startPreview();
  try {
    const browser = await launchChromium();
    const rounds = [];
    for (let r = 0; r < ROUNDS; r++) rounds.push(await round(browser, preview.url));
    await browser.close();
    const ratio = stats(rounds.map((x) => x.last / x.first));
    const first = stats(rounds.map((x) => x.first / 1000));
    const last = stats(rounds.map((x) => x.last / 1000));
    const total = stats(rounds.map((x) => x.total));
    console.log(`chat stream, ${CHUNKS} chunks into one bubble (${rounds[0].length} characters drawn): first 1,000 median ${first.median.toFixed(3)} ms per chunk, last 1,000 ${last.median.toFixed(3)} ms per chunk, ratio median ${ratio.median.toFixed(2)} (min ${ratio.min.toFixed(2)}, max ${ratio.max.toFixed(2)}), goal at most ${GOAL}; whole stream median ${(total.median / 1000).toFixed(2)} s`);
    if (ratio.median > GOAL) process.exitCode = 1;
  } finally {
    preview.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
