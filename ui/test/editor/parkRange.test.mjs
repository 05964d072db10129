import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorSelection, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { history, undo } from "@codemirror/commands";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import {
  FREE_EVENTS,
  IncrementalScan,
  hiddenBlocks,
  hiddenBlocksField,
  metadataBlocks,
  paragraphAt,
  parkRangeFor,
  parkText,
  protectedRanges,
  touchesMarkers,
  withoutProtected,
} from "../../editor/parkRange.js";
import { isoDate, parkChanges } from "../../editor/parked.js";

const stateOf = (doc, extra = []) =>
  EditorState.create({ doc, extensions: [metadataBlocks, markdown({ base: markdownLanguage }), extra] });

// Every user event the interface gives its edits.
const ALL_EVENTS = [
  "input.type", "input.type.quote", "input.type.table", "input.paste", "input.drop", "input.ai", "input.external",
  "input.command", "input.format", "input.note", "input.link", "input.image", "input.table", "input.toggle",
  "input.indent", "input.notlist", "input.undim", "input.revision", "input.structure", "input.references",
  "input.goal", "input.status", "input.color", "input.park", "input.import", "input.compare", "input.replace", "input.claude",
  "delete.backward", "delete.forward", "delete.selection", "delete.cut", "delete.park", "delete.revision",
  "delete.claude", "delete.cleanup", "delete.command", "delete.note", "select", "select.pointer", "move.section",
  "restore", "undo", "redo",
];
const LET_THROUGH = new Set([
  "input.structure", "input.references", "input.goal", "input.status", "input.color", "input.park", "delete.park",
  "input.import", "input.ai", "input.claude", "delete.claude", "input.note", "input.external", "delete.cleanup", "input.compare",
  "restore", "undo", "redo",
]);

// The writer's typing, which goes into the body rather than into a block.
const TYPED = new Set(["input.type", "input.paste", "input.drop"]);

const STATUS = "<!-- kx:status vaerdi=igang -->\n";
const PARKED = "<!-- kx:parkeret id=p1 dato=2026-01-02\nGammel tekst\n-->\n";
const TEXT = `${STATUS}Første afsnit.\n\nAndet afsnit.\n\n${PARKED}`;

test("hidden blocks: every kind of program comment and footnote definitions", () => {
  const cases = [
    ["status tag at the start", `${STATUS}Tekst`, ["<!-- kx:status vaerdi=igang -->"]],
    ["status tag after a byte-order mark", `\uFEFF${STATUS}Tekst`, ["<!-- kx:status vaerdi=igang -->"]],
    ["status tag not at the start is text", `Tekst\n${STATUS}`, []],
    ["colour tag, the last valid one", "a\n<!-- kx:farve vaerdi=lilla -->\n<!-- kx:farve vaerdi=groen -->\n", ["<!-- kx:farve vaerdi=groen -->"]],
    ["goal tag", "a\n\n<!-- kx:maal type=mindst antal=500 enhed=ord -->\n", ["<!-- kx:maal type=mindst antal=500 enhed=ord -->"]],
    ["audio transcript line", '<!-- kx:lyd {"audio":"a.m4a"} -->\nTekst', ['<!-- kx:lyd {"audio":"a.m4a"} -->']],
    ["structure markers", '<!-- kx:del {"id":"x"} -->\nTekst\n<!-- kx:slut x -->\n', ['<!-- kx:del {"id":"x"} -->', "<!-- kx:slut x -->"]],
    ["sources block", 'a\n\n<!-- kx:kilder\n[\n{"id":"k"}\n]\n-->\n', ['<!-- kx:kilder\n[\n{"id":"k"}\n]\n-->']],
    ["parked block", `a\n\n${PARKED}`, ["<!-- kx:parkeret id=p1 dato=2026-01-02\nGammel tekst\n-->"]],
    ["answer block", 'a\n\n<!-- kx:claude id=c1 type=research dato=2026-01-02\n{"question":"q"}\n-->\n', ['<!-- kx:claude id=c1 type=research dato=2026-01-02\n{"question":"q"}\n-->']],
    ["answer block with broken JSON stays visible", "a\n\n<!-- kx:claude id=c1 type=research dato=2026-01-02\n{nej\n-->\n", []],
    ["footnote definition with content", "Tekst[^1]\n\n[^1]: Kilde\n", ["[^1]: Kilde"]],
    ["empty footnote definition stays visible", "Tekst[^1]\n\n[^1]:\n", []],
    ["a definition with indented lines is one", "T[^1]\n\n[^1]: K linje 1\n    fortsat linje 2\n\n\tmere\nTekst\n", ["[^1]: K linje 1\n    fortsat linje 2\n\n\tmere"]],
    ["an empty first line with indented text after it", "T[^1]\n\n[^1]:\n    Noten\n", ["[^1]:\n    Noten"]],
    ["a line indented less is text again", "T[^1]\n\n[^1]: a\n  b\n", ["[^1]: a"]],
    ["a tag inside a code block is no tag", "```\n<!-- kx:lyd x -->\n```\n", []],
    ["an ordinary comment stays visible", "<!-- husk -->\n", []],
  ];
  for (const [name, text, want] of cases) {
    assert.deepEqual(
      hiddenBlocks(text).map((b) => text.slice(b.from, b.to)),
      want,
      name,
    );
  }
});

