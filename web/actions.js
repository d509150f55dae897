// The click actions that buttons in every view share: copying a text and opening a service page.
import { API_BASE } from './config.js';
import { toast } from './ui.js';
import { openExternal as hostOpen } from './native.js';
import { registerAction } from './hooks.js';

/** Opens an address in the system browser (or a new tab), saying so when it can't. */
export async function openExternal(url) {
  try {
    await hostOpen(url);
  } catch (e) {
    toast(e?.message || String(e));
  }
}

/** Puts text on the clipboard; "Copied." only once it is there. */
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    toast('Copied.');
  } catch (e) {
    toast(e?.message || String(e));
  }
}

registerAction('copy', (text) => copyText(text));
registerAction('ext', (path) => openExternal(API_BASE + path));
