import { describe, expect, test } from 'vitest';
import type { NodeRecord, ProbeResult } from '../agent/records';
import { connectTarget, defaultTab, displayNames, latencyText, rowState, tabAfterImport } from './nodes';

const node = (nodeId: string, name: string, source: NodeRecord['source']): NodeRecord => ({
  nodeId,
  name,
  source,
  server: undefined,
  port: undefined,
  method: undefined,
});

describe('display names', () => {
  const nodes = [
    node('a', '[美国] Free 1', 'seed'),
    node('b', '[美国2] Free 2', 'seed'),
    node('c', '[香港] x', 'community'),
    node('d', '[火星] y', 'seed'),
    node('e', '[美国] mine', 'manual'),
    node('f', '[中国香港]', 'seed'),
  ];
  test('free nodes by bracketed country with a counter per country, in list order', () => {
    const en = displayNames(nodes, 'en');
    expect([en.get('a'), en.get('b'), en.get('c'), en.get('f')]).toEqual(['United States 01', 'United States 02', 'Hong Kong 01', 'Hong Kong 02']);
    expect(displayNames(nodes, 'zh').get('b')).toBe('美国 02');
  });
  test('unknown countries and non-free nodes keep their text', () => {
    const en = displayNames(nodes, 'en');
    expect([en.get('d'), en.get('e')]).toEqual(['[火星] y', '[美国] mine']);
  });
});

test.each([
  [undefined, '—'],
  [12.4, '12 ms'],
  [12.5, '13 ms'],
  [Number.NaN, '—'],
])('latency %s → %s', (ms, text) => expect(latencyText(ms)).toBe(text));

describe('row state', () => {
  const r = (o: Partial<ProbeResult>): ProbeResult => ({
    nodeId: 'a',
    status: 'ok',
    reachable: true,
    latencyMs: 50,
    method: undefined,
    checkedAt: undefined,
    errorCode: undefined,
    reason: undefined,
    ...o,
  });
  test.each<[ProbeResult | undefined, boolean, string]>([
    [undefined, false, 'none'],
    [r({}), true, 'testing'],
    [r({}), false, 'latency'],
    [r({ reachable: false }), false, 'unreachable'],
    [r({ latencyMs: undefined }), false, 'unreachable'], // reachable without a latency
    [r({ status: 'untested', reachable: undefined, latencyMs: undefined }), false, 'untested'],
  ])('%o testing=%s → %s', (res, testing, kind) => expect(rowState(res, testing).kind).toBe(kind));
});

describe('connect target and tabs', () => {
  const list = [node('s1', 'own', 'owned'), node('m1', 'mine', 'manual'), node('f1', 'free', 'seed')];
  test('selected, else current, else first; a dangling node is not usable', () => {
    expect(connectTarget({ nodes: list, selectedId: 'f1', currentId: 'm1', dangling: new Set() }).node?.nodeId).toBe('f1');
    expect(connectTarget({ nodes: list, selectedId: undefined, currentId: 'm1', dangling: new Set() }).node?.nodeId).toBe('m1');
    expect(connectTarget({ nodes: list, selectedId: undefined, currentId: undefined, dangling: new Set() }).node?.nodeId).toBe('s1');
    expect(connectTarget({ nodes: list, selectedId: 's1', currentId: undefined, dangling: new Set(['s1']) }).usable).toBe(false);
    expect(connectTarget({ nodes: [], selectedId: undefined, currentId: undefined, dangling: new Set() })).toEqual({ node: undefined, usable: false });
  });
  test('default tab: the current node\'s for own or custom, else the first with nodes', () => {
    expect(defaultTab(list, 'm1')).toBe('custom');
    expect(defaultTab(list, 'f1')).toBe('servers');
    expect(defaultTab([node('f1', 'free', 'seed')], undefined)).toBe('free');
  });
  test('an import in the same profile switches to its tab; a profile change does not', () => {
    const base = { configId: 'c', ids: new Set(['s1', 'm1', 'f1']) };
    expect(tabAfterImport(base, 'c', [...list, node('u1', 'sub', 'url')])).toBe('custom');
    expect(tabAfterImport(base, 'other', [...list, node('u1', 'sub', 'url')])).toBeUndefined();
    expect(tabAfterImport(base, 'c', [...list, node('f2', 'free 2', 'seed')])).toBeUndefined();
  });
});