test("protected ranges take the line break before a block, after a kx:del marker, and after a block that starts the text", () => {
  const text = `${STATUS}Tekst\n<!-- kx:del {"id":"x"} -->\nDel\n\n[^1]: fod\nslut`;
  const s = stateOf(text);
  const got = [];
  const flat = protectedRanges(s);
  for (let i = 0; i < flat.length; i += 2) got.push(text.slice(flat[i], flat[i + 1]));
  assert.deepEqual(got, [STATUS, '\n<!-- kx:del {"id":"x"} -->\n', "\n[^1]: fod"]);
});

test("the protection filter: typing into a hidden block is refused for every user event but the listed ones", () => {
  const base = stateOf(TEXT);
  const inside = TEXT.indexOf("Gammel") + 2;
  for (const event of ALL_EVENTS) {
    const tr = base.update({ changes: { from: inside, insert: "X" }, userEvent: event });
    const after = tr.newDoc.toString();
    if (LET_THROUGH.has(event)) {
      assert.notEqual(after, TEXT, event);
    } else if ([...TYPED].some((t) => event === t || event.startsWith(`${t}.`))) {
      // Typed into the hidden end of the text, it goes to the end of the body instead.
      assert.equal(after, TEXT.replace(PARKED, `X\n\n${PARKED}`), event);
    } else {
      assert.equal(after, TEXT, event);
    }
  }
  assert.deepEqual([...FREE_EVENTS].sort(), [...LET_THROUGH].sort());
  // Sub-events of a free event are free; an edit without a user event is not filtered.
  assert.notEqual(base.update({ changes: { from: inside, insert: "X" }, userEvent: "undo.selection" }).newDoc.toString(), TEXT);
  assert.notEqual(base.update({ changes: { from: inside, insert: "X" } }).newDoc.toString(), TEXT);
});

test("the protection filter keeps the edit outside the blocks", () => {
  const s = stateOf(TEXT);
  const start = TEXT.indexOf("Første");
  const cases = [
    ["a selection deleted across the status tag leaves the tag", { from: 0, to: start + 7 }, "delete.selection", `${STATUS}afsnit.`],
    ["typing before a tag that starts the text goes in after it", { from: 0, insert: "X" }, "input.type", `${STATUS}XFørste`],
    ["a paste at the start goes in after the tag", { from: 0, insert: "A\n\n" }, "input.paste", `${STATUS}A\n\nFørste`],
    ["typing over everything keeps the blocks and the typing, before the blocks", { from: 0, to: TEXT.length, insert: "Ny" }, "input.type", `${STATUS}Ny\n\n<!-- kx:parkeret`],
    ["a selection from the start replaced", { from: 0, to: TEXT.indexOf(" afsnit"), insert: "Et" }, "input.type", `${STATUS}Et afsnit.`],
    ["backspace at the first visible line does not join it to the tag", { from: start - 1, to: start }, "delete.backward", ""],
    ["typing at the first visible line goes through", { from: start, insert: "X" }, "input.type", "XFørste"],
    ["a paste over the end reaches the parked block but leaves it", { from: TEXT.indexOf("Andet"), to: TEXT.length, insert: "Ny" }, "input.paste", "Ny\n\n<!-- kx:parkeret"],
  ];
  for (const [name, change, event, want] of cases) {
    const got = s.update({ changes: change, userEvent: event }).newDoc.toString();
    if (want === "") assert.equal(got, TEXT, name);
    else assert.ok(got.includes(want), `${name}: ${JSON.stringify(got)}`);
    assert.ok(got.includes(STATUS) && got.includes(PARKED.slice(0, -1)), `${name}: blocks whole`);
  }
});

