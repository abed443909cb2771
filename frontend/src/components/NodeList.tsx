// The node rows of one tab. Only the rows in view are drawn, so a list of thousands of nodes
// stays quick to draw and to update while tests report in.
import { memo } from 'preact/compat';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { NodeRecord, ProbeResult } from '../agent/records';
import { latencyText, rowState } from '../config/nodes';
import type { T } from '../i18n';

export const ROW_HEIGHT = 48;
const OVERSCAN = 8;

export interface RowModel {
  node: NodeRecord;
  name: string;
  result: ProbeResult | undefined;
  testing: boolean;
  current: boolean;
  selected: boolean;
  switching: boolean;
  dangling: boolean;
  pending?: boolean;
  canEdit: boolean;
  canRemove: boolean;
  askAi: boolean;
  diagnose: boolean;
}

function sameRow(a: RowModel, b: RowModel): boolean {
  return (
    a.node === b.node &&
    a.name === b.name &&
    a.result === b.result &&
    a.testing === b.testing &&
    a.current === b.current &&
    a.selected === b.selected &&
    a.switching === b.switching &&
    a.dangling === b.dangling &&
    a.pending === b.pending &&
    a.canEdit === b.canEdit &&
    a.canRemove === b.canRemove &&
    a.askAi === b.askAi &&
    a.diagnose === b.diagnose
  );
}

/**
 * The last model of each row drawn, so that an unchanged row keeps its object and is not redrawn.
 * It holds only the nodes of the profile shown: removed nodes and another profile's go.
 */
export class RowCache {
  private rows = new Map<string, RowModel>();
  private configId: string | undefined;
  private nodes: readonly NodeRecord[] | undefined;

  /** Called with the profile's nodes before rows are asked for; a new list prunes the cache. */
  sync(configId: string | undefined, nodes: readonly NodeRecord[]): void {
    if (configId !== this.configId) {
      this.rows = new Map();
      this.configId = configId;
    } else if (nodes !== this.nodes) {
      const ids = new Set(nodes.map((n) => n.nodeId));
      for (const id of this.rows.keys()) if (!ids.has(id)) this.rows.delete(id);
    }
    this.nodes = nodes;
  }

  row(m: RowModel): RowModel {
    const old = this.rows.get(m.node.nodeId);
    if (old && sameRow(old, m)) return old;
    this.rows.set(m.node.nodeId, m);
    return m;
  }

  get size(): number {
    return this.rows.size;
  }
}

export interface RowHandlers {
  pick(node: NodeRecord): void;
  test(node: NodeRecord): void;
  edit(node: NodeRecord): void;
  remove(node: NodeRecord): void;
  askAi(node: NodeRecord): void;
  diagnose(node: NodeRecord): void;
}

const Row = memo(function Row({ m, h, t, top, index, tabbable }: { m: RowModel; h: RowHandlers; t: T; top: number; index: number; tabbable: boolean }) {
  const st = rowState(m.result, m.testing);
  let status: string;
  let cls = 'lat';
  switch (st.kind) {
    case 'testing':
      status = t('console.row.testing');
      cls = 'lat testing';
      break;
    case 'unreachable':
      status = t('console.row.unreachable');
      cls = 'lat bad';
      break;
    case 'untested':
      status = t('console.row.untested');
      cls = 'lat muted';
      break;
    case 'latency':
      status = latencyText(st.ms);
      cls = st.ms < 300 ? 'lat good' : 'lat warn';
      break;
    default:
      status = latencyText(undefined);
  }
  const disabled = m.dangling || m.pending;
  // The option holds the row's facts; its actions sit beside it, so that Tab reaches them.
  return (
    <div
      class={`node-row${m.selected ? ' selected' : ''}${m.current ? ' current' : ''}${disabled ? ' greyed' : ''}`}
      style={{ top: `${top}px` }}
      role="presentation"
      data-node-id={m.node.nodeId}
      data-index={index}
      data-testing={m.testing ? '1' : undefined}
      onClick={() => !disabled && h.pick(m.node)}
    >
      <div class="node-main" role="option" aria-selected={m.selected} aria-disabled={disabled ? 'true' : undefined} tabIndex={tabbable ? 0 : -1}>
        <span class="node-dot" aria-hidden="true" />
        <span class="node-name" title={m.name}>
          {m.name}
        </span>
        {m.current && <span class="badge">{t('console.row.current')}</span>}
        {m.switching && <span class="badge busy">{t('console.row.switching')}</span>}
        {m.dangling && <span class="badge muted">{t('console.row.dangling')}</span>}
        {m.pending && <span class="badge muted">{t('console.row.pending')}</span>}
        <span class={cls}>{status}</span>
      </div>
      {!disabled && (
        <span class="row-actions" onClick={(e) => e.stopPropagation()}>
          {m.askAi && (
            <button class="link" onClick={() => h.askAi(m.node)}>
              {t('console.row.askAi')}
            </button>
          )}
          {m.diagnose && (
            <button class="link" onClick={() => h.diagnose(m.node)}>
              {t('console.row.diagnose')}
            </button>
          )}
          <button class="link" disabled={m.testing} onClick={() => h.test(m.node)}>
            {t('console.row.test')}
          </button>
          {m.canEdit && (
            <button class="link" onClick={() => h.edit(m.node)}>
              {t('console.row.edit')}
            </button>
          )}
          {m.canRemove && (
            <button class="link danger" onClick={() => h.remove(m.node)}>
              {t('console.row.remove')}
            </button>
          )}
        </span>
      )}
    </div>
  );
});

