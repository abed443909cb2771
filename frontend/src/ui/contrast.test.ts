// Small coloured texts (a row's latency, a field's note) must keep a contrast of 4.5:1 against every
// background they sit on, read from the style sheet itself.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';

const css = readFileSync(join(__dirname, '..', 'styles.css'), 'utf8');

function rule(selector: string): string {
  const escaped = selector.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const m = new RegExp(`(?:^|[\\n}])\\s*${escaped}\\s*\\{([^}]*)\\}`).exec(css);
  if (!m) throw new Error(`no rule ${selector}`);
  return m[1];
}

function resolve(value: string): string {
  const v = /var\((--[\w-]+)\)/.exec(value);
  if (!v) return value.trim();
  const def = new RegExp(`${v[1]}:\\s*([^;]+);`).exec(rule(':root'));
  if (!def) throw new Error(`no variable ${v[1]}`);
  return resolve(def[1]);
}

function prop(selector: string, name: 'color' | 'background'): string {
  const m = new RegExp(`(?:^|[;\\s])${name}:\\s*([^;]+);`).exec(rule(selector));
  if (!m) throw new Error(`${selector} has no ${name}`);
  return resolve(m[1]);
}

function luminance(hex: string): number {
  const h = hex.replace('#', '');
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);
  const f = (c: number) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('text contrast', () => {
  const rows = { plain: '#ffffff', hover: prop('.node-row:hover', 'background'), selected: prop('.node-row.selected', 'background') };
  test.each(['.lat', '.lat.good', '.lat.warn', '.lat.bad', '.lat.testing'])('%s on every row background', (selector) => {
    for (const [name, bg] of Object.entries(rows)) expect(contrast(prop(selector, 'color'), bg), `${selector} on ${name} ${bg}`).toBeGreaterThanOrEqual(4.5);
  });

  test.each(['.ok-text', '.error-text', '.muted', '.warn-text'])('%s on a panel and on the page', (selector) => {
    for (const bg of ['#ffffff', resolve('var(--bg)')]) expect(contrast(prop(selector, 'color'), bg), `${selector} on ${bg}`).toBeGreaterThanOrEqual(4.5);
  });

  test('diagnosis statuses on their own badges', () => {
    for (const s of ['.diag-step.passed .diag-status', '.diag-step.failed .diag-status', '.diag-step.running .diag-status']) {
      expect(contrast(prop(s, 'color'), prop(s, 'background')), s).toBeGreaterThanOrEqual(4.5);
    }
  });

  test('own-server state badges on their own backgrounds; muted text on a selected server row', () => {
    for (const s of ['.state-badge.good', '.state-badge.busy', '.state-badge.bad', '.state-badge.off']) {
      expect(contrast(prop(s, 'color'), prop(s, 'background')), s).toBeGreaterThanOrEqual(4.5);
    }
    expect(contrast(resolve('var(--muted)'), prop('.server-row.on', 'background'))).toBeGreaterThanOrEqual(4.5);
  });
});
