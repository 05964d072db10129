// A word diff as the backend answers it, for the compare tests.

// The word diff's tokens: runs of letters and digits, runs of white space,
// every other character on its own.
function tokens(text) {
  return text.match(/[\p{L}\p{N}_]+|\s+|[^]/gu) ?? [];
}

// A token diff as the backend answers it: {from, to, insert} in the old text,
// neighbouring changes joined across at most two characters of white space.
export function wordDiff(old, now) {
  const a = tokens(old);
  const b = tokens(now);
  const lcs = Array.from({ length: a.length + 1 }, () => new Array(b.length + 1).fill(0));
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) lcs[i][j] = a[i] === b[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
  }
  const raw = [];
  let i = 0;
  let j = 0;
  let pos = 0;
  let cur = null;
  const flush = () => {
    if (cur) raw.push(cur);
    cur = null;
  };
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      flush();
      pos += a[i].length;
      i++;
      j++;
    } else if (j < b.length && (i === a.length || lcs[i][j + 1] >= lcs[i + 1][j])) {
      cur ??= { from: pos, to: pos, insert: "" };
      cur.insert += b[j++];
    } else {
      cur ??= { from: pos, to: pos, insert: "" };
      pos += a[i++].length;
      cur.to = pos;
    }
  }
  flush();
  const out = [];
  for (const c of raw) {
    const last = out.at(-1);
    const between = last ? old.slice(last.to, c.from) : null;
    if (last && between.length <= 2 && /^\s*$/.test(between)) {
      last.insert += between + c.insert;
      last.to = c.to;
    } else out.push({ ...c });
  }
  return out;
}

export function apply(text, changes) {
  let out = "";
  let pos = 0;
  for (const c of [...changes].sort((x, y) => x.from - y.from)) {
    out += text.slice(pos, c.from) + c.insert;
    pos = c.to;
  }
  return out + text.slice(pos);
}
