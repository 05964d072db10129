import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { EditorState } from "@codemirror/state";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import {
  joinWrappedTableRows,
  parseTableLines,
  readCell,
  renderCell,
  splitCells,
  writeTable,
  moveRow,
  moveColumn,
  addColumn,
  removeColumn,
} from "../../editor/tableModel.js";
import { EMPTY_TABLE, findTables, insertBlock, setTableMarkModeReader, tableExtensions, tableField, rebuildTables } from "../../editor/tables.js";

test("a table parses and writes back, bars and line breaks kept", () => {
  const lines = ["| Navn | Note \\| mere | Tal |", "|:---|:-:|--:|", "| a | b<br>c | 3 |", "| kort |"];
  const model = parseTableLines(lines);
  assert.deepEqual(model.header, ["Navn", "Note | mere", "Tal"]);
  assert.deepEqual(model.align, ["left", "center", "right"]);
  assert.deepEqual(model.rows, [["a", "b<br>c", "3"], ["kort", "", ""]]);
  const text = writeTable(model);
  assert.equal(text, "| Navn | Note \\| mere | Tal |\n|---|:-:|--:|\n| a | b<br>c | 3 |\n| kort |  |  |");
  assert.deepEqual(parseTableLines(text.split("\n")), model, "round trip");

  // Already escaped bars stay escaped once; line breaks in a cell become one space.
  const m2 = { header: ["x\\|y", "a\n  b"], align: ["left", "left"], rows: [] };
  assert.equal(writeTable(m2).split("\n")[0], "| x\\|y | a b |");
});

test("cells of a line", () => {
  const cases = [
    ["|a|b|", ["a", "b"]],
    ["  | a | b", ["a", "b"]],
    ["a | b |  ", ["a", "b"]],
    ["| a \\| b | c |", ["a | b", "c"]],
    ["| | x |", ["", "x"]],
  ];
  for (const [line, want] of cases) assert.deepEqual(splitCells(line), want, line);
  assert.equal(parseTableLines(["|", "|---|"]), null, "no header cells is no table");
  assert.equal(parseTableLines(["| a |"]), null, "one line is no table");
});

test("row and column operations", () => {
  const m = parseTableLines(["| a | b | c |", "|---|---|--:|", "| 1 | 2 | 3 |", "| 4 | 5 | 6 |"]);
  assert.deepEqual(moveRow(m, 1, 0).rows, [["4", "5", "6"], ["1", "2", "3"]]);
  const mc = moveColumn(m, 2, 0);
  assert.deepEqual(mc.header, ["c", "a", "b"]);
  assert.deepEqual(mc.align, ["right", "left", "left"]);
  assert.deepEqual(addColumn(m, 1).rows[0], ["1", "", "2", "3"]);
  assert.deepEqual(removeColumn(removeColumn(removeColumn(m, 0), 0), 0).header, ["c"], "the last column stays");
});

test("cell Markdown shown as elements and read back", () => {
  const { window } = new JSDOM("<!doctype html><div id=c></div>");
  const cell = window.document.getElementById("c");
  const cases = [
    "plain text",
    "**fed** og *kursiv*",
    "__fed__ og _kursiv_",
    "***begge***",
    "<u>under</u> og ~~slet~~",
    "`kode` og [et link](https://eksempel.dk)",
    "linje et<br>linje to",
    "snake_case_name bliver stående",
    "{~~12~>13~~} stk.",
    "{++ca. ++}**12** og {~~`a`~>`b`~~}",
    "{~~**fed**~>~~} og `{++ikke et forslag++}`",
  ];
  for (const md of cases) {
    renderCell(window.document, cell, md);
    assert.equal(readCell(cell), md, md);
  }
  // A suggestion shows as one, never as its raw marks or as strikethrough.
  renderCell(window.document, cell, "{~~12~>13~~} og {++14++}");
  assert.equal(cell.textContent, "1213 og 14");
  assert.deepEqual([...cell.querySelectorAll(".kx-rev-old, .kx-rev-new")].map((e) => `${e.className}:${e.textContent}`), ["kx-rev-old:12", "kx-rev-new:13", "kx-rev-new:14"]);
  assert.equal(cell.querySelector("s"), null);
  renderCell(window.document, cell, "a<br/>b<BR />c");
  assert.equal(readCell(cell), "a<br>b<br>c");
  renderCell(window.document, cell, "`k`");
  assert.equal(cell.querySelector("code").className, "kx-code");
  renderCell(window.document, cell, "[x](a.md)");
  assert.equal(cell.querySelector(".kx-link").dataset.href, "a.md");

  // Typing leaves no-break spaces at the edges and a final line break.
  cell.innerHTML = "\u00a0ord\u00a0 <strong>fed</strong><br>";
  assert.equal(readCell(cell), " ord  **fed**");
  cell.innerHTML = "<em> </em>x";
  assert.equal(readCell(cell), " x", "an element with only white space gives its content");
});