test("text typed where everything was deleted, after a last tag, or in a text that is only hidden blocks goes into the body, on a line of its own", () => {
  const GOAL = "<!-- kx:maal type=hoejst antal=5 enhed=ord -->";
  const PARKED2 = "<!-- kx:parkeret id=p2 dato=2026-01-02\nTo\n-->\n";
  const cases = [
    // Select all and Delete leaves the goal tag where it was; typing lands before it.
    ["typing after select all and Delete", `Tekst her.\n\n${GOAL}\n`, "all", `Ny\n\n${GOAL}\n`],
    ["typing after a goal tag that ends the text", `Tekst.\n\n${GOAL}`, "end", `Tekst.\n\nNy\n\n${GOAL}`],
    ["typing after a status tag that is the whole text", "<!-- kx:status vaerdi=igang -->", "end", "<!-- kx:status vaerdi=igang -->\nNy"],
    ["typing at the start of a text that is only a status tag", "<!-- kx:status vaerdi=igang -->", "start", "<!-- kx:status vaerdi=igang -->\nNy"],
    ["typing after a footnote definition that ends the text", "Et ord.[^1]\n\n[^1]: Noten.", "end", "Et ord.[^1]\n\nNy\n\n[^1]: Noten."],
    ["typing on the blank line before a footnote definition that ends the text", "Et ord.[^1]\n\n[^1]: Noten.", "Et ord.[^1]\n".length, "Et ord.[^1]\n\nNy\n\n[^1]: Noten."],
    ["typing after a tag followed by its line break", `Tekst.\n\n${GOAL}\n`, "end", `Tekst.\n\nNy\n\n${GOAL}\n`],
    ["typing after a body that ends without a blank line", `Tekst.\n${GOAL}\n`, "end", `Tekst.\n\nNy\n\n${GOAL}\n`],
    ["typing onto the last line of the end's last block", `Tekst.\n\n${PARKED}`, PARKED.length - 1, `Tekst.\n\nNy\n\n${PARKED}`],
    // A text that is only hidden blocks, as a clippings file is: the typing comes first.
    ["typing at the start of a text of clippings", `${PARKED}\n${PARKED2}`, "start", `Ny\n\n${PARKED}\n${PARKED2}`],
    ["typing onto a clipping's closing line", `${PARKED}\n${PARKED2}`, PARKED.length + 1 + PARKED2.length - 1, `Ny\n\n${PARKED}\n${PARKED2}`],
    ["typing at the end of a text of clippings", `${PARKED}\n${PARKED2}`, "end", `Ny\n\n${PARKED}\n${PARKED2}`],
    ["typing after a status tag before the clippings", `${STATUS}${PARKED}`, "start", `${STATUS}Ny\n\n${PARKED}`],
    // A hidden block inside the body: text typed onto its last line gets a line of its own.
    ["typing onto a block's last line inside the body", `Før.\n\n${PARKED}\nEfter.\n`, PARKED.length + 5, `Før.\n\n${PARKED.slice(0, -1)}\nNy\n\nEfter.\n`],
  ];
  for (const [name, text, where, want] of cases) {
    let s = stateOf(text);
    if (where === "all") {
      s = s.update({ changes: { from: 0, to: s.doc.length }, selection: EditorSelection.cursor(0), userEvent: "delete.selection" }).state;
    }
    const at = where === "start" ? 0 : where === "end" ? s.doc.length : where === "all" ? s.selection.main.head : where;
    const tr = s.update({ changes: { from: at, insert: "Ny" }, selection: EditorSelection.cursor(at + 2), userEvent: "input.type" });
    assert.equal(tr.newDoc.toString(), want, name);
    const head = tr.state.selection.main.head;
    assert.equal(tr.newDoc.sliceString(head - 2, head), "Ny", `${name}: the caret after the typing`);
  }
});

