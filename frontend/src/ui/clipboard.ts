// Copying a text for the user. The window may have no clipboard to write to (or refuse the write): that is a
// failure the caller says, never a copy that silently did not happen.
export async function copyText(text: string): Promise<void> {
  if (typeof navigator === 'undefined' || !navigator.clipboard) throw new Error('no clipboard');
  await navigator.clipboard.writeText(text);
}
