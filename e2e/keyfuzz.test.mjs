// The editor under a key-sequence fuzzer (e2e/keyfuzz.mjs), in the real
// page with real X keys, pastes and clicks: a fixed budget of seeds, each a
// text built from the writer's constructs with the caret anywhere and a
// sequence of keys over it, every invariant checked after every step; then
// the families the fuzzer found, each as its shrunk case. The long run is
// `make fuzz-keys` (bench/keyfuzz.sh). The file sets the Danish layout on
// its display (so æ, ø and å are keys of their own) and puts the old one back.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startWithText, waitFor } from './helpers.mjs';
import { Fuzzer, OPEN_FAULTS, caseText, describeOp, fixedCase, generate, shrink } from './keyfuzz.mjs';

// The seeds of `make test`: a minute or two on a loaded machine.
const SEEDS = Array.from({ length: 16 }, (_, i) => i + 1);

const T = '| a | b |\n|---|---|\n| c | d |';
const TWO = 'Første afsnit her.\n\nAndet afsnit kom.';

let program;
let fuzzer;
before(async () => {
  program = await startWithText('Start.md', 'Start\n');
  fuzzer = new Fuzzer(program);
  await fuzzer.setup();
});
after(async () => {
  fuzzer?.teardown();
  await program?.stop();
});

// A failure as the report shows it: the seed, the invariant, the shrunk case.
function report(seed, shrunk) {
  const { text, caret } = caseText(shrunk.case);
  return {
    seed,
    invariant: shrunk.failure.invariant,
    reproduced: shrunk.reproduced,
    text: `${text.slice(0, caret)}‸${text.slice(caret)}`,
    ops: shrunk.case.ops.map(describeOp),
    detail: shrunk.failure.detail,
  };
}

// The fuzzer's keys are the writer's: typed letters go in through the
// editor's own input handling (æ, ø and å as keys of the Danish layout),
// arrow keys take the caret into a table's grid, and typing there goes
// through the cell into the table's Markdown.
test("the fuzzer's keys reach the editor's input handling and the table's cells", async () => {
  const text = `Før.\n\n${T}\n\nEfter.\n`;
  await fuzzer.open(fixedCase(text, 3, []));
  let s = await fuzzer.step({ word: 'æøå' }, await fuzzer.snap());
  assert.equal(s.doc, text.replace('Før.', 'Føræøå.'));
  assert.equal(s.focus, 'editor');
  s = await fuzzer.step({ key: 'Down' }, s);
  s = await fuzzer.step({ key: 'Down' }, s);
  assert.deepEqual([s.focus, s.cell?.slice(0, 2)], ['cell', [0, 0]]);
  s = await fuzzer.step({ word: 'Ny' }, s);
  assert.equal(s.doc, text.replace('Før.', 'Føræøå.').replace('| a |', '| Nya |'));
});

test('every invariant holds over a fixed budget of seeds', async () => {
  const failures = [];
  for (const seed of SEEDS) {
    const c = generate(seed);
    const failure = await fuzzer.run(c);
    if (failure) failures.push(report(seed, await shrink(fuzzer, c, failure)));
  }
  assert.deepEqual(failures, [], JSON.stringify(failures, null, 2));
});

// Shift+Tab from the X server is a key WebKitGTK names "Unidentified": the
// shortcut help keeps it inside as it keeps Tab.
test('Shift+Tab as the X server sends it stays inside the shortcut help', async () => {
  const { driver } = program;
  await fuzzer.open(fixedCase('Tekst.\n', 3, []));
  const inside = () => driver.executeScript("return !!document.activeElement?.closest('.keys-sheet')");
  let s = await fuzzer.step({ key: 'F1' }, await fuzzer.snap());
  await waitFor(inside, 'the shortcut help focused');
  for (const key of ['shift+Tab', 'shift+Tab', 'Tab', 'Tab']) {
    s = await fuzzer.step({ key }, s);
    assert.equal(await inside(), true, `${key}: the focus stays in the help`);
  }
  await fuzzer.step({ key: 'Escape' }, s);
  await waitFor(() => driver.executeScript("return !document.querySelector('.keys-sheet')"), 'the help closed');
});