test("Enter among the hidden blocks that end a text goes into the body too", () => {
  const GOAL = "<!-- kx:maal type=hoejst antal=5 enhed=ord -->\n";
  const text = `Tekst.\n\n${GOAL}`;
  const shown = (tr) => {
    const d = tr.newDoc.toString();
    const at = tr.state.selection.main.head;
    return d.slice(0, at) + "|" + d.slice(at);
  };
  const s = stateOf(text);
  const at = text.length;
  // Enter: a new line before the blocks, the caret on it.
  assert.equal(shown(s.update({ changes: { from: at, insert: "\n" }, selection: EditorSelection.cursor(at + 1), userEvent: "input" })), `Tekst.\n\n\n|\n${GOAL}`);
  // Enter on the blank line before them: one more blank line, nothing moved.
  assert.equal(shown(s.update({ changes: { from: 7, insert: "\n" }, selection: EditorSelection.cursor(8), userEvent: "input" })), `Tekst.\n\n|\n${GOAL}`);
  // Formatting and other edits are no typing: refused there as before.
  assert.equal(s.update({ changes: { from: text.indexOf("kx:"), insert: "**" }, userEvent: "input.format" }).newDoc.toString(), text);
});

test("a footnote definition typed in stays shown while the caret is in it, and hides whole when it leaves", () => {
  const type = (s, text) => {
    for (const ch of text) {
      const at = s.selection.main.head;
      s = s.update({ changes: { from: at, insert: ch }, selection: EditorSelection.cursor(at + 1), userEvent: "input.type" }).state;
    }
    return s;
  };
  const hidden = (s) => s.field(hiddenBlocksField).blocks.map((b) => s.doc.sliceString(b.from, b.to));
  // The empty definition that Ctrl+Alt+F leaves at the end, the caret on it as Ctrl+End puts it.
  let s = stateOf("Min tekst[^1] her.\n\n[^1]: ");
  s = s.update({ selection: EditorSelection.cursor(s.doc.length), userEvent: "select" }).state;
  s = type(s, "Min note.");
  assert.equal(s.doc.toString(), "Min tekst[^1] her.\n\n[^1]: Min note.");
  assert.deepEqual(hidden(s), [], "shown while typed in");
  assert.deepEqual(protectedRanges(s), []);
  // An indented line typed on goes with it.
  s = type(s, "\n    mere");
  assert.deepEqual(hidden(s), []);
  s = s.update({ selection: EditorSelection.cursor(3), userEvent: "select" }).state;
  assert.deepEqual(hidden(s), ["[^1]: Min note.\n    mere"], "hidden whole when the caret leaves");
  // Coming back to a hidden definition (Ctrl+End) does not open it: typing goes on in the body, before it.
  s = s.update({ selection: EditorSelection.cursor(s.doc.length), userEvent: "select" }).state;
  assert.deepEqual(hidden(s), ["[^1]: Min note.\n    mere"]);
  s = type(s, "Ny");
  assert.equal(s.doc.toString(), "Min tekst[^1] her.\n\nNy\n\n[^1]: Min note.\n    mere");
  assert.deepEqual(hidden(s), ["[^1]: Min note.\n    mere"]);
  // An indented line typed below a hidden definition that ends the text goes
  // into the body, whole, as all typing among the closing hidden blocks does;
  // the definition stays as it was.
  s = stateOf("Min tekst[^1] her.\n\n[^1]: Min note.\n");
  s = s.update({ selection: EditorSelection.cursor(s.doc.length), userEvent: "select" }).state;
  assert.deepEqual(hidden(s), ["[^1]: Min note."]);
  s = type(s, "\tOgså");
  assert.equal(s.doc.toString(), "Min tekst[^1] her.\n\n\tOgså\n\n[^1]: Min note.\n");
  assert.deepEqual(hidden(s), ["[^1]: Min note."]);
});

