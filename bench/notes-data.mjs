// The notes both Notes benchmarks open: realistic lengths, one in fifty pinned, an hour apart.
const WORDS = 'the quick brown fox jumps over lazy dogs café morning meeting grocery list ideas for the weekend plan call back later remember to bring'.split(' ');

/** @param {number} count */
export function makeNotes(count) {
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const words = (n) => Array.from({ length: n }, () => WORDS[Math.floor(rnd() * WORDS.length)]).join(' ');
  const t0 = Date.parse('2026-01-01T00:00:00Z');
  return Array.from({ length: count }, (_, i) => ({
    id: `n${i}`,
    text: `${words(4)}\n${words(40 + Math.floor(rnd() * 80))}\n${words(30)}`,
    at: new Date(t0 + i * 3600_000).toISOString(),
    ...(i % 50 === 0 ? { pinned: true } : {}),
  }));
}
