// The update sheet's words, which depend on how this copy was installed.
import { esc } from './util.js';

/**
 * The sheet that offers `update`, and whether the program is started again after installing.
 * A packaged copy hands the update to the system's installer and closes, so it promises no
 * restart.
 * @param {{version: string, body?: string}} update
 * @param {boolean} packaged
 */
export function updateOffer(update, packaged) {
  const how = packaged
    ? 'Quorvane closes and your system’s software installer takes over. Open Quorvane again when it is done; your cartridges and data stay as they are.'
    : 'It takes a few seconds and Quorvane restarts. Your cartridges and data stay as they are.';
  return {
    html:
      `<h3>Quorvane ${esc(update.version)} is ready</h3><p>${esc(update.body || 'Fixes and improvements.')}</p>` +
      `<p class="small muted">${how}</p>`,
    buttons: [
      { label: 'Later', value: false },
      { label: packaged ? 'Update' : 'Update and restart', value: true, solid: true },
    ],
    relaunch: !packaged,
  };
}