/** Where the keyboard moves from row `i`, or none for a key the list does not take. */
export function keyTarget(key: string, i: number, count: number, page: number): number | undefined {
  switch (key) {
    case 'ArrowDown':
      return Math.min(count - 1, i + 1);
    case 'ArrowUp':
      return Math.max(0, i - 1);
    case 'PageDown':
      return Math.min(count - 1, i + page);
    case 'PageUp':
      return Math.max(0, i - page);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return undefined;
  }
}

/**
 * `rowAt` is asked only for the rows in view, so the cost of a redraw does not grow with the list.
 * One row at a time is in the Tab order (the one the keyboard last reached, else the first in view);
 * the arrow keys, Page Up/Down, Home and End move through the rows, scrolling as they go, and
 * Enter or Space picks the row.
 */
export function NodeList({ count, rowAt, handlers, t, empty, label }: { count: number; rowAt: (i: number) => RowModel; handlers: RowHandlers; t: T; empty: string; label: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState(0);
  const [height, setHeight] = useState(600);
  const [active, setActive] = useState(0);
  const focusAfterDraw = useRef<number>();
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setHeight(el.clientHeight || 600);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useLayoutEffect(() => {
    const i = focusAfterDraw.current;
    if (i === undefined) return;
    focusAfterDraw.current = undefined;
    ref.current?.querySelector<HTMLElement>(`[data-index="${i}"] [role=option]`)?.focus({ preventScroll: true });
  });
  if (count === 0) {
    return (
      <div class="node-list empty" ref={ref}>
        <p class="muted">{empty}</p>
      </div>
    );
  }
  const first = Math.max(0, Math.floor(scroll / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(count, Math.ceil((scroll + height) / ROW_HEIGHT) + OVERSCAN);
  const firstInView = Math.min(count - 1, Math.ceil(scroll / ROW_HEIGHT));
  const tabRow = active < count && active * ROW_HEIGHT >= scroll && (active + 1) * ROW_HEIGHT <= scroll + height ? active : firstInView;
  const visible: RowModel[] = [];
  for (let i = first; i < last; i++) visible.push(rowAt(i));

  const onKeyDown = (e: KeyboardEvent) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>('[data-index]');
    if (!row || (e.target as HTMLElement).getAttribute('role') !== 'option') return;
    const i = Number(row.dataset.index);
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      const m = rowAt(i);
      if (!m.dangling && !m.pending) handlers.pick(m.node);
      return;
    }
    const to = keyTarget(e.key, i, count, Math.max(1, Math.floor(height / ROW_HEIGHT) - 1));
    if (to === undefined) return;
    e.preventDefault();
    const el = ref.current;
    if (el) {
      const top = to * ROW_HEIGHT;
      if (top < el.scrollTop) el.scrollTop = top;
      else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
      setScroll(el.scrollTop);
    }
    focusAfterDraw.current = to;
    setActive(to);
  };
  return (
    <div
      class="node-list"
      ref={ref}
      role="listbox"
      aria-label={label}
      onKeyDown={onKeyDown}
      onFocusIn={(e) => {
        const row = (e.target as HTMLElement).closest<HTMLElement>('[data-index]');
        if (row) setActive(Number(row.dataset.index));
      }}
      onScroll={(e) => setScroll((e.currentTarget as HTMLDivElement).scrollTop)}
    >
      <div class="node-list-inner" role="presentation" style={{ height: `${count * ROW_HEIGHT}px` }}>
        {visible.map((m, i) => (
          <Row key={m.node.nodeId} m={m} h={handlers} t={t} top={(first + i) * ROW_HEIGHT} index={first + i} tabbable={first + i === tabRow} />
        ))}
      </div>
    </div>
  );
}
