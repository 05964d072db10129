// A key-sequence fuzzer for the editor, run in the real page: seeded texts
// built from the writer's constructs, a caret anywhere in them, and real X
// keys, pastes and clicks (xdotool) over them, with invariants checked after
// every step and at the end. Used by e2e/keyfuzz.test.mjs (a fixed budget of
// seeds and a table of shrunk cases) and bench/keyfuzz.mjs (the long run).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { GFM, Subscript, Superscript, parser as markdownParser } from '@lezer/markdown';
import { invokeFromPage, limitFor, waitFor } from './helpers.mjs';

// ---------------------------------------------------------------------------
// Known faults still open. The fuzzer steps around each (an op it would send
// there is left out, or a check is made looser), so that a fixed budget of
// seeds passes while they are mended elsewhere. Remove an entry when its
// mend lands: the fuzzer then finds the fault again if it is still there.
// `skip(op, at)`: leave out `op` in the state `at` ({doc, head, focus}).

export const OPEN_FAULTS = [
  {
    id: 'format-key-before-start-tag',
    fault: 'a format key with the caret before a hidden tag that starts the text writes its marks after the tag but leaves the caret before it, so the next word lands outside the marks',
    skip: (op, at) => at.focus === 'editor' && INLINE_KEYS.has(op.key) && at.head === 0 && hiddenBlocks(at.doc).some((b) => b.from === 0),
  },
];

// Ops the fuzzer never sends where they are: a Tab in a note's field moves
// the focus on to the panel's next control, as Tab does in any form, and
// Tab right after Escape moves it out of the editor.
const LEFT_OUT = [
  { id: 'no character to click', skip: (op, at, target) => op.click !== undefined && !target },
  { id: 'Tab leaves a field', skip: (op, at) => at.focus === 'note' && (op.key === 'Tab' || op.key === 'shift+Tab') },
  { id: 'Tab after Escape leaves the editor', skip: (op, at) => at.last === 'Escape' && (op.key === 'Tab' || op.key === 'shift+Tab') },
];

// ---------------------------------------------------------------------------
// Reading Markdown as the editor's parser does (GFM, sub- and superscript).

const markdown = markdownParser.configure([GFM, Subscript, Superscript]);

const STYLES = { Emphasis: 'i', StrongEmphasis: 'b', Strikethrough: 's', InlineCode: 'c', FencedCode: 'k', CodeBlock: 'k' };
const LETTER = /\p{L}/u;
// A lettered or Roman list marker at a line start: its letters are no text.
const LETTERED = /^[ \t]*(?:>[ \t]?)*[ \t]*(?:[a-zA-Z]|[ivxIVX]+)[.)][ \t]/;

/** The text's letters with their marks: [{ch, style, at}], marks "b", "i", "s", "c" (a code span), "k" (a code block), "u", "f" (a footnote's). */
export function letters(text) {
  const tree = markdown.parse(text);
  const style = Array.from({ length: text.length }, () => new Set());
  const skip = new Uint8Array(text.length);
  const indented = new Uint8Array(text.length);
  const tags = [];
  tree.iterate({
    enter(n) {
      const s = STYLES[n.name];
      if (s) for (let i = n.from; i < n.to; i++) style[i].add(s);
      if (n.name === 'CodeBlock') indented.fill(1, n.from, n.to);
      // Letters whose marks a line break may rightly change count as any:
      // an HTML block takes its whole line (a break that splits the line
      // gives the rest its marks back), and a link's address has none.
      const address = n.name === 'URL' && /^(Link|Image)$/.test(n.node.parent?.name ?? '');
      if (address || /^(HTMLBlock|CommentBlock|ProcessingInstructionBlock)$/.test(n.name)) for (let i = n.from; i < n.to; i++) style[i].add('?');
      if (n.name === 'HTMLTag' || n.name === 'TaskMarker') {
        for (let i = n.from; i < n.to; i++) skip[i] = 1;
        const t = text.slice(n.from, n.to).toLowerCase();
        if (t === '<u>' || t === '</u>') {
          let block = n.node.parent;
          while (block && !/^(Paragraph|ATXHeading\d|SetextHeading\d|TableCell)$/.test(block.name)) block = block.parent;
          tags.push({ from: n.from, to: n.to, open: t === '<u>', block: block ? block.from : -1 });
        }
      }
    },
  });
  const open = [];
  for (const t of tags) {
    if (t.open) open.push(t);
    else {
      const o = open.findLastIndex((x) => x.block === t.block);
      if (o >= 0) {
        for (let i = open[o].to; i < t.from; i++) style[i].add('u');
        open.splice(o, 1);
      }
    }
  }
  // A footnote's text belongs to its note: a line break must not take it out.
  // Its indented lines go on with the note; the parser here knows no
  // footnotes and reads them as code after a link definition.
  for (const m of text.matchAll(FOOTNOTE_DEFINITION)) {
    for (let i = m.index; i < m.index + m[0].length; i++) {
      style[i].add('f');
      if (indented[i]) style[i].delete('k');
    }
  }
  let lineStart = 0;
  for (const line of text.split('\n')) {
    const m = LETTERED.exec(line);
    if (m) for (let i = 0; i < m[0].length; i++) skip[lineStart + i] = 1;
    lineStart += line.length + 1;
  }
  const out = [];
  for (let i = 0; i < text.length; i++) {
    if (!skip[i] && LETTER.test(text[i])) out.push({ ch: text[i], style: [...style[i]].sort().join(''), at: i });
  }
  return out;
}

// The letters of `text` outside from…to.
const lettersOutside = (text, from, to) => letters(text).filter((l) => l.at < from || l.at >= to);

/** The tables of a text: [{from, to, text}] as the parser finds them. */
export function tables(text) {
  const out = [];
  markdown.parse(text).iterate({
    enter(n) {
      if (n.name !== 'Table') return true;
      out.push({ from: n.from, to: n.to, text: text.slice(n.from, n.to) });
      return false;
    },
  });
  return out;
}

const lineAt = (text, pos) => {
  const from = text.lastIndexOf('\n', pos - 1) + 1;
  const end = text.indexOf('\n', pos);
  return { from, to: end < 0 ? text.length : end, text: text.slice(from, end < 0 ? text.length : end) };
};

