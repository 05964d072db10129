// A small word diff for tests of the Word import, standing in for the
// backend's "word_diff": tokens are runs of letters and digits, runs of white
// space, or one other character; changes separated only by up to two blanks
// are joined.

function tokens(text) {
  return text.match(/[\p{L}\p{N}]+|\s+|[^\p{L}\p{N}\s]/gsu) ?? [];
}

export function wordDiff(oldText, newText) {
  const a = tokens(oldText);
  const b = tokens(newText);
  const lcs = Array.from({ length: a.length + 1 }, () => new Int32Array(b.length + 1));
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) {
      lcs[i][j] = a[i] === b[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  const raw = [];
  let pos = 0;
  let i = 0;
  let j = 0;
  const last = () => raw[raw.length - 1];
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      pos += a[i].length;
      i += 1;
      j += 1;
    } else if (j < b.length && (i === a.length || lcs[i][j + 1] >= lcs[i + 1][j])) {
      if (last() && last().to === pos) last().insert += b[j];
      else raw.push({ from: pos, to: pos, insert: b[j] });
      j += 1;
    } else {
      if (last() && last().to === pos) last().to += a[i].length;
      else raw.push({ from: pos, to: pos + a[i].length, insert: "" });
      pos += a[i].length;
      i += 1;
    }
  }
  const out = [];
  for (const c of raw) {
    const prev = out[out.length - 1];
    const gap = prev ? oldText.slice(prev.to, c.from) : null;
    if (prev && gap.length <= 2 && /^\s*$/.test(gap)) {
      prev.insert += gap + c.insert;
      prev.to = c.to;
    } else out.push({ ...c });
  }
  return out;
}
