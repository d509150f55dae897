// Reads stored JSON values for the bridge; a cartridge's values can be parsed ahead, while its
// frame loads, and are then handed over only while their stored text is still the same.

/** @param {Storage} storage */
export function createStoreReader(storage) {
  /** @type {Map<string, {text: string, value: any}>} */
  let ahead = new Map();

  return {
    /** Parses every value under `prefix` now; the next read of each takes it if unchanged. */
    readAhead(prefix) {
      ahead = new Map();
      for (let i = 0; i < storage.length; i++) {
        const key = storage.key(i);
        if (!key || !key.startsWith(prefix)) continue;
        const text = storage.getItem(key);
        if (text === null) continue;
        try {
          ahead.set(key, { text, value: JSON.parse(text) });
        } catch {
          // Not JSON: the read itself reports it.
        }
      }
    },

    /** Drops what was parsed ahead. */
    forget() {
      ahead = new Map();
    },

    /**
     * The parsed value under `key`, or null when absent; throws SyntaxError for a text
     * that is not JSON. A value parsed ahead is handed over once.
     */
    read(key) {
      const text = storage.getItem(key);
      const kept = ahead.get(key);
      ahead.delete(key);
      if (text === null) return null;
      // Any writer (a sync, another tab, the cartridge) changes the text, so this is never stale.
      if (kept && kept.text === text) return kept.value;
      return JSON.parse(text);
    },
  };
}
