// The stack of open layers (dialogs over the window, the settings, account and export layers over the
// console). Keys are read at the document, so Escape and Tab reach the top layer wherever focus went,
// even after a click on a dialog's text left no control focused. A layer takes focus when it opens; a
// dialog keeps it inside itself; a closing layer hands focus back to the element that had it when the
// layer opened.
import type { RefObject } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

interface Layer {
  el: RefObject<HTMLElement>;
  /** A dialog: focus stays in it. The settings layer is not one: the assistant beside it stays usable. */
  modal: boolean;
  escape: () => void;
}

/**
 * Marks a part of the window that keeps its keys while a layer is open beside it (the assistant's
 * panel: Escape there belongs to the conversation, not to the settings next to it).
 */
export const OWN_KEYS = 'data-own-keys';

const layers: Layer[] = [];

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

function tabbable(el: HTMLElement): HTMLElement[] {
  return [...el.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (x) => x.tabIndex >= 0 && !x.hasAttribute('disabled') && x.getClientRects().length > 0,
  );
}

function inOwnKeys(): boolean {
  return !!document.activeElement?.closest(`[${OWN_KEYS}]`);
}

/** Where focus goes when a layer opens: its element marked data-autofocus, else its first control. */
function firstFocus(box: HTMLElement): HTMLElement {
  return box.querySelector<HTMLElement>('[data-autofocus]') ?? tabbable(box)[0] ?? box;
}

function top(): { layer: Layer; el: HTMLElement } | undefined {
  const layer = layers[layers.length - 1];
  const el = layer?.el.current;
  return layer && el ? { layer, el } : undefined;
}

function onKeyDown(e: KeyboardEvent) {
  const t = top();
  if (!t) return;
  if (e.key === 'Escape') {
    if (e.isComposing || e.defaultPrevented) return;
    if (!t.layer.modal && inOwnKeys()) return;
    e.preventDefault();
    t.layer.escape();
    return;
  }
  if (e.key !== 'Tab' || !t.layer.modal) return;
  const items = tabbable(t.el);
  const active = document.activeElement as HTMLElement | null;
  if (items.length === 0) {
    e.preventDefault();
    t.el.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const inside = !!active && t.el.contains(active) && active !== t.el;
  if (!inside || (e.shiftKey && active === first) || (!e.shiftKey && active === last)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  }
}

function onFocusIn(e: FocusEvent) {
  const t = top();
  if (!t || !t.layer.modal || t.el.contains(e.target as Node)) return;
  (tabbable(t.el)[0] ?? t.el).focus();
}

function push(layer: Layer) {
  if (layers.length === 0) {
    document.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('focusin', onFocusIn, true);
  }
  layers.push(layer);
}

function remove(layer: Layer) {
  const i = layers.indexOf(layer);
  if (i >= 0) layers.splice(i, 1);
  if (layers.length === 0) {
    document.removeEventListener('keydown', onKeyDown, true);
    document.removeEventListener('focusin', onFocusIn, true);
  }
}

/**
 * Makes the element of `el` an open layer while the component lives: Escape calls `escape` (the
 * newest one given) unless focus is in a part marked OWN_KEYS beside a layer that is not a dialog;
 * the layer takes focus on its element marked data-autofocus, else its first control, unless focus is
 * in it already; the opener gets focus back on close. What a layer covers is the owner's to make inert.
 */
export function useLayer(el: RefObject<HTMLElement>, modal: boolean, escape: () => void): void {
  const [opener] = useState(() => (typeof document === 'undefined' ? null : document.activeElement));
  const latest = useRef(escape);
  latest.current = escape;
  // At once when the layer is drawn, not after the next frame: a key pressed the moment it appears (Escape
  // on the row that opened it, say) is the layer's, and focus is in it before anything can reach behind.
  useLayoutEffect(() => {
    const layer: Layer = { el, modal, escape: () => latest.current() };
    push(layer);
    const box = el.current;
    if (box && !box.contains(document.activeElement)) firstFocus(box).focus();
    return () => {
      remove(layer);
      const active = document.activeElement;
      const lost = !active || active === document.body || (!!box && box.contains(active));
      if (!lost || !(opener instanceof HTMLElement) || opener === document.body) return;
      // Once the frame has finished drawing: the opener may sit under the layer, inert until then.
      queueMicrotask(() => {
        const now = document.activeElement;
        if (opener.isConnected && (!now || now === document.body)) opener.focus();
      });
    };
  }, []);
}