test("moves, drops, notes and formatting that touch a structure marker are refused whole", () => {
  const text = 'Intro\n\n<!-- kx:del {"id":"x"} -->\nDel et\n<!-- kx:slut x -->\n\nEfter';
  const s = stateOf(text);
  const marker = text.indexOf("kx:slut");
  const cases = [
    ["move.section over a marker", [{ from: 0, to: marker + 3 }, { from: text.length, insert: "x" }], "move.section", false],
    ["drop of a marker", [{ from: text.length, insert: "<!-- kx:slut y -->" }], "input.drop", false],
    ["note inserting a struktur tag", [{ from: 0, insert: "<!-- kx:struktur {} -->" }], "input.note", false],
    ["format over a marker", [{ from: marker - 2, to: marker + 2, insert: "**" }], "input.format", false],
    ["format elsewhere", [{ from: 0, to: 5, insert: "**Intro**" }], "input.format", true],
    ["note elsewhere", [{ from: text.length, insert: " {>>ok<<}" }], "input.note", true],
  ];
  for (const [name, changes, event, passes] of cases) {
    const tr = s.update({ changes, userEvent: event, selection: EditorSelection.cursor(1) });
    assert.equal(tr.newDoc.toString() !== text, passes, name);
  }
});

test("select all and cut, paste, Delete or copy: the blocks stay byte for byte, the text keeps its place before them, no runs of blank lines", () => {
  const CLAUDE = '<!-- kx:claude id=c1 type=research dato=2026-01-02\n{"question":"q"}\n-->\n';
  const GOAL = "<!-- kx:maal type=hoejst antal=5 enhed=ord -->\n";
  const BODY = "# Titel\n\nEt ord.[^1]\n\n- a\n- b";
  const texts = [
    `${STATUS}${BODY}\n\n[^1]: Noten.\n\n${PARKED}\n${CLAUDE}\n${GOAL}`,
    `${BODY}\n\n[^1]: Noten.\n\n${GOAL}`,
    `${STATUS}Før.\n\n[^1]: Noten.\n\nEfter.[^1]\n\n${PARKED}`,
  ];
  for (const text of texts) {
    let s = stateOf(text, history());
    const all = () => s.update({ selection: EditorSelection.range(0, s.doc.length) }).state;
    const copy = s.facet(EditorView.clipboardOutputFilter).reduce((t, f) => f(t, all()), text);
    assert.ok(!/\n\n\n/.test(copy) && !copy.includes("<!-- kx:") && !copy.includes("[^1]:"), JSON.stringify(copy));
    // Cut: the blocks stay, then the paste at the caret gives the text back as it was.
    s = all();
    s = s.update({ changes: { from: 0, to: s.doc.length }, userEvent: "delete.cut" }).state;
    assert.ok(!/\n\n\n\n/.test(s.doc.toString()), `cut leaves no run of blank lines: ${JSON.stringify(s.doc.toString())}`);
    const head = s.selection.main.head;
    s = s.update({ changes: { from: head, insert: copy }, selection: EditorSelection.cursor(head + copy.length), userEvent: "input.paste" }).state;
    if (text !== texts[2]) assert.equal(s.doc.toString(), text, "cut and paste");
    // Select all and paste over it: the same text again.
    s = stateOf(text, history());
    s = all().update({ changes: { from: 0, to: text.length, insert: copy }, userEvent: "input.paste" }).state;
    if (text !== texts[2]) assert.equal(s.doc.toString(), text, "select all and paste");
    for (const block of [STATUS, PARKED, CLAUDE, GOAL, "[^1]: Noten."]) {
      if (text.includes(block)) assert.equal(s.doc.toString().split(block).length, 2, `${block} once`);
    }
    const view = { state: s, dispatch: (tr) => (s = tr.state) };
    undo(view);
    assert.equal(s.doc.toString(), text, "undo");
  }
});

test("copying across protected ranges copies only the text around them", () => {
  const text = `Før.\n\n${PARKED}Efter.`;
  const s = stateOf(text);
  assert.equal(withoutProtected(s, 0, text.length), "Før.\n\nEfter.");
  const copy = s.facet(EditorView.clipboardOutputFilter);
  const sel = s.update({ selection: EditorSelection.range(0, text.length) }).state;
  assert.equal(copy.reduce((t, f) => f(t, sel), text), "Før.\n\nEfter.");
  const plain = s.update({ selection: EditorSelection.range(0, 4) }).state;
  assert.equal(copy.reduce((t, f) => f(t, plain), "Før."), "Før.");
});

