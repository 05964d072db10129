// The goal tag of a text ("<!-- kx:maal ... -->"): finding it, so that the
// editor can hide it. The goal itself comes with the count display.

const KINDS = ["hoejst", "mindst", "cirka"];
const UNITS = ["anslag", "ord", "sider"];

/** The range {from, to} of the goal tag that counts (the last valid one, line break included), or null. */
export function findGoalBlock(text) {
  let found = null;
  for (const m of text.matchAll(/<!-- kx:maal [^\n]*?-->\n?/g)) {
    const attrs = {};
    for (const a of m[0].matchAll(/(\w+)=(\S+)/g)) attrs[a[1]] = a[2];
    const n = Number(attrs.antal);
    if (!KINDS.includes(attrs.type) || !UNITS.includes(attrs.enhed)) continue;
    if (!(attrs.antal && Number.isFinite(n) && n > 0)) continue;
    found = { from: m.index, to: m.index + m[0].length };
  }
  return found;
}
