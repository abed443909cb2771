// Front-end benchmark: the page's memory over one long conversation in the release bundle (frontend/dist) in
// Debian's Chromium. Each turn is typed into the panel's input and answered as the backend answers the
// session soak's turns: a short text and a tool call, the tool's result, then the streamed answer (four
// messages a turn). After TOLM_BENCH_FROM turns (default 50) and again after TOLM_BENCH_TURNS (default 250),
// with the script heap collected, it reads the heap in use, the DOM nodes and the event listeners alive, and
// the elements in the document; the figure is the growth per turn between the two. Beside it, what the last
// turn before each point allocated in the script heap, kept or not: the work a turn costs the page as the
// conversation grows. TOLM_BENCH_SNAPSHOT=1 also takes a heap snapshot at both points and lists the kinds of
// objects that grew the most; TOLM_BENCH_WHERE=1 lists where those two turns allocated, by source line.
//   node bench/frontend/conversation_heap_bench.mjs        (after `npm run build` in frontend/)
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { frontend, launchChromium, profileReplies, replayScript, startPreview } from './preview.mjs';

const FROM = Number(process.env.TOLM_BENCH_FROM || 50);
const TURNS = Number(process.env.TOLM_BENCH_TURNS || 250);
const SNAPSHOT = process.env.TOLM_BENCH_SNAPSHOT === '1';

const replies = {
  ...profileReplies([{ node_id: 'n1', name: 'Node', server: 'h.example', port: 8388, method: 'aes-256-gcm', source: 'manual' }]),
  chat_history: { sessions: [], active_session_id: null, messages: [], running: [] },
  list_pending_questions: { questions: [] },
};
// Each send starts a request of its own.
const sends = `
  const invoke = window.__TOLM_IPC__.invoke;
  let sent = 0;
  window.__sent = () => sent;
  window.__TOLM_IPC__.invoke = (cmd, args) => (cmd === 'ai_send_message' ? Promise.resolve({ request_id: 'req-' + ++sent }) : invoke(cmd, args));
`;

/** The events of turn n, as the backend sends them: [event, payload] in order, numbered per request. */
function turnEvents(n) {
  const request_id = `req-${n}`;
  const first = `asst_${n}_a`;
  const second = `asst_${n}_b`;
  const call = `call_${n}`;
  const result = JSON.stringify({ config_id: 'cfg', routing_mode: 'global', targets: [], rules: Array.from({ length: 12 }, (_, i) => ({ domain: `site${i}.example`, action: 'proxy' })) });
  const list = [
    ['ai-status', { assistant_message_id: first, phase: 'thinking', text_key: 'ai.status.thinking' }],
    ['message-chunk', { assistant_message_id: first, chunk: '先看一下。' }],
    ['ai-status', { assistant_message_id: first, phase: 'preparing_tool', text_key: 'ai.status.preparing' }],
    ['tool-call-start', { assistant_message_id: first, tool_call_id: call, tool: 'RouteGet', action: 'read', permission_level: 'read_only', source: 'agent', args_preview: '{}' }],
    ['ai-status', { assistant_message_id: first, phase: 'running_tool', text_key: 'ai.status.working' }],
    ['tool-call-end', { assistant_message_id: first, tool_call_id: call, tool: 'RouteGet', success: true, result, result_truncated: false, duration_ms: 3, error_code: null, next_actions: [], display: null }],
    ['ai-status', { assistant_message_id: second, phase: 'thinking', text_key: 'ai.status.thinking' }],
    ['message-chunk', { assistant_message_id: second, chunk: `第 ${n} 轮：` }],
    ['message-chunk', { assistant_message_id: second, chunk: '分流正常。' }],
    ['ai-status', { assistant_message_id: second, phase: 'completed', text_key: 'ai.status.completed' }],
    ['ai-request-end', { assistant_message_id: second, result: 'success', error: null, final_text: `第 ${n} 轮：分流正常。`, duration_ms: 40, usage: { input_tokens: 100 * n, output_tokens: 12 } }],
  ];
  return list.map(([event, p], i) => [event, { contract_version: '2.32.0', emitted_at: new Date().toISOString(), request_id, seq: i + 1, ...p }]);
}

async function turn(page, n) {
  const input = page.getByTestId('chat-input');
  await input.fill(`第 ${n} 轮：看看分流`);
  await input.press('Enter');
  await page.waitForFunction((k) => window.__sent() >= k, n);
  await page.evaluate(async (events) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    for (const [event, payload] of events) {
      window.__emit(event, payload);
      await frame();
    }
  }, turnEvents(n));
  await page.waitForFunction((text) => document.querySelector('[data-testid=chat-body]')?.textContent.includes(text), `第 ${n} 轮：分流正常。`);
}

