// The status tag at the start, the colour tag, and the hashtag line with
// its dimming in the editor.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import {
  findColourTag,
  findStatusTag,
  findTagLine,
  parseHashtagLine,
  removeTagLine,
  setColourTag,
  setStatusTag,
  stripTagLine,
  tagLineDecoration,
  shownTagLine,
  refreshTagLine,
} from "../../editor/textStatus.js";
import { withDom } from "./dom.mjs";

const STATUS = "<!-- kx:status vaerdi=igang -->\n";

test("the status tag counts only at the very start, after an optional byte-order mark", () => {
  const cases = [
    [STATUS + "Tekst", { id: "igang", from: 0, to: STATUS.length }],
    ["\uFEFF" + STATUS + "Tekst", { id: "igang", from: 1, to: STATUS.length + 1 }],
    ["<!-- kx:status vaerdi=færdig -->", { id: "færdig", from: 0, to: 32 }],
    ["\n" + STATUS, null],
    ["<!-- kx:status vaerdi= igang -->\n", null],
    ["<!-- kx:status vaerdi=igang-->\n", null],
    ["Tekst\n" + STATUS, null],
  ];
  for (const [text, want] of cases) assert.deepEqual(findStatusTag(text), want, JSON.stringify(text));
});

test("setting the status is one change: replace, insert at the start or after U+FEFF, or remove", () => {
  const tag = (id) => `<!-- kx:status vaerdi=${id} -->\n`;
  const cases = [
    ["Tekst", "klar", { from: 0, to: 0, insert: tag("klar") }],
    ["\uFEFFTekst", "klar", { from: 1, to: 1, insert: tag("klar") }],
    // Not at the start, so no status: a new tag goes in at 0.
    ["\n" + STATUS + "Tekst", "klar", { from: 0, to: 0, insert: tag("klar") }],
    [STATUS + "Tekst", "klar", { from: 0, to: STATUS.length, insert: tag("klar") }],
    ["\uFEFF" + STATUS + "Tekst", null, { from: 1, to: STATUS.length + 1, insert: "" }],
    ["Tekst", null, null],
    [STATUS + "Tekst", "igang", null],
  ];
  for (const [text, id, want] of cases) assert.deepEqual(setStatusTag(text, id), want, `${JSON.stringify(text)} → ${id}`);
});

test("colour tags: the last valid one counts; a new one is appended after one or two line feeds", () => {
  const text = "Note\n<!-- kx:farve vaerdi=blaa -->\n<!-- kx:farve vaerdi=lilla -->\n<!-- kx:farve vaerdi=rosa-->\n";
  assert.deepEqual(findColourTag(text), { color: "blaa", from: 5, to: 35 });
  assert.deepEqual(findColourTag(text + "<!-- kx:farve vaerdi=graa -->"), { color: "graa", from: text.length, to: text.length + 29 });
  assert.equal(findColourTag("<!-- kx:farve vaerdi=Groen -->\n"), null);
  const line = "<!-- kx:farve vaerdi=groen -->\n";
  const cases = [
    ["", { from: 0, to: 0, insert: line }],
    ["Note", { from: 4, to: 4, insert: "\n\n" + line }],
    ["Note\n", { from: 5, to: 5, insert: "\n" + line }],
    ["Note\n\n", { from: 6, to: 6, insert: line }],
    [text, { from: 5, to: 35, insert: line }],
  ];
  for (const [t, want] of cases) assert.deepEqual(setColourTag(t, "groen"), want, JSON.stringify(t));
});

test("the hashtag line is the last non-blank line, made only of tags, outside code and comments", () => {
  assert.deepEqual(parseHashtagLine("  #roman #kapitel_2 #a/b-c  "), ["roman", "kapitel_2", "a/b-c"]);
  for (const line of ["", "#", "# Overskrift", "#roman tekst", "#-x", "##a"]) assert.equal(parseHashtagLine(line), null, line);
  const cases = [
    ["Tekst\n\n#roman #udkast\n\n", { from: 7, to: 21, tags: ["roman", "udkast"] }],
    ["Tekst\n#æble #2026", { from: 6, to: 17, tags: ["æble", "2026"] }],
    ["Tekst\n#roman\nmere tekst", null],
    ["Tekst\n```\n#roman\n```\n", null],
    ["Tekst\n```\n#roman\n", null],
    ["Tekst\n<!-- #roman -->\n", null],
    // The comment blanks to spaces, so the blanked line still parses, but the
    // line as written does not.
    ["Tekst\n#roman <!-- x -->\n", null],
    ["Tekst\n`#roman`\n", null],
  ];
  for (const [text, want] of cases) assert.deepEqual(findTagLine(text), want, JSON.stringify(text));
  assert.equal(stripTagLine("Tekst\n\n#roman\n"), "Tekst\n\n\n");
  assert.equal(removeTagLine, stripTagLine);
  assert.equal(stripTagLine("Tekst"), "Tekst");
});