// The families found, each shrunk: what is done, the text with "‸" at the
// caret, the ops, the invariant it broke, and the open fault it waits for
// (null: mended). A row runs once its fault is off the list of open ones,
// with the others still open.
const FOUND = [
  ['a word typed after Ctrl+End in a text that ends with a table', `Tekst.‸\n\n${T}`, [{ key: 'ctrl+End' }, { word: 'Slutord' }], 'a typed word lands at the caret', null],
  ['Enter inside a footnote typed in place', 'Min tekst‸ her.\n', [{ key: 'ctrl+alt+f' }, { key: 'Escape' }, { key: 'ctrl+End' }, { type: 'Noten' }, { key: 'Left' }, { key: 'Left' }, { key: 'Return' }], 'Enter keeps the words and their marks', null],
  ['Down through a table', `Før.‸\n\n| a | b |\n| --- | --- |\n| c | d |\n\nEfter.\n`, Array(6).fill({ key: 'Down' }), 'keys that only move change nothing', null],
  ['Backspace on the empty line under a table that ends the text', `Før.\n\n${T}\n‸`, [{ key: 'BackSpace' }, { word: 'Ord' }], 'a typed word lands at the caret', null],
  ['Escape in a cell, then a word', `Før.‸\n\n${T}\n\nEfter.\n`, [{ key: 'Down' }, { key: 'Down' }, { key: 'Escape' }, { word: 'Ord' }], 'keys that only move change nothing', null],
  ['Enter between the two characters of **', 'Et *‸*fedt** ord.\n', [{ key: 'Return' }], 'Enter keeps the words and their marks', null],
  ['a paste of two paragraphs inside bold', 'Et **fedt ‸ord** her.\n', [{ paste: TWO }], 'a paste keeps the words around it and their marks', null],
  ['a paste of paragraphs into an indented code block', '    lyset vandet mågerne‸\n    gik blæst', [{ paste: 'Linje én\nlinje to\n\nTredje del.' }], 'a paste keeps the words around it and their marks', null],
  ['a click on a line under an image', 'Før.‸\n\n![hav](billede.png)\n\nEfter billedet kommer mere tekst.\n\nOg endnu mere.\n', [{ click: 0.5, below: true }], 'a click puts the caret at the character', null],
  ['a word typed into a text of hidden blocks only', '‸<!-- kx:farve vaerdi=blaa -->', [{ word: 'Nyord' }], 'a typed word lands at the caret', null],
  ['Delete at the start of a text that starts with a table', `‸${T}\n\nEfter.\n`, [{ key: 'Delete' }], 'keys outside a table leave it alone', null],
  ['Ctrl+Alt+F at the start of a text that starts with a table', `‸${T}\n\nEfter.\n`, [{ key: 'ctrl+alt+f' }], 'keys outside a table leave it alone', null],
  ['Left from the end of a text that ends with a table, then Delete', `Før.\n\n${T}‸`, [{ key: 'Left' }, { key: 'Delete' }], 'keys outside a table leave it alone', null],
  ['Tab at the end of a text that ends with a table', `Før.\n\n${T}‸`, [{ key: 'Tab' }], 'keys outside a table leave it alone', null],
  ['Ctrl+Alt+F on the empty last line under a table', `${T}\n‸`, [{ key: 'ctrl+alt+f' }], 'keys outside a table leave it alone', null],
  ['Ctrl+B at the start of a text that starts with a table', `‸${T}\n\nEfter.\n`, [{ key: 'ctrl+b' }, { word: 'Fed' }], 'keys outside a table leave it alone', null],
  ['Ctrl+Alt+N at the end of a text that ends with a table', `Før.\n\n${T}‸\n`, [{ key: 'ctrl+alt+n' }], 'keys outside a table leave it alone', null],
  ['Ctrl+1 at the end of a text that ends with a table', `Før.\n\n${T}‸`, [{ key: 'ctrl+1' }], 'keys outside a table leave it alone', null],
  ['a word typed at the start of a hidden footnote', 'Et ord.\n\n‸[^1]: En note.\n', [{ word: 'Ord' }], 'a typed word lands at the caret', null],
  ['Ctrl+Alt+N at the start of a hidden footnote', 'Et ord.\n\n‸[^1]: En note.\n', [{ key: 'ctrl+alt+n' }], 'keys leave the hidden blocks whole', null],
  ['a word typed at the end of a hidden footnote that ends the text', 'Et ord.\n\n[^1]: En note.‸', [{ word: 'Ord' }], 'a typed word lands at the caret', null],
  ['a paste at the end of a clippings block', 'Et ord.\n\n<!-- kx:parkeret id=p1 dato=2026-03-02\nGemt tekst.\n-->‸\n', [{ paste: TWO }], 'keys leave the hidden blocks whole', null],
  ['a word typed before a status tag that is the whole text', '‸<!-- kx:status vaerdi=udkast -->', [{ word: 'Ord' }], 'a typed word lands at the caret', null],
  ['Ctrl+U after a colour tag that starts the text, then a word', '<!-- kx:farve vaerdi=gul -->‸', [{ key: 'Left' }, { key: 'ctrl+u' }, { word: 'Ord' }], 'a typed word lands at the caret', 'format-key-before-start-tag'],
  ['a word typed at the start of a hidden tag', 'Et ord.\n\n‸<!-- kx:farve vaerdi=blaa -->\n', [{ word: 'Ord' }], 'a typed word lands at the caret', null],
  ['Shift+Enter at the end of a bold stretch', 'Et **fedt‸** ord.\n', [{ key: 'shift+Return' }], 'Enter keeps the words and their marks', null],
  ['Shift+Enter at the end of italic in a list item', '- Et *godt ord‸* her.\n', [{ key: 'shift+Return' }], 'Enter keeps the words and their marks', null],
  ['Shift+Enter inside a <u> tag in a heading', '### <‸u>før søen</u> og.\n', [{ key: 'shift+Return' }], 'Enter keeps the words and their marks', null],
  ['Shift+Tab out of a table under a task list', `- [ ] En opgave\n‸\n${T}\n`, [{ key: 'Down' }, { key: 'shift+Tab' }], 'Tab and Shift+Tab go from cell to cell', null],
  ['Shift+Tab out of a table under another table', `${T}\n‸\n${T}\n`, [{ key: 'Down' }, { key: 'shift+Tab' }], 'Tab and Shift+Tab go from cell to cell', null],
  ['Ctrl+Shift+X on an empty line', 'Et ord.\n\n‸\n\nSidste *linje*.\n', [{ key: 'ctrl+shift+x' }], 'a format key changes the marks of its own line only', null],
  ['Alt+Shift+5 at the start of a line before bold', 'Et ord.\n\n‸**fed** tekst.\n\nSidste *linje*.\n', [{ key: 'alt+shift+5' }], 'a format key changes the marks of its own line only', null],
  ['Ctrl+Shift+X at the start of a text that starts with a table, then a word', `‸${T}\n`, [{ key: 'ctrl+shift+x' }, { word: 'Streg' }], 'a format key changes the marks of its own line only', null],
  ['Ctrl+Alt+X right after a word typed', 'Før.\n\nEt ‸\n\nEfter.\n', [{ word: 'Ordet' }, { key: 'ctrl+alt+x' }], 'a format key or a paste is one undo step', null],
  ['Ctrl+K before the indentation of an indented code block', '‸    kysten træet kysten\n    før mørket', [{ key: 'ctrl+k' }], 'a format key changes the marks of its own line only', null],
  ['a word typed on an indented line under a hidden footnote', 'Et ord[^1].\n\n[^1]: En note.\n‸', [{ key: 'Tab' }, { word: 'Ordet' }], 'a typed word appears whole', null],
  ["Enter in a note's field, then more words", 'Min tekst‸ her.\n', [{ key: 'ctrl+alt+f' }, { word: 'Noten' }, { key: 'Return' }, { word: 'Videre' }], 'the focus stays in the text', null],
];

test('the shrunk cases of the families found hold', async () => {
  for (const [what, shown, ops, , open] of FOUND) {
    if (open && OPEN_FAULTS.some((f) => f.id === open)) continue;
    const caret = shown.indexOf('‸');
    const failure = await fuzzer.run(fixedCase(shown.replace('‸', ''), caret, ops));
    assert.equal(failure, null, `${what}: ${JSON.stringify(failure, null, 2)}`);
  }
});