/** A heap snapshot as self size and count per kind of object (type and constructor or name). */
async function snapshot(cdp) {
  const chunks = [];
  const onChunk = (e) => chunks.push(e.chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
  const snap = JSON.parse(chunks.join(''));
  const meta = snap.snapshot.meta;
  const width = meta.node_fields.length;
  const types = meta.node_types[0];
  const [ti, ni, si] = ['type', 'name', 'self_size'].map((f) => meta.node_fields.indexOf(f));
  const out = new Map();
  for (let i = 0; i < snap.nodes.length; i += width) {
    const type = types[snap.nodes[i + ti]];
    const name = type === 'string' || type === 'concatenated string' || type === 'sliced string' ? '' : snap.strings[snap.nodes[i + ni]].slice(0, 60);
    const key = `${type} ${name}`;
    const e = out.get(key) ?? { size: 0, count: 0 };
    e.size += snap.nodes[i + si];
    e.count += 1;
    out.set(key, e);
  }
  return out;
}

/** The bundle's source map, to name where the sampled allocations were made. */
function sourceMap() {
  const require = createRequire(join(frontend, 'package.json'));
  const { SourceMapConsumer } = require('source-map-js');
  const dir = join(frontend, 'dist', 'assets');
  const map = readdirSync(dir).find((f) => f.endsWith('.js.map'));
  return map ? new SourceMapConsumer(JSON.parse(readFileSync(join(dir, map), 'utf8'))) : undefined;
}

/** What one more turn allocates in the script heap, collected or not (sampled every 256 bytes), in bytes. */
async function allocated(page, cdp, n) {
  await cdp.send('HeapProfiler.startSampling', { samplingInterval: 256, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true });
  await turn(page, n);
  const { profile } = await cdp.send('HeapProfiler.stopSampling');
  let total = 0;
  const walk = (node) => {
    total += node.selfSize;
    for (const c of node.children) walk(c);
  };
  walk(profile.head);
  if (process.env.TOLM_BENCH_WHERE === '1') {
    const where = sourceMap();
    const by = new Map();
    const path = (node, stack) => {
      const f = node.callFrame;
      const at = where && f.lineNumber >= 0 && f.url.endsWith('.js') ? where.originalPositionFor({ line: f.lineNumber + 1, column: f.columnNumber }) : undefined;
      const here = [...stack, at?.source ? `${at.name ?? f.functionName}@${at.source.replace(/.*\/src\//, '')}:${at.line}` : `${f.functionName || '(anon)'}`];
      if (node.selfSize) by.set(here.slice(-4).join(' < '), (by.get(here.slice(-4).join(' < ')) ?? 0) + node.selfSize);
      for (const c of node.children) path(c, here);
    };
    path(profile.head, []);
    for (const [k, v] of [...by].sort((x, y) => y[1] - x[1]).slice(0, 25)) console.log(`    ${(v / 1024).toFixed(0).padStart(6)} KB  ${k}`);
  }
  return total;
}

async function measure(page, cdp) {
  for (let i = 0; i < 3; i++) await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const dom = await cdp.send('Memory.getDOMCounters');
  const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
  return { heap: heap.usedSize, nodes: dom.nodes, listeners: dom.jsEventListeners, elements, kinds: SNAPSHOT ? await snapshot(cdp) : undefined };
}

async function main() {
  const preview = await startPreview();
  try {
    const browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    await context.addInitScript({ content: replayScript(replies, sends) });
    const page = await context.newPage();
    await page.goto(preview.url);
    await page.getByTestId('assistant-panel').waitFor();
    const cdp = await context.newCDPSession(page);
    await cdp.send('HeapProfiler.enable');
    let n = 0;
    while (n < FROM - 1) await turn(page, ++n);
    const churnA = await allocated(page, cdp, ++n);
    const a = await measure(page, cdp);
    while (n < TURNS - 1) await turn(page, ++n);
    const churnB = await allocated(page, cdp, ++n);
    const b = await measure(page, cdp);
    const turns = TURNS - FROM;
    console.log(`conversation heap: turns ${FROM} -> ${TURNS} of one conversation (four messages a turn)`);
    console.log(`  script heap in use  ${(a.heap / 1e6).toFixed(2)} -> ${(b.heap / 1e6).toFixed(2)} MB, ${((b.heap - a.heap) / turns / 1024).toFixed(2)} KB a turn`);
    console.log(`  allocated by turn ${FROM}: ${(churnA / 1024).toFixed(0)} KB, by turn ${TURNS}: ${(churnB / 1024).toFixed(0)} KB`);
    console.log(`  DOM nodes alive     ${a.nodes} -> ${b.nodes}, ${((b.nodes - a.nodes) / turns).toFixed(2)} a turn`);
    console.log(`  event listeners     ${a.listeners} -> ${b.listeners}`);
    console.log(`  elements in the document ${a.elements} -> ${b.elements}`);
    if (a.kinds && b.kinds) {
      const grown = [...b.kinds].map(([k, v]) => ({ k, size: v.size - (a.kinds.get(k)?.size ?? 0), count: v.count - (a.kinds.get(k)?.count ?? 0) }));
      grown.sort((x, y) => y.size - x.size);
      console.log('  grown the most (bytes a turn, objects a turn, kind):');
      for (const g of grown.slice(0, 30)) console.log(`    ${(g.size / turns).toFixed(0).padStart(8)} ${(g.count / turns).toFixed(2).padStart(8)}  ${g.k}`);
    }
    await browser.close();
  } finally {
    preview.stop();
  }
}

await main();