test("the tag line is dimmed at start and again 500 ms after the last change", async () => {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const { EditorState } = await import("@codemirror/state");
    mock.timers.enable({ apis: ["setTimeout"] });
    const view = new EditorView({
      state: EditorState.create({ doc: "Tekst\n#roman", extensions: [tagLineDecoration] }),
      parent: window.document.getElementById("editor"),
    });
    const dimmed = () => [...view.contentDOM.querySelectorAll(".cm-line.kx-tagline")].map((l) => l.textContent);
    try {
      assert.deepEqual(dimmed(), ["#roman"]);
      // The decoration follows edits at once but is only found again later.
      view.dispatch({ changes: { from: view.state.doc.length, insert: " og mere" } });
      assert.deepEqual(dimmed(), ["#roman og mere"]);
      mock.timers.tick(499);
      assert.deepEqual(dimmed(), ["#roman og mere"]);
      view.dispatch({ changes: { from: view.state.doc.length, insert: "!" } });
      mock.timers.tick(499);
      assert.deepEqual(dimmed(), ["#roman og mere!"]);
      mock.timers.tick(1);
      assert.deepEqual(dimmed(), []);
      view.dispatch({ changes: { from: view.state.doc.length, insert: "\n\n#ny #tag" } });
      mock.timers.tick(500);
      assert.deepEqual(dimmed(), ["#ny #tag"]);
    } finally {
      view.destroy();
      mock.timers.reset();
    }
  });
});

// While typing, the tag line is found again without reading the whole text
// whenever the edit cannot change it; after every refresh it must be the
// line a fresh scan finds.
test("the tag line followed through random edits equals a fresh scan", async () => {
  const { EditorState } = await import("@codemirror/state");
  const prose = "Det var sidst på eftermiddagen, da hun gik ned mod havnen.";
  const text = [
    prose,
    "<!-- en note -->",
    prose,
    "```",
    "#ikke #tags",
    "```",
    prose,
    "",
    "#roman #udkast",
    "<!-- slut -->",
    "",
  ].join("\n");
  let seed = 11;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const pieces = ["a", " ", "ord", "\n", "#tag ", "#", "-->", "<!--", "```", "`", "x"];
  let state = EditorState.create({ doc: text, extensions: [tagLineDecoration] });
  const expected = (s) => {
    const line = findTagLine(s.doc.toString());
    return line ? s.doc.lineAt(line.from).from : null;
  };
  // A fence opened above the tags, and closed again: the tags are code, then tags again.
  for (const [insert, at] of [["```\n", text.indexOf(prose, 100)], ["```\n", 0]]) {
    state = state.update({ changes: { from: at, insert } }).state;
    state = state.update({ effects: refreshTagLine.of(null) }).state;
    assert.equal(shownTagLine(state), expected(state), `after ${JSON.stringify(insert)} at ${at}`);
  }
  for (let i = 0; i < 600; i++) {
    const from = rand(state.doc.length + 1);
    const to = Math.min(state.doc.length, from + (rand(3) === 0 ? rand(5) : 0));
    const insert = rand(5) === 0 ? "" : pieces[rand(pieces.length)];
    state = state.update({ changes: { from, to, insert } }).state;
    state = state.update({ effects: refreshTagLine.of(null) }).state;
    assert.equal(shownTagLine(state), expected(state), `after edit ${i}: ${JSON.stringify({ from, to, insert })}`);
  }

  // Edits of the last line that do and do not leave it the last line.
  const endings = [
    ["Tekst\n\n#a ord", { from: 9, to: 13, insert: "" }],
    ["Tekst\n\n#a ord", { from: 10, insert: "\n" }],
    ["Tekst\n\n#a ord", { from: 9, to: 10, insert: "\n" }],
    ["Tekst\n\n#a", { from: 7, insert: "    " }],
    ["Tekst\n\n#a #b", { from: 12, insert: "`" }],
    ["Tekst\n\n```\n#a #b", { from: 16, insert: "c" }],
  ];
  for (const [doc, change] of endings) {
    let s = EditorState.create({ doc, extensions: [tagLineDecoration] });
    s = s.update({ changes: change }).state;
    s = s.update({ effects: refreshTagLine.of(null) }).state;
    assert.equal(shownTagLine(s), expected(s), `${JSON.stringify(doc)} ${JSON.stringify(change)}`);
  }

  // Typing at the end of a text that ends in prose or tags, a few keys
  // between pauses: the last line is read again without a scan. Now and then
  // a key that may start code or a comment, or a new line, forces a scan.
  let x = 2463534242;
  const pick = (n) => ((x ^= x << 13), (x ^= x >>> 17), (x ^= x << 5), (x >>> 0) % n);
  const plain = ["a", " ", "ord", "#tag", " #x", "#", "e", "æ"];
  const rare = ["    ", "-", "`", "<", "\n", "\t", "{", "```"];
  for (const ending of [prose, "#roman #udkast", `${prose}\n\n#a\n\n`]) {
    for (let round = 0; round < 20; round++) {
      state = EditorState.create({ doc: `${text}${prose}\n\n${ending}`, extensions: [tagLineDecoration] });
      for (let i = 0; i < 40; i++) {
        const end = state.doc.length;
        const from = Math.max(0, end - pick(12));
        const to = Math.min(end, from + (pick(4) === 0 ? pick(3) : 0));
        const insert = pick(6) === 0 ? "" : pick(15) === 0 ? rare[pick(rare.length)] : plain[pick(plain.length)];
        state = state.update({ changes: { from, to, insert } }).state;
        if (pick(3) === 0) {
          state = state.update({ effects: refreshTagLine.of(null) }).state;
          assert.equal(shownTagLine(state), expected(state), `ending ${JSON.stringify(ending)}, round ${round}, edit ${i}`);
        }
      }
    }
  }
});

