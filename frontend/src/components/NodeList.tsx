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

export interface RowHandlers {
  pick(node: NodeRecord): void;
  test(node: NodeRecord): void;
  edit(node: NodeRecord): void;
  remove(node: NodeRecord): void;
  askAi(node: NodeRecord): void;
  diagnose(node: NodeRecord): void;
}

const Row = memo(function Row({ m, h, t, top }: { m: RowModel; h: RowHandlers; t: T; top: number }) {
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
  return (
    <div
      class={`node-row${m.selected ? ' selected' : ''}${m.current ? ' current' : ''}${disabled ? ' greyed' : ''}`}
      style={{ top: `${top}px` }}
      role="option"
      aria-selected={m.selected}
      aria-disabled={disabled ? 'true' : undefined}
      data-node-id={m.node.nodeId}
      data-testing={m.testing ? '1' : undefined}
      onClick={() => !disabled && h.pick(m.node)}
    >
      <span class="node-dot" aria-hidden="true" />
      <span class="node-name" title={m.name}>
        {m.name}
      </span>
      {m.current && <span class="badge">{t('console.row.current')}</span>}
      {m.switching && <span class="badge busy">{t('console.row.switching')}</span>}
      {m.dangling && <span class="badge muted">{t('console.row.dangling')}</span>}
      {m.pending && <span class="badge muted">{t('console.row.pending')}</span>}
      <span class={cls}>{status}</span>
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

/** `rowAt` is asked only for the rows in view, so the cost of a redraw does not grow with the list. */
export function NodeList({ count, rowAt, handlers, t, empty }: { count: number; rowAt: (i: number) => RowModel; handlers: RowHandlers; t: T; empty: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState(0);
  const [height, setHeight] = useState(600);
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
  if (count === 0) {
    return (
      <div class="node-list empty" ref={ref}>
        <p class="muted">{empty}</p>
      </div>
    );
  }
  const first = Math.max(0, Math.floor(scroll / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(count, Math.ceil((scroll + height) / ROW_HEIGHT) + OVERSCAN);
  const visible: RowModel[] = [];
  for (let i = first; i < last; i++) visible.push(rowAt(i));
  return (
    <div class="node-list" ref={ref} role="listbox" onScroll={(e) => setScroll((e.currentTarget as HTMLDivElement).scrollTop)}>
      <div class="node-list-inner" style={{ height: `${count * ROW_HEIGHT}px` }}>
        {visible.map((m, i) => (
          <Row key={m.node.nodeId} m={m} h={handlers} t={t} top={(first + i) * ROW_HEIGHT} />
        ))}
      </div>
    </div>
  );
}
