// Typing in a 5 MB text with hidden blocks, footnotes and lists, in the
// editor state alone: the cost of one keystroke on an ordinary line (the
// hidden blocks are only mapped), on a line with a program comment (they are
// rebuilt), inside a hidden block (refused), and of Enter after a lettered item.
import { EditorSelection } from '@codemirror/state';
import { ensureSyntaxTree } from '@codemirror/language';
import { createEditorState } from '../ui/editor/setup.js';
import { continueLetteredList } from '../ui/editor/fancyLists.js';

const SIZE = 5 * 1024 * 1024;
const KEYS = Number(process.env.KEYS ?? 200);

function bigText() {
  const para = 'Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen[^1], og lyset faldt {--skråt--} hen over tagene.\n\n';
  let out = '<!-- kx:status vaerdi=igang -->\n# En lang tekst\n\n';
  let n = 0;
  while (out.length < SIZE) out += `<!-- kx:del {"id":"d${++n}"} -->\n## Kapitel ${n}\n\na. Et\nb. To\n\nNote <!-- husk -->\n\n${para.repeat(20)}<!-- kx:slut d${n} -->\n\n`;
  return `${out}[^1]: Havnen i Svendborg.\n\n<!-- kx:parkeret id=p1 dato=2026-01-02\nParkeret\n-->\n`;
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[s.length >> 1];
}

// KEYS keystrokes from `pos` on; `step` 0 keeps hitting the same place.
function typing(state, pos, step = 1) {
  const times = [];
  for (let i = 0; i < KEYS; i++) {
    const at = pos + i * step;
    const t0 = process.hrtime.bigint();
    state = state.update({ changes: { from: at, insert: 'x' }, selection: EditorSelection.cursor(at + 1), userEvent: 'input.type' }).state;
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return { state, ms: median(times) };
}

const text = bigText();
const t0 = process.hrtime.bigint();
let state = createEditorState(text, null, 0, null);
console.log(`state of ${(text.length / 1048576).toFixed(1)} MB made in ${(Number(process.hrtime.bigint() - t0) / 1e6).toFixed(0)} ms`);

const middle = text.indexOf('eftermiddagen', text.length >> 1);
let r = typing(state, middle);
console.log(`keystroke on an ordinary line: median ${r.ms.toFixed(3)} ms`);

const comment = r.state.doc.toString().indexOf('Note <!--', r.state.doc.length >> 1) + 4;
r = typing(r.state, comment);
console.log(`keystroke on a line with a comment (blocks rebuilt): median ${r.ms.toFixed(3)} ms`);

const marker = r.state.doc.toString().indexOf(' -->', r.state.doc.toString().indexOf('<!-- kx:slut', r.state.doc.length >> 1)) - 1;
r = typing(r.state, marker, 0);
console.log(`keystroke inside a hidden structure marker (refused): median ${r.ms.toFixed(3)} ms`);

state = r.state;
const item = state.doc.lineAt(state.doc.toString().indexOf('\nb. To', state.doc.length >> 1) + 1);
ensureSyntaxTree(state, item.to, 5000);
const times = [];
for (let i = 0; i < 50; i++) {
  let s = state.update({ selection: EditorSelection.cursor(item.to) }).state;
  const t1 = process.hrtime.bigint();
  continueLetteredList({ state: s, dispatch: (tr) => (s = tr.state) });
  times.push(Number(process.hrtime.bigint() - t1) / 1e6);
}
console.log(`Enter after a lettered item (with the Markdown parser's own work): median ${median(times).toFixed(3)} ms`);