test("typing below the last line with text, after a closing comment or code, finds the tag line a fresh scan finds", async () => {
  const { EditorState } = await import("@codemirror/state");
  const prose = "Det var sidst på eftermiddagen, da hun gik ned mod havnen.";
  const expected = (s) => {
    const line = findTagLine(s.doc.toString());
    return line ? s.doc.lineAt(line.from).from : null;
  };
  const tails = [
    "\n<!-- kx:maal type=mindst antal=2000 enhed=ord -->\n",
    "\n\n<!-- en note\nover to linjer -->\n\n",
    "\n```\n#kode #tags\n```\n",
    "\n```\nkode uden slut\n",
    "\n<!-- en note uden slut\n",
    "\n\n#a #b\n<!-- slut -->\n",
    " med `kode\nover linjen` og mere\n",
    " med `kode\nover linjen` og\n\n<!-- `x` -->\n",
    " <!-- en note\nder slutter -->\n",
    "\n    indrykket\n",
  ];
  // A code span ending on the last line of prose pairs otherwise when that
  // line is read on its own: a line written above the comment is the tag line.
  {
    const doc = `${prose} med \`kode\nover linjen\` og\n\n<!-- \`x\` -->\n`;
    let state = EditorState.create({ doc, extensions: [tagLineDecoration] });
    state = state.update({ changes: { from: doc.length, insert: "\n" } }).state;
    state = state.update({ effects: refreshTagLine.of(null) }).state;
    const at = doc.indexOf(" og\n") + 4;
    state = state.update({ changes: { from: at, insert: "#x\n" } }).state;
    state = state.update({ effects: refreshTagLine.of(null) }).state;
    assert.equal(shownTagLine(state), at);
    assert.equal(shownTagLine(state), expected(state));
  }
  const heads = ["", "Først `et par\n\nbackticks` og <!-- en note -->\n\n", "`lone\n\n<!-- åben\n\n"];
  let x = 88172645;
  const pick = (n) => ((x ^= x << 13), (x ^= x >>> 17), (x ^= x << 5), (x >>> 0) % n);
  const keys = ["a", " ", "ord", "\n", "#tag", " #x", "#", "\n\n", "-", ">", "`", "<!--", "-->", "```", "    "];
  for (const head of heads) {
    for (const tail of tails) {
      const doc = `${head}${prose}\n\n${prose}${tail}`;
      for (let round = 0; round < 6; round++) {
        let state = EditorState.create({ doc, extensions: [tagLineDecoration] });
        // The caret somewhere below the last line of prose.
        let at = doc.length - pick(Math.min(tail.length, 12));
        for (let i = 0; i < 30; i++) {
          at = Math.min(at, state.doc.length);
          const insert = pick(4) === 0 ? "" : keys[pick(keys.length)];
          const to = insert === "" ? Math.min(state.doc.length, at + 1 + pick(2)) : at;
          state = state.update({ changes: { from: at, to, insert } }).state;
          at += insert.length;
          if (pick(3) === 0) {
            state = state.update({ effects: refreshTagLine.of(null) }).state;
            assert.equal(shownTagLine(state), expected(state), JSON.stringify({ head, tail, round, i, text: state.doc.toString().slice(-80) }));
          }
        }
      }
    }
  }
});
