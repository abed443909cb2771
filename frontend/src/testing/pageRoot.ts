// Test support for components drawn into the document (under happy-dom): each test draws into an element of
// its own in the body, with the page in English, and leaves nothing behind: the component unmounted, the
// element gone and the language back to the page's default, Chinese.
import { render } from 'preact';
import { setLanguage } from '../i18n';

/** A fresh element in the body to draw a component into; the page speaks English from now on. */
export function openRoot(): HTMLDivElement {
  setLanguage('en');
  const root = document.createElement('div');
  document.body.append(root);
  return root;
}

/** Undoes openRoot: what was drawn into `root` unmounted, the element removed, the language Chinese again. */
export function closeRoot(root: HTMLDivElement): void {
  render(null, root);
  root.remove();
  setLanguage('zh');
}