test("the paste filter joins rows a word processor wrapped", () => {
  const pasted = [
    "Før tabellen",
    "linje to",
    "| Navn | Beskrivelse |",
    "|---|---|",
    "| Ann | en lang",
    "beskrivelse der",
    "fortsætter |",
    "| Bo | kort |",
    "",
    "Efter",
    "mere",
  ].join("\n");
  assert.equal(
    joinWrappedTableRows(pasted),
    ["Før tabellen", "linje to", "| Navn | Beskrivelse |", "|---|---|", "| Ann | en lang beskrivelse der fortsætter |", "| Bo | kort |", "", "Efter", "mere"].join("\n"),
  );
  assert.equal(joinWrappedTableRows("| a\nb"), "| a\nb", "no delimiter row: unchanged");
  assert.equal(joinWrappedTableRows("x\r\n|a|b|\r\n|:---|---|"), "x\n|a|b|\n|:---|---|");
});

function stateOf(text) {
  const state = EditorState.create({ doc: text, extensions: [markdown({ base: markdownLanguage }), tableField] });
  ensureSyntaxTree(state, state.doc.length, 5000);
  return state.update({ effects: rebuildTables.of(null) }).state;
}

test("tables are found at the top level; inside quotes and lists they stay lines", () => {
  const text = [
    "Tekst",
    "",
    "| a | b |",
    "|---|---|",
    "| 1 | 2 |",
    "",
    "> | q | r |",
    "> |---|---|",
    "> | 1 | 2 |",
    "",
    "- | l | m |",
    "  |---|---|",
  ].join("\n");
  const tables = findTables(stateOf(text));
  assert.equal(tables.length, 1);
  assert.equal(text.slice(tables[0].from, tables[0].to), "| a | b |\n|---|---|\n| 1 | 2 |");
  assert.deepEqual(tables[0].model.rows, [["1", "2"]]);
});

test("grids only in the mark modes that hide marks", () => {
  const text = "| a | b |\n|---|---|\n| 1 | 2 |";
  try {
    for (const [mode, grids] of [["markoer", 1], ["skjul", 1], ["alle", 0], ["raa", 0]]) {
      setTableMarkModeReader(() => mode);
      assert.equal(stateOf(text).field(tableField).decorations.size, grids, mode);
    }
  } finally {
    setTableMarkModeReader(null);
  }
});