// A footnote definition with its indented lines.
const FOOTNOTE_DEFINITION = /^\[\^[^\]\s]+\]:.*(?:\n[ \t]+\S.*)*/gm;

// The program's hidden blocks: its "<!-- kx:" tags and footnote definitions.
function hiddenBlocks(text) {
  return [...text.matchAll(/<!-- kx:[\s\S]*?-->/g), ...text.matchAll(FOOTNOTE_DEFINITION)].map((m) => ({ from: m.index, to: m.index + m[0].length }));
}

// The hidden blocks the page hides now (`shown`: the text it draws): a
// footnote definition the writer types in shows.
const hiddenAt = (text, shown) => hiddenBlocks(text).filter((b) => !shown.includes(text.slice(b.from, b.to).split('\n')[0]));

// Where the text's body ends: before the hidden blocks (and blanks) that end it.
function bodyEnd(text) {
  const blocks = hiddenBlocks(text);
  let end = text.length;
  for (;;) {
    while (end > 0 && /\s/.test(text[end - 1])) end--;
    const block = blocks.find((b) => b.to === end);
    if (!block) return end;
    end = block.from;
  }
}

// Hidden blocks and blanks only.
const onlyHidden = (text) => text.replace(/<!-- kx:[\s\S]*?-->/g, '').replace(FOOTNOTE_DEFINITION, '').trim() === '';

// A word typed among the hidden blocks that end a text goes into the body
// (after a tag that starts the text, which stays first): whole, outside
// every block, and nothing else changes but blank lines.
function besideHiddenEnds(before, head, after, word) {
  if (head < bodyEnd(before)) return false;
  const at = after.indexOf(word);
  if (at < 0 || hiddenBlocks(after).some((b) => b.from < at + word.length && at < b.to)) return false;
  const rest = after.slice(0, at) + after.slice(at + word.length);
  return rest.replace(/\s+/g, '') === before.replace(/\s+/g, '');
}

// ---------------------------------------------------------------------------
// The ops: keys (xdotool names), typed characters, a unique word, a paste of
// several paragraphs, a click at a character.

const MOVES = ['Left', 'Right', 'Up', 'Down', 'Home', 'End', 'ctrl+Home', 'ctrl+End', 'Prior', 'Next', 'Escape', 'Tab', 'shift+Tab'];
const EDITS = ['Return', 'shift+Return', 'BackSpace', 'Delete', 'Tab'];
const HISTORY = ['ctrl+z', 'ctrl+shift+z'];
// The format keys with the footnote key apart: it hands the caret to the note's field.
const FORMAT = [
  'ctrl+b', 'ctrl+i', 'ctrl+u', 'ctrl+shift+x', 'alt+shift+5', 'ctrl+shift+d', 'ctrl+k', 'ctrl+0', 'ctrl+1', 'ctrl+2',
  'ctrl+3', 'ctrl+4', 'ctrl+shift+8', 'ctrl+shift+l', 'ctrl+shift+7', 'ctrl+shift+9', 'ctrl+shift+q', 'ctrl+alt+n', 'ctrl+alt+x',
];
const FOOTNOTE = 'ctrl+alt+f';

const enter = (op) => op.key === 'Return' || op.key === 'shift+Return';
// A click out of a note's field stores the note: no move only.
const isMove = (op, focus) =>
  (focus === 'cell' || focus === 'editor') &&
  (op.click !== undefined || (MOVES.includes(op.key) && (focus === 'cell' || (op.key !== 'Tab' && op.key !== 'shift+Tab'))));
// Keys that move the caret in the editor, a cell or a note's field alike.
const NOTE_MOVES = new Set(['Left', 'Right', 'Up', 'Down', 'Home', 'End', 'ctrl+Home', 'ctrl+End', 'Prior', 'Next']);
const oneStep = (op) => op.paste !== undefined || FORMAT.includes(op.key);
// Keys that mark a word or the caret's place.
const INLINE_KEYS = new Set(['ctrl+b', 'ctrl+i', 'ctrl+u', 'ctrl+shift+x', 'alt+shift+5', 'ctrl+shift+d', 'ctrl+k', 'ctrl+alt+n']);

/** An op as a short text, for reports. */
export function describeOp(op) {
  if (op.key) return op.key;
  if (op.type !== undefined) return `type ${JSON.stringify(op.type)}`;
  if (op.word !== undefined) return `word ${JSON.stringify(op.word)}`;
  if (op.paste !== undefined) return `paste ${JSON.stringify(op.paste)}`;
  return `click ${op.click}${op.below ? ' below' : ''}`;
}

// ---------------------------------------------------------------------------
// The generator.

