import { test } from "node:test";
import assert from "node:assert/strict";
import {
  findStructureBlocks,
  structureMarkerSpans,
  structureModelTag,
  structureParts,
} from "../../editor/structure.js";

const start = (id, extra = {}) =>
  `<!-- kx:del ${JSON.stringify({ version: 1, id, title: "", role: "", note: "", ...extra })} -->`;
const end = (id) => `<!-- kx:slut ${id} -->`;
const tag = (model, extra = {}) => `<!-- kx:struktur ${JSON.stringify({ version: 1, model, ...extra })} -->`;

const ids = (text) => structureParts(text).map((p) => p.id);
const contentOf = (text, p) => text.slice(p.contentFrom, p.contentTo);

test("parts: one open at a time, closed only by their own end marker", () => {
  const rows = [
    { what: "one part", text: `${start("a")}\nHej.\n${end("a")}\n`, ids: ["a"] },
    { what: "two start markers in a row give no part", text: `${start("a")}\n${start("b")}\nx\n${end("b")}\n${end("a")}\n`, ids: [] },
    {
      what: "an end marker with another id leaves the part open",
      text: `${start("a")}\nx\n${end("b")}\ny\n${end("a")}\n`,
      ids: ["a"],
    },
    { what: "a second part with the same id is ignored", text: `${start("a")}\n1\n${end("a")}\n${start("a")}\n2\n${end("a")}\n`, ids: ["a"] },
    { what: "a part never closed is dropped", text: `${start("a")}\nx\n${start("b")}\ny\n`, ids: [] },
    { what: "a stray end marker alone", text: `x\n${end("a")}\n${start("b")}\ny\n${end("b")}\n`, ids: ["b"] },
    { what: "no start marker at all", text: `${end("a")}\n`, ids: [] },
    { what: "an id with a blank", text: `${start("a b")}\nx\n${end("a b")}\n`, ids: [] },
    { what: "an id of 81 characters", text: `${start("a".repeat(81))}\nx\n${end("a".repeat(81))}\n`, ids: [] },
    { what: "an id of 80 characters", text: `${start("a".repeat(80))}\nx\n${end("a".repeat(80))}\n`, ids: ["a".repeat(80)] },
    { what: "version 2", text: `${start("a", { version: 2 })}\nx\n${end("a")}\n`, ids: [] },
    { what: "a title of 241 units", text: `${start("a", { title: "t".repeat(241) })}\n${end("a")}\n`, ids: [] },
    { what: "a note that is not text", text: `${start("a", { note: 3 })}\n${end("a")}\n`, ids: [] },
    { what: "a note of 10,000 units", text: `${start("a", { note: "n".repeat(10000) })}\n${end("a")}\n`, ids: ["a"] },
    { what: "JSON that does not parse", text: `<!-- kx:del {"version":1,"id":"a" -->\nx\n${end("a")}\n`, ids: [] },
    { what: "markers inside fenced code", text: "```\n" + `${start("a")}\nx\n${end("a")}\n` + "```\n", ids: [] },
    { what: "a comment of another kind inside the part", text: `${start("a")}\n<!-- note -->\n${end("a")}\n`, ids: ["a"] },
  ];
  for (const r of rows) assert.deepEqual(ids(r.text), r.ids, r.what);
});

test("a part left open by another id takes everything up to its own end marker", () => {
  const text = `${start("a")}\nx\n${end("b")}\ny\n${end("a")}\nz`;
  const [p] = structureParts(text);
  assert.equal(contentOf(text, p), `x\n${end("b")}\ny\n`);
});

test("part positions in UTF-16 units, right after an emoji", () => {
  const s = start("a", { title: "Åbning", role: "head", note: "Mere sanselig." });
  const text = `😀${s}\nIndhold 🎉\n${end("a")}\nefter`;
  const [p] = structureParts(text);
  assert.deepEqual(p, {
    id: "a",
    title: "Åbning",
    role: "head",
    note: "Mere sanselig.",
    from: 2,
    markerTo: 2 + s.length,
    contentFrom: 3 + s.length,
    contentTo: 3 + s.length + "Indhold 🎉\n".length,
    to: 3 + s.length + "Indhold 🎉\n".length + end("a").length + 1,
  });
  assert.equal(contentOf(text, p), "Indhold 🎉\n");

  // Without a line break after the markers, content starts and the part ends at the comments.
  const tight = `${s}${end("a")}`;
  const [q] = structureParts(tight);
  assert.equal(q.contentFrom, q.markerTo);
  assert.equal(q.contentTo, q.markerTo);
  assert.equal(q.to, tight.length);
});

test("escaped < and > in a marker's JSON", () => {
  const text = `<!-- kx:del {"version":1,"id":"a","title":"\\u003c!-- x --\\u003e","role":"","note":"a \\u003e b"} -->\n${end("a")}\n`;
  const [p] = structureParts(text);
  assert.equal(p.title, "<!-- x -->");
  assert.equal(p.note, "a > b");
  assert.equal(p.markerTo, text.indexOf(" -->\n") + 4);
});

test("model tag: the first valid one", () => {
  const rows = [
    { what: "a catalogue model", text: `${tag("fish")}\nx`, model: "fish" },
    { what: "a free structure", text: tag(""), model: "" },
    { what: "an 81-unit model is ignored", text: tag("m".repeat(81)), model: null },
    { what: "an 80-unit model", text: tag("m".repeat(80)), model: "m".repeat(80) },
    { what: "an invalid tag before a valid one", text: `${tag("news", { version: 2 })}\n${tag("apus")}`, model: "apus" },
    { what: "a later valid tag is ignored", text: `${tag("news")}\n${tag("apus")}`, model: "news" },
    { what: "a model that is not text", text: `<!-- kx:struktur {"version":1,"model":7} -->`, model: null },
    { what: "inside inline code", text: "`" + tag("news") + "`", model: null },
    { what: "no tag", text: "x", model: null },
  ];
  for (const r of rows) assert.equal(structureModelTag(r.text)?.model ?? null, r.model, r.what);
  const text = `😀\n${tag("fish")}\n`;
  assert.deepEqual(structureModelTag(text), { model: "fish", from: 3, to: 3 + tag("fish").length });
});

test("marker spans: the tag and both markers of each part, without the line breaks, sorted", () => {
  const s = start("b");
  const text = `${start("a")}\nx\n${end("a")}\n${tag("news")}\n${s}\n${end("b")}\nstray ${end("c")}\n`;
  const at = (piece, from = 0) => ({ from: text.indexOf(piece, from), to: text.indexOf(piece, from) + piece.length });
  assert.deepEqual(structureMarkerSpans(text), [
    at(start("a")),
    at(end("a")),
    at(tag("news")),
    at(s),
    at(end("b")),
  ]);
  assert.deepEqual(structureMarkerSpans("Ingen struktur."), []);
});

test("findStructureBlocks still covers every structure comment, a stray end marker too", () => {
  const text = `x ${end("c")}\n${start("a")}\n${start("b")}\n`;
  assert.deepEqual(
    findStructureBlocks(text).map((r) => text.slice(r.from, r.to)),
    [end("c"), start("a"), start("b")],
  );
  // The parts reader finds no part here, so hiding must not depend on it.
  assert.deepEqual(structureParts(text), []);
});