// "‸" marks the caret, "⟨…⟩" a selection.
test("the writer's edits never take away the blank line under a table", () => {
  const T = "| a | b |\n|---|---|\n| 1 | 2 |";
  const cases = [
    // what, text before, change, user event, text after (null: refused)
    ["a letter on the blank line, text below", `${T}\n‸\nEfter.`, "x", "input.type", `${T}\n\nx‸\nEfter.`],
    ["a letter on the last, blank line", `${T}\n‸`, "x", "input.type", `${T}\n\nx‸`],
    ["a paste of lines on the blank line", `${T}\n‸\nEfter.`, "p\nq", "input.paste", `${T}\n\np\nq‸\nEfter.`],
    ["Enter on the blank line", `${T}\n‸\nEfter.`, "\n", "input.type", `${T}\n\n‸\nEfter.`],
    ["typing over a selection from the blank line", `${T}\n⟨\nEft⟩er.`, "x", "input.type", `${T}\n\nx‸er.`],
    ["a letter at the edge of the table's last line", `${T}‸\n\nEfter.`, "x", "input.type", `${T}\n\nx‸\n\nEfter.`],
    ["a letter at the edge of the table's first line", `‸${T}`, "x", "input.type", `x‸\n\n${T}`],
    ["Backspace on the blank line", `${T}⟨\n⟩\nEfter.`, "", "delete.backward", null],
    ["Backspace at the start of the text below", `${T}\n⟨\n⟩Efter.`, "", "delete.backward", null],
    ["Delete on the blank line", `${T}\n⟨\n⟩Efter.`, "", "delete.forward", null],
    ["Backspace with a second blank line to spare", `${T}\n\n⟨\n⟩Efter.`, "", "delete.backward", `${T}\n\n‸Efter.`],
    ["a letter in the text below", `${T}\n\nEf‸ter.`, "x", "input.type", `${T}\n\nEfx‸ter.`],
    ["a change from outside is left as it is", `${T}\n‸\nEfter.`, "x", "input.external", `${T}\nx‸\nEfter.`],
    ["a paste at the edge of the table's last line that begins a line", `${T}‸\n\nEfter.`, "\np", "input.paste", `${T}\n\np‸\n\nEfter.`],
    ["Backspace at the start of a line of text right under the rows", `${T}⟨\n⟩Linje.`, "", "delete.backward", null],
    ["Delete at the end of a line right over the table", `Før.⟨\n⟩${T}\n\nEfter.`, "", "delete.forward", null],
    ["Backspace at the start of the table's first line", `Før.⟨\n⟩${T}\n\nEfter.`, "", "delete.backward", null],
    ["Delete at the end of the blank line over the table", `Før.\n⟨\n⟩${T}\n\nEfter.`, "", "delete.forward", `Før.\n‸${T}\n\nEfter.`],
    ["Backspace joining two lines of text away from a table", `Et.⟨\n⟩To.\n\n${T}`, "", "delete.backward", `Et.‸To.\n\n${T}`],
    ["Backspace joining two lines of text, one with a bar", `a | b⟨\n⟩To.\n\n${T}`, "", "delete.backward", `a | b‸To.\n\n${T}`],
    ["a selection from a row shown as lines to the text under it, deleted", `| a | b |\n|---|---|\n| 1 ⟨| 2 |\nLinje⟩ under.`, "", "delete.selection", `| a | b |\n|---|---|\n| 1 ‸ under.`],
    ["Backspace where the grid hides the caret, after the table", `${T.slice(0, -1)}⟨|⟩`, "", "delete.backward", null],
    ["Delete where the grid hides the caret, before the table", `⟨|⟩${T.slice(1)}\n\nEfter.`, "", "delete.forward", null],
  ];
  for (const [what, marked, insert, userEvent, want] of cases) {
    const caret = marked.indexOf("‸");
    const from = caret >= 0 ? caret : marked.indexOf("⟨");
    const to = caret >= 0 ? caret : marked.indexOf("⟩") - 1;
    const doc = marked.replace(/[‸⟨⟩]/g, "");
    // The caret where the key was pressed: after what Backspace takes, before what Delete takes.
    const caretBefore = userEvent === "delete.forward" ? from : to;
    let state = EditorState.create({ doc, selection: { anchor: caretBefore }, extensions: [markdown({ base: markdownLanguage }), tableExtensions()] });
    ensureSyntaxTree(state, state.doc.length, 5000);
    state = state.update({ effects: rebuildTables.of(null) }).state;
    const next = state.update({ changes: { from, to, insert }, selection: { anchor: from + insert.length }, userEvent }).state;
    const shown = (s) => s.doc.sliceString(0, s.selection.main.head) + "‸" + s.doc.sliceString(s.selection.main.head);
    if (want === null) assert.equal(next.doc.toString(), doc, `${what}: refused`);
    else assert.equal(shown(next), want, what);
  }
});