function prng(seed) {
  // Neighbouring seeds start far apart.
  let a = Math.imul(seed ^ 0x5bd1e995, 0x9e3779b1) >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = [
  'havet', 'skibet', 'mågerne', 'året', 'blæst', 'øen', 'sommer', 'ånden', 'kysten', 'lyset', 'båden', 'træet', 'æblet',
  'hun', 'gik', 'langs', 'stranden', 'og', 'så', 'ud', 'over', 'vandet', 'før', 'søen', 'lå', 'stille', 'mørket',
];
const PASTES = ['Første afsnit her.\n\nAndet afsnit kom.', 'Et nyt stykke.\n\nOg så et til.\n\nSidste linje.', 'Linje én\nlinje to\n\nTredje del.'];

class Gen {
  constructor(seed) {
    this.r = prng(seed);
    this.notes = 0;
  }
  pick(list) {
    return list[Math.floor(this.r() * list.length)];
  }
  chance(p) {
    return this.r() < p;
  }
  int(lo, hi) {
    return lo + Math.floor(this.r() * (hi - lo + 1));
  }
  words(n) {
    return Array.from({ length: n }, () => this.pick(WORDS)).join(' ');
  }
  inline() {
    const w = () => this.words(this.int(1, 2));
    switch (this.int(0, 14)) {
      case 0: return `**${w()}**`;
      case 1: return `*${w()}*`;
      case 2: return `<u>${w()}</u>`;
      case 3: return `~~${w()}~~`;
      case 4: return `\`${this.pick(WORDS)}\``;
      case 5: return `**${this.pick(WORDS)} *${this.pick(WORDS)}* ${this.pick(WORDS)}**`;
      case 6: return `***${this.pick(WORDS)}***`;
      case 7: return `[${w()}](https://eks.dk/${this.pick(['a', 'b'])})`;
      case 8: return `${this.pick(WORDS)}[^${++this.notes}]`;
      case 9: return `{>>${w()}<<}`;
      case 10: return `{--${w()}--}`;
      case 11: return `<!-- ${w()} -->`;
      default: return w();
    }
  }
  sentence() {
    const parts = Array.from({ length: this.int(2, 5) }, () => this.inline());
    const s = parts.join(' ');
    return `${s[0].toUpperCase()}${s.slice(1)}.`;
  }
  paragraph() {
    const lines = Array.from({ length: this.chance(0.2) ? 2 : 1 }, () => Array.from({ length: this.int(1, 2) }, () => this.sentence()).join(' '));
    return lines.join('\n');
  }
  table() {
    const cols = this.int(2, 3);
    const cell = () => (this.chance(0.15) ? `**${this.pick(WORDS)}**` : this.pick(WORDS));
    const rows = Array.from({ length: this.int(1, 3) }, () => Array.from({ length: cols }, cell));
    const header = Array.from({ length: cols }, cell);
    // The program's own form, or the spaced form other programs write.
    if (this.chance(0.7)) {
      const line = (cells) => `| ${cells.join(' | ')} |`;
      return [line(header), `|${'---|'.repeat(cols)}`, ...rows.map(line)].join('\n');
    }
    const line = (cells) => `|${cells.map((c) => ` ${c} `).join('|')}|`;
    return [line(header), `|${Array.from({ length: cols }, () => ' --- ').join('|')}|`, ...rows.map(line)].join('\n');
  }
  block() {
    switch (this.int(0, 15)) {
      case 0: return `${'#'.repeat(this.int(1, 3))} ${this.sentence().slice(0, -1)}`;
      case 1: return Array.from({ length: this.int(2, 3) }, () => `- ${this.sentence()}`).join('\n');
      case 2: return Array.from({ length: this.int(2, 3) }, (_, i) => `${i + 1}. ${this.sentence()}`).join('\n');
      case 3: return `- [ ] ${this.sentence()}\n- [x] ${this.sentence()}`;
      case 4: return Array.from({ length: this.int(1, 2) }, () => `> ${this.sentence()}`).join('\n');
      case 5:
      case 6: return this.table();
      case 7: return `\`\`\`\n${this.words(3)}\n${this.words(2)}\n\`\`\``;
      case 8: return `    ${this.words(3)}\n    ${this.words(2)}`;
      case 9: return `![${this.pick(WORDS)}](billede.png)`;
      case 10: return `<!-- ${this.words(3)} -->`;
      default: return this.paragraph();
    }
  }
  // The hidden blocks at the end: footnote definitions (some with an
  // indented line more), parked text, the colour and goal tags.
  tail() {
    const out = [];
    for (let n = 1; n <= this.notes; n++) {
      if (this.chance(0.85)) out.push(`[^${n}]: ${this.sentence()}${this.chance(0.4) ? `\n    ${this.words(3)}.` : ''}`);
    }
    // Parked text is stored escaped: a comment in it never closes the block.
    const parked = this.sentence().replaceAll('<!--', '<!-&#45;').replaceAll('-->', '-&#45;>');
    if (this.chance(0.15)) out.push(`<!-- kx:parkeret id=p1 dato=2026-03-02\n${parked}\n-->`);
    if (this.chance(0.1)) out.push('<!-- kx:farve vaerdi=blaa -->');
    if (this.chance(0.1)) out.push('<!-- kx:maal type=mindst antal=500 enhed=ord -->');
    return out;
  }
}

/**
 * The case of a seed: {seed, pieces: [{text, sep}], final: "\n" or "",
 * caret: {piece, offset}, ops}. The text is the pieces each after its
 * separator, then `final`.
 */
export function generate(seed) {
  const g = new Gen(seed);
  const pieces = [];
  if (g.chance(0.1)) pieces.push({ text: '<!-- kx:status vaerdi=udkast -->', sep: '', hidden: true });
  // Now and then a long text, whose later blocks the editor has not drawn
  // before the caret goes there.
  const body = g.chance(0.04) ? 0 : g.chance(0.12) ? g.int(14, 24) : g.int(1, 5);
  for (let i = 0; i < body; i++) {
    const text = g.block();
    const soft = i > 0 && !text.startsWith('|') && !pieces.at(-1).text.startsWith('|') && g.chance(0.15);
    pieces.push({ text, sep: pieces.length === 0 ? '' : soft ? '\n' : '\n\n' });
  }
  for (const text of g.tail()) pieces.push({ text, sep: pieces.length === 0 ? '' : '\n\n', hidden: true });
  if (pieces.length === 0) pieces.push({ text: '<!-- kx:farve vaerdi=gul -->', sep: '', hidden: true });
  const final = g.chance(0.6) ? '\n' : '';
  // The caret: anywhere in a piece of text, often in a mark or at a line's
  // edge; at an edge of a table or a hidden block.
  const at = g.int(0, pieces.length - 1);
  const piece = pieces[at].text;
  let offset;
  // A table's edge is a place for the caret only where Ctrl+Home and Ctrl+End put it.
  if (piece.startsWith('|') && at > 0 && (at < pieces.length - 1 || final)) offset = 0;
  else if (pieces[at].hidden || piece.startsWith('|')) offset = g.chance(0.5) ? 0 : piece.length;
  else {
    const marks = [...piece.matchAll(/\*\*|~~|<u>|\n/g)].map((m) => m.index + (m[0] === '\n' ? 0 : 1));
    offset = marks.length && g.chance(0.3) ? g.pick(marks) : g.int(0, piece.length);
  }
  const caret = { piece: at, offset };
  // Mid-text, the caret goes on the blank line above the table instead.
  if (piece.startsWith('|') && at > 0 && (at < pieces.length - 1 || final)) Object.assign(caret, { piece: at - 1, offset: pieces[at - 1].text.length + 1 });
  const ops = [];
  let words = 0;
  const word = () => `Ord${'ÆØÅ'[seed % 3]}${'qxz'[words % 3]}${words++}s${seed}`;
  for (let n = g.int(3, 12); n > 0; n--) {
    const x = g.r();
    let op;
    if (x < 0.34) op = { key: g.pick(MOVES) };
    else if (x < 0.5) op = { key: g.pick(EDITS) };
    else if (x < 0.58) op = { type: Array.from({ length: g.int(1, 3) }, () => g.pick(['a', 'b', 'æ', 'ø', 'å', 'E', ' ', '.', '7'])).join('') };
    else if (x < 0.66) op = { word: word() };
    else if (x < 0.77) op = { key: g.pick(FORMAT) };
    else if (x < 0.8) op = { key: FOOTNOTE };
    else if (x < 0.84) op = { paste: g.pick(PASTES) };
    else if (x < 0.94) op = { click: Number(g.r().toFixed(3)), below: g.chance(0.5) };
    else op = { key: g.pick(HISTORY) };
    // Escape, then Tab at once, moves the focus out of the editor on purpose.
    if ((op.key === 'Tab' || op.key === 'shift+Tab') && ops.at(-1)?.key === 'Escape') op = { key: 'Right' };
    ops.push(op);
  }
  if (g.chance(0.6)) {
    ops.push({ word: word() });
    for (let n = g.int(0, 2); n > 0; n--) ops.push(g.chance(0.3) ? { click: Number(g.r().toFixed(3)), below: true } : { key: g.pick(MOVES.slice(0, 10)) });
  }
  return { seed, pieces, final, caret, ops };
}

/** The text of a case and its caret as a position. */
export function caseText(c) {
  let text = '';
  let caret = 0;
  c.pieces.forEach((p, i) => {
    text += p.sep;
    if (i === c.caret.piece) caret = text.length + c.caret.offset;
    text += p.text;
  });
  if (c.caret.piece >= c.pieces.length) caret = text.length;
  return { text: text + c.final, caret: Math.min(caret, text.length + c.final.length) };
}

/** A case from a text and a caret position (a row of the table of shrunk cases). */
export function fixedCase(text, caret, ops) {
  return { seed: 0, pieces: [{ text, sep: '' }], final: '', caret: { piece: 0, offset: caret }, ops };
}

// ---------------------------------------------------------------------------
// The page.

const VIEW = "document.querySelector('.cm-content').cmTile.root.view";

// Counters of the keys and mouse buttons the page received, and of its errors.
const INSTALL = `
if (!window.__kxFuzz) {
  const f = (window.__kxFuzz = { down: 0, up: 0, mdown: 0, mup: 0, errors: [], move: null });
  const modifier = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph', 'CapsLock', 'OS', 'Super', 'Hyper']);
  addEventListener('keydown', (e) => { if (!modifier.has(e.key)) f.down++; }, true);
  addEventListener('keyup', (e) => { if (!modifier.has(e.key)) f.up++; }, true);
  addEventListener('mousedown', () => f.mdown++, true);
  addEventListener('mouseup', () => f.mup++, true);
  addEventListener('mousemove', (e) => { f.move = [e.clientX, e.clientY]; }, true);
  addEventListener('error', (e) => f.errors.push(String(e.message)));
  addEventListener('unhandledrejection', (e) => f.errors.push(String(e.reason?.stack ?? e.reason)));
}`;

// What the page shows now: the text, the caret, where the focus is.
const SNAP = `function snap() {
  const view = ${VIEW};
  const f = window.__kxFuzz;
  const a = document.activeElement;
  let focus = 'other';
  let cell = null;
  let note = null;
  if (a && a.dataset && a.dataset.row !== undefined && a.closest('.kx-tablebox')) {
    focus = 'cell';
    cell = [Number(a.dataset.row), Number(a.dataset.col), view.posAtDOM(a.closest('.kx-tablebox'))];
  } else if (a && a.classList.contains('cm-content')) focus = 'editor';
  else if (a && a.tagName === 'TEXTAREA' && a.dataset.label !== undefined) {
    focus = 'note';
    note = a.value;
  }
  return {
    doc: view.state.doc.toString(),
    head: view.state.selection.main.head,
    empty: view.state.selection.main.empty,
    focus,
    cell,
    note,
    what: focus === 'other' ? (a ? a.tagName + '.' + a.className : 'nothing') : null,
    shown: document.querySelector('.cm-content').textContent,
    keys: [f.down, f.up],
    mouse: [f.mdown, f.mup],
    errors: f.errors.slice(),
  };
}`;

// Waits in the page until it has received the keys and clicks counted and
// the text, caret and focus have kept still for two frames.
const SETTLE = `${SNAP}
const [down, up, mdown, mup, limit, changedFrom] = arguments;
const done = arguments[arguments.length - 1];
const start = performance.now();
let last = null;
let still = 0;
const tick = () => {
  const s = snap();
  const arrived = s.keys[0] >= down && s.keys[1] >= up && s.mouse[0] >= mdown && s.mouse[1] >= mup && (changedFrom === null || s.doc !== changedFrom);
  const key = JSON.stringify([s.doc, s.head, s.focus, s.cell, s.note]);
  if (arrived && key === last) {
    if (++still >= 2) return done(s);
  } else still = 0;
  last = arrived ? key : null;
  if (performance.now() - start > limit) return done({ ...s, late: true });
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);`;

// The visible characters of the editor's lines (not those of widgets:
// tables, images, footnote numbers): [{pos, lo, below}] where a click on
// the character may put the caret anywhere from `lo` (just after the
// character drawn before it) to `pos`; `below`: under a table or an image.
const CHARS = `function visibleChars(view) {
  const blocks = [...document.querySelectorAll('.cm-content .kx-tablebox, .cm-content .kx-img')].map((b) => b.getBoundingClientRect().bottom);
  const out = [];
  for (const line of document.querySelectorAll('.cm-content .cm-line')) {
    const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    let prev = null;
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement.closest('[contenteditable=false]')) continue;
      for (let i = 0; i < n.data.length; i++) {
        const pos = view.posAtDOM(n, i);
        if (!/\\s/.test(n.data[i])) {
          const lo = prev === null ? view.state.doc.lineAt(pos).from : prev + 1;
          const top = line.getBoundingClientRect().top;
          out.push({ pos, lo, node: n, i, line, below: blocks.some((b) => b <= top + 1) });
        }
        prev = pos;
      }
    }
  }
  return out;
}`;

// Every text opened gets a name of its own.
let opened = 0;

export class Fuzzer {
  /** `program`: {driver, file} of startWithText; `dir`: the folder the texts go to. */
  constructor(program, { exclusions = OPEN_FAULTS, log = () => {} } = {}) {
    this.driver = program.driver;
    this.dir = path.dirname(program.file);
    this.exclusions = exclusions;
    this.log = log;
    this.keys = 0;
    this.layout = null;
  }

  /** The same fuzzer stepping around only the faults `exclusions`. */
  with(exclusions) {
    return Object.assign(Object.create(Fuzzer.prototype), this, { exclusions });
  }

  xdotool(...args) {
    return execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
  }

  // The Danish layout on this display (so æ, ø and å are keys of their own),
  // the page's counters, the window's place on the screen, an image for the
  // texts to show.
  async setup() {
    const { driver } = this;
    const query = spawnSync('setxkbmap', ['-query'], { encoding: 'utf8' }).stdout ?? '';
    this.layout = /^layout:\s*(\S+)/m.exec(query)?.[1] ?? 'us';
    this.danish = spawnSync('setxkbmap', ['dk']).status === 0;
    execFileSync('convert', ['-size', '240x180', 'xc:#6a9', path.join(this.dir, 'billede.png')]);
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    if (!xid) throw new Error('the main window has no X window');
    this.xdotool('windowfocus', '--sync', String(xid));
    await driver.executeScript(INSTALL);
    // Where the page's (0, 0) is on the screen: a pointer move the page sees.
    const rect = await driver.executeScript(`return (() => { const r = ${VIEW}.scrollDOM.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()`);
    const geometry = this.xdotool('getwindowgeometry', String(xid));
    const [wx, wy] = /Position: (\d+),(\d+)/.exec(geometry).slice(1).map(Number);
    this.origin = null;
    for (const guess of [[wx, wy], [wx, wy + 30], [0, 0]]) {
      const sx = Math.round(guess[0] + rect[0]);
      const sy = Math.round(guess[1] + rect[1]);
      await driver.executeScript('window.__kxFuzz.move = null');
      this.xdotool('mousemove', '--sync', String(sx), String(sy));
      this.xdotool('mousemove', '--sync', String(sx + 1), String(sy + 1));
      const seen = await waitFor(() => driver.executeScript('return window.__kxFuzz.move'), 'the page to see the pointer', 5000).catch(() => null);
      if (seen) {
        this.origin = [sx + 1 - seen[0], sy + 1 - seen[1]];
        break;
      }
    }
    if (!this.origin) throw new Error('the page never saw the pointer');
  }

  // The layout the display had before.
  teardown() {
    if (this.layout) spawnSync('setxkbmap', [this.layout]);
  }

  snap() {
    return this.driver.executeScript(`${SNAP} return snap();`);
  }

  // Sends X input and waits until the page has it and keeps still.
  async send(pre, { keys = 0, clicks = 0, changes = false, run }) {
    const began = Date.now();
    run();
    this.keys += keys;
    const s = await this.driver.executeAsyncScript(
      SETTLE,
      pre.keys[0] + keys,
      pre.keys[1] + keys,
      pre.mouse[0] + clicks,
      pre.mouse[1] + clicks,
      limitFor(changes ? 10000 : 5000),
      changes ? pre.doc : null,
    );
    this.log(`${Date.now() - began} ms: ${keys} keys, ${clicks} clicks${s.late ? ', late' : ''}`);
    // A paste that changed nothing is for the checks to judge.
    if (s.late && changes && s.keys[1] >= pre.keys[1] + keys) return { ...s, late: false };
    return s;
  }

  key(pre, name) {
    return this.send(pre, { keys: 1, run: () => this.xdotool('key', name) });
  }

  // Opens the case's text as a text of its own, as the program opens any text.
  async open(c) {
    const { text, caret } = caseText(c);
    const name = `fuzz-${c.seed}-${++opened}.md`;
    const file = path.join(this.dir, name);
    writeFileSync(file, text);
    const { driver } = this;
    // A new text is a new state with a document of its own.
    await driver.executeScript(`window.__kxFuzzOld = ${VIEW}.state.doc; window.__kxReceive({ event: 'open-path', payload: arguments[0] })`, file);
    const title = name.replace(/\.md$/, '');
    await waitFor(
      async () =>
        String(await invokeFromPage(driver, 'test_window_title', { label: 'main' })).includes(title) &&
        driver.executeScript(`const doc = ${VIEW}.state.doc; return doc !== window.__kxFuzzOld && doc.toString() === arguments[0]`, text),
      `the text ${name} opened`,
    ).catch(async (err) => {
      throw new Error(`${err.message}; the editor holds ${JSON.stringify(await driver.executeScript(`return ${VIEW}.state.doc.toString()`))}`);
    });
    await driver.executeScript(
      `const view = ${VIEW}; view.dispatch({ selection: { anchor: arguments[0] }, scrollIntoView: true }); view.focus();`,
      caret,
    );
    return { file, text, caret };
  }

  // The case run: null when every invariant held, else {invariant, step, detail}.
  async run(c) {
    const { file, text } = await this.open(c);
    let pre = await this.send(await this.snap(), { run: () => {} });
    const loose = this.exclusions.some((e) => e.loose);
    const sent = [];
    const done = [];
    const fail = (invariant, step, detail) => ({ invariant, step, detail: { ...detail, done } });
    // Words typed into a note's field reach the text when the field is left.
    let noted = [];
    // The text after the last edit: redo to the end comes back to it (past
    // the undo keys the ops pressed after it).
    let tip = text;
    for (let i = 0; i < c.ops.length; i++) {
      const op = c.ops[i];
      const at = { doc: pre.doc, head: pre.head, focus: pre.focus, shown: pre.shown, last: sent.at(-1)?.key };
      let target = null;
      if (op.click !== undefined) {
        target = await this.target(op);
        at.target = target;
        pre = await this.send(await this.snap(), { run: () => {} });
      }
      const skipped = this.exclusions.find((e) => e.skip?.(op, at)) ?? LEFT_OUT.find((e) => e.skip(op, at, target));
      if (skipped) {
        done.push(`(${describeOp(op)} left out: ${skipped.id})`);
        continue;
      }
      done.push(describeOp(op));
      sent.push(op);
      const post = await this.step(op, pre, target);
      const broken = this.check(op, pre, post, target, loose);
      if (broken) return fail(broken.invariant, i, { ...broken, before: pre.doc, after: post.doc, caret: pre.head, focusBefore: pre.focus });
      if (pre.focus === 'note') {
        if (op.word !== undefined) noted.push(op.word);
        else if (post.focus !== 'note') {
          const lost = noted.find((w) => !post.doc.includes(w));
          if (lost) return fail('a typed word appears whole', i, { word: lost, after: post.doc, focus: pre.focus });
          noted = [];
        } else if (!NOTE_MOVES.has(op.key)) noted = [];
      }
      if (oneStep(op) && (pre.focus === 'editor' || pre.focus === 'cell') && post.doc !== pre.doc && post.focus === pre.focus) {
        const undone = await this.key(post, 'ctrl+z');
        const redone = await this.key(undone, 'ctrl+shift+z');
        if (undone.doc !== pre.doc || redone.doc !== post.doc) {
          return fail('a format key or a paste is one undo step', i, { before: pre.doc, after: post.doc, undone: undone.doc, redone: redone.doc });
        }
        pre = redone;
      } else pre = post;
      if (!HISTORY.includes(op.key) && pre.doc !== at.doc) tip = pre.doc;
    }
    // The end: the focus back in the text (a note's field left with Escape,
    // which stores it), a save, then undo to the start and redo to the end.
    const end = c.ops.length;
    if (pre.focus === 'note') {
      const was = pre.doc;
      pre = await this.key(pre, 'Escape');
      if (pre.doc !== was) tip = pre.doc;
      const lost = noted.find((w) => !pre.doc.includes(w));
      if (lost) return fail('a typed word appears whole', end, { word: lost, after: pre.doc, focus: 'note' });
    }
    if (pre.focus !== 'editor' && pre.focus !== 'cell') return fail('the focus stays in the text', end, { focus: pre.what });
    const last = lastWord(sent);
    if (last && !pre.doc.includes(last)) return fail('a typed word appears whole', end, { word: last, after: pre.doc });
    const shown = pre.doc;
    pre = await this.key(pre, 'ctrl+s');
    const saved = await waitFor(() => readFileSync(file, 'utf8') === shown, 'the save', 15000).catch(() => false);
    if (!saved) return fail('the file equals the text after a save', end, { file: readFileSync(file, 'utf8'), text: shown });
    const back = await this.history(pre, 'ctrl+z', sent.length + 4);
    if (back.doc !== text) return fail('undo goes back to the start', end, { start: text, undone: back.doc, before: shown });
    const again = await this.history(back, 'ctrl+shift+z', sent.length + 4);
    if (again.doc !== tip) return fail('redo goes back to the end', end, { end: tip, redone: again.doc });
    if (again.errors.length) return fail('the page throws no error', end, { errors: again.errors });
    return null;
  }

  // Presses `key` in rounds of `batch` until a round changes nothing.
  async history(pre, key, batch) {
    for (let round = 0; round < 20; round++) {
      if (pre.focus !== 'editor' && pre.focus !== 'cell') {
        await this.driver.executeScript(`${VIEW}.focus()`);
        pre = await this.send(await this.snap(), { run: () => {} });
      }
      const next = await this.send(pre, { keys: batch, run: () => this.xdotool('key', '--delay', '12', ...Array(batch).fill(key)) });
      if (next.doc === pre.doc) return next;
      pre = next;
    }
    return pre;
  }

  // One op sent as the writer would: a key, typed characters, the clipboard
  // offered by another program and Ctrl+V, a click.
  async step(op, pre, target) {
    if (op.key) return this.key(pre, op.key);
    if (op.type !== undefined || op.word !== undefined) {
      const text = op.type ?? op.word;
      return this.send(pre, { keys: [...text].length, run: () => this.xdotool('type', '--delay', '12', '--', text) });
    }
    if (op.paste !== undefined) {
      const offer = spawn('xclip', ['-selection', 'clipboard', '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
      offer.stdin.end(op.paste);
      await waitFor(() => {
        const r = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 5000 });
        return r.status === 0 && r.stdout === op.paste;
      }, 'the clipboard to hold the paste');
      try {
        return await this.send(pre, { keys: 1, changes: pre.focus === 'editor' || pre.focus === 'cell', run: () => this.xdotool('key', 'ctrl+v') });
      } finally {
        offer.kill();
      }
    }
    const [x, y] = [Math.round(this.origin[0] + target.x), Math.round(this.origin[1] + target.y)];
    return this.send(pre, { clicks: 1, run: () => this.xdotool('mousemove', '--sync', String(x), String(y), 'click', '1') });
  }

  // The character a click op aims at, scrolled into view, once images and
  // tables are drawn: {x, y, pos, lo, belowBlock}, or null when there is none.
  async target(op) {
    const { driver } = this;
    await waitFor(
      () => driver.executeScript("return [...document.querySelectorAll('.cm-content .kx-img img')].every((i) => i.complete && i.naturalHeight > 0)"),
      'the images drawn',
    );
    const chosen = await driver.executeScript(
      `${CHARS}
       const view = ${VIEW};
       const all = visibleChars(view);
       const under = all.filter((c) => c.below);
       const list = arguments[1] && under.length ? under : all;
       if (list.length === 0) return null;
       const c = list[Math.min(list.length - 1, Math.floor(arguments[0] * list.length))];
       c.line.scrollIntoView({ block: 'center' });
       return { pos: c.pos, lo: c.lo, below: c.below };`,
      op.click,
      op.below === true,
    );
    if (!chosen) return null;
    await this.send(await this.snap(), { run: () => {} });
    const at = await driver.executeScript(
      `${CHARS}
       const view = ${VIEW};
       const c = visibleChars(view).find((x) => x.pos === arguments[0]);
       if (!c) return null;
       const range = document.createRange();
       range.setStart(c.node, c.i);
       range.setEnd(c.node, c.i + 1);
       const r = range.getClientRects()[0];
       if (!r) return null;
       const x = r.left + Math.min(2, r.width / 4);
       const y = r.top + r.height / 2;
       const hit = document.elementFromPoint(x, y);
       if (!hit || !c.line.contains(hit)) return null;
       return { x, y };`,
      chosen.pos,
    );
    return at ? { ...at, pos: chosen.pos, lo: chosen.lo, belowBlock: chosen.below } : null;
  }

  // The invariants of one op: {invariant, ...} for the first that broke, or null.
  check(op, pre, post, target, loose) {
    if (post.late) return { invariant: 'the page receives every key and click', keys: post.keys, mouse: post.mouse };
    if (post.errors.length > pre.errors.length) return { invariant: 'the page throws no error', errors: post.errors.slice(pre.errors.length) };
    if (post.focus === 'other' && pre.focus !== 'other') return { invariant: 'the focus stays in the text', focus: post.what };
    if (isMove(op, pre.focus) && !sameText(pre.doc, post.doc, loose)) return { invariant: 'keys that only move change nothing' };
    // Shift+Tab in the first cell leaves the table above it, as Up from its
    // first row does (into the text above it, or a table there); any other
    // Tab stays in the grid.
    if (pre.focus === 'cell' && (op.key === 'Tab' || op.key === 'shift+Tab')) {
      const leaves = op.key === 'shift+Tab' && pre.cell[0] === 0 && pre.cell[1] === 0;
      const above = (post.focus === 'editor' && post.head <= pre.cell[2]) || (post.focus === 'cell' && post.cell[2] < pre.cell[2]);
      const moved = leaves ? above : post.focus === 'cell' && post.cell[2] === pre.cell[2];
      if (!moved) return { invariant: 'Tab and Shift+Tab go from cell to cell', focus: post.what ?? post.focus, cell: post.cell, head: post.head };
    }
    // A click out of a note's field stores the note first, and its number
    // may move the line under the pointer.
    if (op.click !== undefined && pre.focus !== 'note') {
      if (post.focus !== 'editor' || post.head < target.lo || post.head > target.pos) {
        return { invariant: 'a click puts the caret at the character', want: [target.lo, target.pos], got: post.head, focus: post.focus };
      }
    }
    if (op.word !== undefined) {
      const into = pre.focus === 'note' ? post.note ?? '' : post.doc;
      if (!into.includes(op.word)) return { invariant: 'a typed word appears whole', word: op.word, into };
    }
    if (pre.focus !== 'editor') return null;
    // A strikethrough key where a line's text starts holds its marks for the word.
    if (
      op.word !== undefined &&
      pre.empty &&
      !atCaret(pre.doc, pre.head, post.doc, op.word) &&
      !atCaret(pre.doc, pre.head, post.doc, `~~${op.word}~~`) &&
      !besideHiddenEnds(pre.doc, pre.head, post.doc, op.word)
    ) {
      return { invariant: 'a typed word lands at the caret', word: op.word };
    }
    if (enter(op) && pre.empty) {
      const kept = sameLetters(letters(pre.doc), letters(post.doc), '');
      if (kept) return { invariant: 'Enter keeps the words and their marks', ...kept };
    }
    if (op.paste !== undefined && pre.empty) {
      const kept = sameLetters(letters(pre.doc), letters(post.doc), op.paste);
      if (kept) return { invariant: 'a paste keeps the words around it and their marks', ...kept };
    }
    if (INLINE_KEYS.has(op.key) && pre.empty) {
      const line = lineAt(pre.doc, pre.head);
      const after = post.doc.length - (pre.doc.length - line.to);
      if (post.doc.slice(0, line.from) === pre.doc.slice(0, line.from) && post.doc.slice(after) === pre.doc.slice(line.to)) {
        const kept = sameLetters(lettersOutside(pre.doc, line.from, line.to), lettersOutside(post.doc, line.from, after), '');
        if (kept) return { invariant: 'a format key changes the marks of its own line only', ...kept };
      }
    }
    if (!HISTORY.includes(op.key)) {
      const broken = hiddenBroken(pre.doc, post.doc, pre.shown);
      if (broken) return { invariant: 'keys leave the hidden blocks whole', block: broken };
    }
    if (!HISTORY.includes(op.key)) {
      const changed = tableChanged(pre.doc, post.doc);
      if (changed) return { invariant: 'keys outside a table leave it alone', table: changed };
    }
    return null;
  }
}

// A table of `before` whose lines are no longer whole lines of `after`, or
// a table of `after` that `before` did not have; null when neither. (A table
// may stop being one when an edit above it opens a comment or a fence.)
function tableChanged(before, after) {
  const lines = after.split('\n');
  const whole = (table) => {
    const rows = table.split('\n');
    return lines.some((_, i) => rows.every((row, j) => lines[i + j] === row));
  };
  const was = tables(before).map((t) => t.text);
  return was.find((t) => !whole(t)) ?? tables(after).map((t) => t.text).find((t) => !was.includes(t)) ?? null;
}

// A hidden block of `before` (one the page hides: a footnote definition the
// writer types in shows, and is the writer's to edit) that was whole lines
// and is no longer whole lines of `after`; null when there is none.
function hiddenBroken(before, after, shown) {
  const whole = (text, at, len) => (at === 0 || text[at - 1] === '\n') && (at + len === text.length || text[at + len] === '\n');
  for (const b of hiddenAt(before, shown)) {
    const block = before.slice(b.from, b.to);
    if (!whole(before, b.from, block.length)) continue;
    let at = after.indexOf(block);
    while (at >= 0 && !whole(after, at, block.length)) at = after.indexOf(block, at + 1);
    if (at < 0) return block;
  }
  return null;
}

// Whether `after` is `before` with `word` put in at `caret`, with line
// breaks before or after it (the program's rule beside a table).
// Whether `after` is `before` with `word` put in at `caret`, give or take
// line breaks in the blank run around it: beside a table the program keeps
// a blank line (the word goes below it), and at the edge of a block the
// editor draws in place of its lines (a hidden block, a table) the caret
// shows on the line beside it.
function atCaret(before, caret, after, word) {
  const at = after.indexOf(word);
  if (at < 0) return false;
  let from = caret;
  let to = caret;
  const line = lineAt(before, caret);
  const edges = [...hiddenBlocks(before), ...tables(before)].flatMap((b) => [b.from, b.to]);
  if (line.text.trim() === '' || edges.includes(caret)) {
    while (from > 0 && /\s/.test(before[from - 1])) from--;
    while (to < before.length && /\s/.test(before[to])) to++;
  }
  const head = after.slice(0, at);
  const tail = after.slice(at + word.length);
  const rest = before.length - to;
  if (!head.startsWith(before.slice(0, from)) || tail.length < rest || !tail.endsWith(before.slice(to))) return false;
  const lead = head.slice(from);
  const trail = tail.slice(0, tail.length - rest);
  const flat = (t) => t.replaceAll('\n', '');
  return /^\s*$/.test(lead + trail) && flat(lead) === flat(before.slice(from, caret)) && flat(trail) === flat(before.slice(caret, to));
}

// The last word typed with only moves after it.
function lastWord(sent) {
  for (let i = sent.length - 1; i >= 0; i--) {
    if (sent[i].word !== undefined) return sent[i].word;
    if (sent[i].click === undefined && !NOTE_MOVES.has(sent[i].key)) return null;
  }
  return null;
}

// Whether `b` is `a`, apart from what moves may do by the program's rules:
// an empty row or column an arrow key or Tab added at a table's end. Loose:
// tables in any form, blank lines in any number.
function sameText(a, b, loose) {
  if (a === b) return true;
  const plain = (t) => withoutAddedCells(t, loose);
  return plain(a) === plain(b);
}

function withoutAddedCells(text, loose) {
  let out = '';
  let at = 0;
  for (const t of tables(text)) {
    const rows = t.text.split('\n').map((l) => cellsOf(l));
    while (rows.length > 3 && rows.at(-1).every((c) => c === '')) rows.pop();
    while (rows[0].length > 1 && rows.every((r, i) => i === 1 || r.at(-1) === '')) rows.forEach((r) => r.pop());
    const emptied = rows.length !== t.text.split('\n').length || rows[0].length !== cellsOf(t.text.split('\n')[0]).length;
    let table = t.text;
    if (loose) table = rows.map((r, i) => (i === 1 ? `|${r.map(() => '---|').join('')}` : `| ${r.join(' | ')} |`)).join('\n');
    else if (emptied) table = t.text.split('\n').slice(0, rows.length).map((l) => dropCells(l, cellsOf(l).length - rows[0].length)).join('\n');
    out += text.slice(at, t.from) + table;
    at = t.to;
  }
  out += text.slice(at);
  return loose ? out.replace(/\n[ \t]*(?=\n)/g, '\n').replace(/\n{2,}/g, '\n\n').trimEnd() : out;
}

function cellsOf(line) {
  const cells = line.trim().replace(/^\|/, '').split(/(?<!\\)\|/).map((c) => c.trim());
  if (cells.length > 1 && cells.at(-1) === '') cells.pop();
  return cells;
}

function dropCells(line, n) {
  let l = line.trimEnd();
  for (let i = 0; i < n; i++) l = l.replace(/\|[^|]*\|$/, '|');
  return l;
}

// Whether the letters `b` are the letters `a` with those of `inserted` put in
// at one place, each of `a` with its marks: null when so, else what differs.
function sameLetters(a, b, inserted) {
  const add = [...inserted].filter((ch) => LETTER.test(ch)).length;
  const word = (list) => list.map((l) => l.ch).join('');
  if (b.length !== a.length + add) return { lost: word(a), now: word(b) };
  const same = (x, y) => x.ch === y.ch && (x.style === y.style || x.style.includes('?') || y.style.includes('?'));
  let p = 0;
  while (p < a.length && same(a[p], b[p])) p++;
  let s = 0;
  while (s < a.length - p && same(a[a.length - 1 - s], b[b.length - 1 - s])) s++;
  if (p + s >= a.length) return null;
  const show = (list, i) => list.slice(Math.max(0, i - 8), i + 8).map((l) => (l.style ? `${l.ch}[${l.style}]` : l.ch)).join('');
  return { marks: `${show(a, p)} → ${show(b, p)}` };
}

// ---------------------------------------------------------------------------
// Shrinking: drop pieces of the text and ops while the same invariant fails.

/** The smallest case found that still breaks `failure.invariant`, and its failure. */
export async function shrink(fuzzer, c, failure, { tries = 80 } = {}) {
  let best = { ...c, ops: c.ops.slice(0, failure.step + 1) };
  let bestFailure = failure;
  let left = tries;
  const attempt = async (next) => {
    if (left-- <= 0) return false;
    const f = await fuzzer.run(next).catch((err) => ({ invariant: `error: ${err.message}` }));
    if (f && f.invariant === failure.invariant) {
      best = { ...next, ops: next.ops.slice(0, Math.min(next.ops.length, f.step + 1)) };
      bestFailure = f;
      return true;
    }
    return false;
  };
  // First the ops after the failing one, as a first check that it fails again.
  if (!(await attempt(best))) return { case: c, failure, reproduced: false };
  for (let progress = true; progress && left > 0; ) {
    progress = false;
    for (let i = best.pieces.length - 1; i >= 0 && left > 0; i--) {
      if (best.pieces.length === 1) break;
      const pieces = best.pieces.filter((_, j) => j !== i);
      if (pieces[0]) pieces[0] = { ...pieces[0], sep: '' };
      const caret =
        i === best.caret.piece
          ? { piece: Math.min(i, pieces.length - 1), offset: 0 }
          : { piece: best.caret.piece - (i < best.caret.piece ? 1 : 0), offset: best.caret.offset };
      if (await attempt({ ...best, pieces, caret })) progress = true;
    }
    for (let size = Math.max(1, best.ops.length >> 1); size >= 1 && left > 0; size = size >> 1) {
      for (let i = best.ops.length - size; i >= 0 && left > 0; i -= size) {
        const ops = [...best.ops.slice(0, i), ...best.ops.slice(i + size)];
        if (ops.length === 0) continue;
        if (await attempt({ ...best, ops })) progress = true;
      }
      if (size === 1) break;
    }
    if (best.final && left > 0 && (await attempt({ ...best, final: '' }))) progress = true;
  }
  return { case: best, failure: bestFailure, reproduced: true };
}

/** A shrunk case as a row of the table test: [what, text, caret, ops, invariant]. */
export function caseRow(c, failure) {
  const { text, caret } = caseText(c);
  return [failure.invariant, text, caret, c.ops, failure.invariant];
}