test("the hidden blocks follow edits and are rebuilt when a marker line changes", () => {
  let s = stateOf(`Tekst\n\n${PARKED}`);
  s = s.update({ changes: { from: 0, insert: "Mere " }, userEvent: "input.type" }).state;
  const [b] = s.field(hiddenBlocksField).blocks;
  assert.equal(s.doc.sliceString(b.from, b.to), PARKED.slice(0, -1));
  s = s.update({ changes: { from: 0, insert: "<!-- kx:lyd x -->\n" }, userEvent: "input.type" }).state;
  assert.equal(s.field(hiddenBlocksField).blocks.length, 2);
  const touched = s.update({ changes: { from: 0, insert: "a" } });
  assert.equal(touchesMarkers(touched, ["<!--"]), true);
  const far = s.update({ changes: { from: s.doc.line(2).from, insert: "a" } });
  assert.equal(touchesMarkers(far, ["<!--"]), false);
  assert.equal(touchesMarkers(far, [/^Mere/m]), true);
});

test("an incremental scan is carried through unrelated edits and dropped by marker lines and its spans", () => {
  let scans = 0;
  const scan = new IncrementalScan({
    markers: ["{--"],
    scan: (text) => {
      scans++;
      const i = text.indexOf("{--x--}");
      return i < 0 ? [] : [{ from: i, to: i + 7 }];
    },
    map: (spans, changes) => spans.map((r) => ({ from: changes.mapPos(r.from), to: changes.mapPos(r.to) })),
    spans: (spans) => spans,
  });
  let s = EditorState.create({ doc: "ab\n{--x--}" });
  assert.deepEqual(scan.get(s.doc), [{ from: 3, to: 10 }]);
  let tr = s.update({ changes: { from: 0, insert: "zz" } });
  scan.advanceTr(tr);
  s = tr.state;
  assert.deepEqual(scan.get(s.doc), [{ from: 5, to: 12 }]);
  assert.equal(scans, 1);
  tr = s.update({ changes: { from: 6, insert: "q" } });
  scan.advanceTr(tr);
  scan.get(tr.state.doc);
  assert.equal(scans, 2);
});

test("what a park takes", () => {
  const text = `${STATUS}Et afsnit med [et link](https://x.dk) i.\nAnden linje.\n\nNæste afsnit her.\n`;
  const s = stateOf(text);
  const at = (needle) => text.indexOf(needle);
  const cases = [
    ["a caret takes its paragraph", { from: at("afsnit med"), to: at("afsnit med") }, "Et afsnit med [et link](https://x.dk) i.\nAnden linje."],
    ["a caret on a blank line takes nothing", { from: at("\n\nNæste") + 1, to: at("\n\nNæste") + 1 }, null],
    ["a selection widens to whole words", { from: at("fsnit med"), to: at("med") + 1 }, "afsnit med"],
    ["a selection ending inside a link takes the whole link", { from: at("med"), to: at("link") }, "med [et link](https://x.dk)"],
    ["a selection starting inside the hidden tag starts after it", { from: 3, to: at("Et afsnit") + 2 }, "Et"],
  ];
  for (const [name, range, want] of cases) {
    const r = parkRangeFor(s, range);
    assert.equal(r && text.slice(r.from, r.to), want, name);
  }
  assert.equal(paragraphAt(s, at("Næste")).from, at("Næste"));
});

test("parkText leaves out protected ranges and blank pieces", () => {
  const text = `Før her.\n\n${PARKED}\nEfter her.\n`;
  const s = stateOf(text);
  const got = parkText(s, { from: 0, to: text.length });
  assert.equal(got.text, "Før her.\n\nEfter her.");
  assert.equal(got.remove.length, 2);
  assert.equal(parkText(s, { from: text.indexOf("<!--"), to: text.indexOf("-->") }), null);
});

test("parking the first text of a document without a final line break, and its undo", () => {
  const text = "Første afsnit\n\nAndet";
  let s = stateOf(text, history());
  const got = parkText(s, parkRangeFor(s, { from: 3, to: 3 }));
  const changes = parkChanges(text, [got.text], got.remove);
  s = s.update({ changes, userEvent: "delete.park" }).state;
  assert.equal(s.doc.toString(), `Andet\n\n<!-- kx:parkeret id=p1 dato=${isoDate(new Date())}\nFørste afsnit\n-->\n`);
  const view = { state: s, dispatch: (tr) => (s = tr.state) };
  undo(view);
  assert.equal(s.doc.toString(), text);
});