test("a block goes on lines of its own", () => {
  const cases = [
    // text, caret, block, table?, expected text, expected caret
    ["før efter", 4, EMPTY_TABLE, true, `før\n\n${EMPTY_TABLE}\n\nefter`, 5],
    ["", 0, "+++", false, "+++", 3],
    ["abc\n", 4, "+++", false, "abc\n\n+++", 8],
    ["ord\n\n", 5, EMPTY_TABLE, true, `ord\n\n${EMPTY_TABLE}`, 5],
  ];
  for (const [text, caret, block, isTable, want, wantCaret] of cases) {
    const state = EditorState.create({ doc: text });
    const spec = insertBlock(state, caret, block, isTable);
    const next = state.update(spec).state;
    assert.equal(next.doc.toString(), want, JSON.stringify(text));
    assert.equal(next.selection.main.head, wantCaret, `caret for ${JSON.stringify(text)}`);
    assert.equal(spec.userEvent, "input.command");
  }
});

// Typing moves the tables without walking the text; after every edit they
// must be the ones a fresh walk finds.
test("tables followed through random edits equal a fresh walk", () => {
  const prose = "Det var sidst på eftermiddagen, da hun gik ned mod havnen.";
  const text = [
    prose,
    "",
    "| Navn | Tal |",
    "|---|--:|",
    "| a | 1 |",
    "",
    prose,
    prose,
    "",
    "> | i | citat |",
    "> |---|---|",
    "",
    "- punkt",
    "",
    "| x | y |",
    "|---|---|",
    prose,
    "",
    prose,
  ].join("\n");
  let seed = 7;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const pieces = ["a", " ", "ord", "\n", "\n\n", "|", "---", "æ"];
  let state = EditorState.create({ doc: text, extensions: [markdown({ base: markdownLanguage }), tableField] });
  const shape = (tables) => tables.map((t) => ({ from: t.from, to: t.to, index: t.index, lines: t.lines }));
  // A line typed right under a table may join it.
  for (const [insert, skip] of [["\n", 0], ["x", 1]]) {
    const at = state.doc.toString().indexOf("| a | 1 |") + "| a | 1 |".length + skip;
    state = state.update({ changes: { from: at, insert } }).state;
    ensureSyntaxTree(state, state.doc.length, 60_000);
    state = state.update({}).state;
    assert.deepEqual(shape(state.field(tableField).tables), shape(findTables(state)), `under the table: ${JSON.stringify(insert)}`);
  }
  for (let i = 0; i < 400; i++) {
    const from = rand(state.doc.length + 1);
    const to = Math.min(state.doc.length, from + (rand(3) === 0 ? rand(5) : 0));
    const insert = rand(5) === 0 ? "" : pieces[rand(pieces.length)];
    state = state.update({ changes: { from, to, insert } }).state;
    // The parse finished, as it is in a short text.
    if (!ensureSyntaxTree(state, state.doc.length, 60_000)) assert.fail("no tree");
    state = state.update({}).state;
    assert.deepEqual(shape(state.field(tableField).tables), shape(findTables(state)), `after edit ${i}`);
    assert.equal(state.field(tableField).decorations.size, findTables(state).length);
  }
});

// A busy machine: the parse after a key typed in a cell stops before the
// table (the clock runs out at once). The table stays a grid with the typed
// text until the parse reaches it again.
test("a table the parse has not reached again after an edit stays a grid", () => {
  const prose = Array.from({ length: 400 }, (_, i) => `Afsnit ${i} med lidt tekst.\n`).join("\n");
  const text = `${prose}\n| a | b |\n|---|---|\n| 1 | 2 |\n\nSlut.\n`;
  let state = stateOf(text);
  const at = text.indexOf("| 1 |") + 3;
  const realNow = Date.now;
  let clock = realNow();
  Date.now = () => (clock += 50);
  try {
    state = state.update({ changes: { from: at, insert: "x" }, userEvent: "input.type.table" }).state;
  } finally {
    Date.now = realNow;
  }
  assert.ok(syntaxTree(state).length < state.doc.length, "the parse stopped short");
  assert.deepEqual(state.field(tableField).tables.map((t) => t.lines), [["| a | b |", "|---|---|", "| 1x | 2 |"]]);
  assert.equal(state.field(tableField).decorations.size, 1);
  ensureSyntaxTree(state, state.doc.length, 60_000);
  state = state.update({}).state;
  assert.deepEqual(state.field(tableField).tables.map((t) => t.lines), findTables(state).map((t) => t.lines), "the finished parse decides");
});
