// Tracked changes and comments inside a Word package: counting them, the
// rejected and accepted copies of the main document, and comment texts.
import { test } from "node:test";
import assert from "node:assert/strict";
import JSZip from "jszip";
import { inspect, resolveChanges, splitChanges } from "../../print/tracked.js";

const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
const doc = (body, root = `<w:document ${W}>`) => `<?xml version="1.0"?>${root}<w:body>${body}</w:body></w:document>`;
const run = (t) => `<w:r><w:t xml:space="preserve">${t}</w:t></w:r>`;
const delRun = (t) => `<w:r><w:delText xml:space="preserve">${t}</w:delText></w:r>`;
const ins = (inner, id = 1) => `<w:ins w:id="${id}" w:author="Bo">${inner}</w:ins>`;
const del = (inner, id = 2) => `<w:del w:id="${id}" w:author="Bo">${inner}</w:del>`;

async function pack(parts) {
  const zip = new JSZip();
  for (const [name, text] of Object.entries(parts)) zip.file(name, text);
  return zip.generateAsync({ type: "uint8array" });
}

// The text runs of a document, in order, to read a copy at a glance.
const texts = (xml) => [...xml.matchAll(/<w:t(?: [^>]*)?>([^<]*)<\/w:t>/g)].map((m) => m[1]).join("");

test("counting changes: only change elements that hold something", async () => {
  const body =
    `<w:p>${run("en ")}${del(delRun("kat"))}${ins(run("hund"))}` +
    `<w:moveFrom w:id="3">${run("flyttet")}</w:moveFrom><w:moveTo w:id="4">${run("hertil")}</w:moveTo>` +
    // Empty and self-closing change marks, a paragraph mark's insertion, and names that merely begin alike.
    `<w:ins w:id="5"></w:ins><w:del w:id="6"/><w:ins w:id="7">  </w:ins>` +
    `<w:pPr><w:rPr><w:ins w:id="8" w:author="Bo"/></w:rPr></w:pPr>` +
    `<w:constructor>${run("c")}</w:constructor><w:tblBorders><w:insideH w:val="single"></w:insideH></w:tblBorders><w:moveFromRangeStart w:id="9"/><w:delInstrText>x</w:delInstrText></w:p>`;
  const info = await inspect(await pack({ "word/document.xml": doc(body) }));
  assert.equal(info.changes, 4);
  assert.equal(info.comments.size, 0);
});

test("comments: author and paragraphs' text runs, entities decoded; missing parts count as empty", async () => {
  const comments =
    `<w:comments ${W}>` +
    `<w:comment w:id="0" w:author="Anna &amp; Bo" w:date="2026-01-01T00:00:00Z"><w:p><w:r><w:t>Hvad </w:t></w:r><w:r><w:t>--&gt; nu</w:t></w:r></w:p>` +
    `<w:p><w:r><w:t xml:space="preserve">  &#x1F600; og &#233;n &constructor;  </w:t></w:r></w:p></w:comment>` +
    `<w:comment w:id="7" w:author=""><w:p></w:p></w:comment>` +
    `<w:comment w:id="9" w:author="Cy"/>` +
    `</w:comments>`;
  const info = await inspect(await pack({ "word/document.xml": doc("<w:p/>"), "word/comments.xml": comments }));
  assert.deepEqual(Object.fromEntries(info.comments), {
    0: { author: "Anna & Bo", text: "Hvad --> nu   😀 og én &constructor;" },
    7: { author: "", text: "" },
    9: { author: "Cy", text: "" },
  });
  const bare = await inspect(await pack({ "[Content_Types].xml": "<Types/>" }));
  assert.deepEqual(bare, { changes: 0, comments: new Map() });
  await assert.rejects(inspect(new TextEncoder().encode("ikke en zip")));
});

test("rejected and accepted copies of the main document", () => {
  const cases = [
    // [body, rejected text, accepted text]
    [`<w:p>${run("en ")}${del(delRun("kat"))}${ins(run("hund"))}${run(" sov")}</w:p>`, "en kat sov", "en hund sov"],
    [`<w:p><w:moveFrom w:id="3">${run("A")}</w:moveFrom>${run("B")}<w:moveTo w:id="4">${run("A")}</w:moveTo></w:p>`, "AB", "BA"],
    // An insertion that a second editor deleted again: in neither copy.
    [`<w:p>${run("x")}${ins(del(delRun("y"), 5))}</w:p>`, "x", "x"],
    // A deletion of inserted text written the other way round.
    [`<w:p>${run("x")}${del(ins(run("y"), 6))}</w:p>`, "x", "x"],
    [`<w:p>${run("a")}<w:ins w:id="7"/>${run("b")}<w:del w:id="8"></w:del></w:p>`, "ab", "ab"],
  ];
  for (const [body, rejected, accepted] of cases) {
    const r = resolveChanges(doc(body), false);
    const a = resolveChanges(doc(body), true);
    assert.equal(texts(r), rejected, `rejected: ${body}`);
    assert.equal(texts(a), accepted, `accepted: ${body}`);
    for (const out of [r, a]) assert.doesNotMatch(out, /<w:(ins|del|moveFrom|moveTo)[\s>/]|delText/);
  }
  // What is not a change stays byte for byte, ">" inside an attribute included.
  const plain = doc(`<w:p><w:pPr><w:pStyle w:val="a>b"/></w:pPr><!-- note -->${run("&amp; så")}</w:p>`);
  assert.equal(resolveChanges(plain, false), plain);
  assert.equal(resolveChanges(plain, true), plain);
});

test("a placeholder follows every comment range in both copies", () => {
  const body =
    `<w:p><w:commentRangeStart w:id="0"/>${run("godt")}<w:commentRangeEnd w:id="0"/>` +
    `<w:r><w:commentReference w:id="0"/></w:r>${run(".")}` +
    `<w:commentRangeEnd w:id="12"></w:commentRangeEnd>${del(`<w:commentRangeEnd w:id="3"/>${delRun("væk")}`)}` +
    `<w:commentRangeEnd w:id="x&quot;y"/></w:p>`;
  assert.equal(texts(resolveChanges(doc(body), true)), "godt⟦KXK0⟧.⟦KXK12⟧");
  assert.equal(texts(resolveChanges(doc(body), false)), "godt⟦KXK0⟧.⟦KXK12⟧⟦KXK3⟧væk");
});

test("another prefix for the word namespace is followed", () => {
  const xml =
    '<x:document xmlns:x="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><x:body><x:p>' +
    '<x:r><x:t>a</x:t></x:r><x:del x:id="1"><x:r><x:delText>b</x:delText></x:r></x:del><x:commentRangeEnd x:id="4"/>' +
    "</x:p></x:body></x:document>";
  assert.equal(
    resolveChanges(xml, false),
    '<x:document xmlns:x="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><x:body><x:p>' +
      '<x:r><x:t>a</x:t></x:r><x:r><x:t>b</x:t></x:r><x:commentRangeEnd x:id="4"/>' +
      '<x:r><x:t xml:space="preserve">⟦KXK4⟧</x:t></x:r></x:p></x:body></x:document>',
  );
});

test("both copies are whole packages with only the main document changed", async () => {
  const bytes = await pack({
    "word/document.xml": doc(`<w:p>${del(delRun("gammel"))}${ins(run("ny"))}</w:p>`),
    "word/styles.xml": "<w:styles/>",
  });
  const { rejected, accepted } = await splitChanges(bytes);
  for (const [copy, want] of [
    [rejected, "gammel"],
    [accepted, "ny"],
  ]) {
    const zip = await JSZip.loadAsync(copy);
    assert.equal(texts(await zip.file("word/document.xml").async("string")), want);
    assert.equal(await zip.file("word/styles.xml").async("string"), "<w:styles/>");
  }
});

test("a package that unpacks to more than the limit is refused before any part is read", async () => {
  const zip = new JSZip();
  zip.file("word/document.xml", doc(run("kort")));
  zip.file("word/media/fyld.bin", "0".repeat(2 * 1024 * 1024));
  const bytes = await zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
  assert.ok(bytes.length < 64 * 1024, "the fixture is small when packed");
  await assert.rejects(inspect(bytes, 1024 * 1024), (err) => err.tooLarge === true);
  assert.equal((await inspect(bytes)).changes, 0);
});

// The zip with every entry's unpacked size in its headers set to `claim`.
function understated(bytes, claim) {
  const out = Uint8Array.from(bytes);
  const view = new DataView(out.buffer);
  for (let i = 0; i + 4 <= out.length; i++) {
    const sig = view.getUint32(i, true);
    if (sig === 0x04034b50) view.setUint32(i + 22, claim, true);
    else if (sig === 0x02014b50) view.setUint32(i + 24, claim, true);
  }
  return out;
}

test("a package whose headers understate its size is refused once unpacking passes the limit", async () => {
  const zip = new JSZip();
  zip.file("word/document.xml", doc(run("kort") + " ".repeat(3 * 1024 * 1024)));
  const honest = await zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
  const bytes = understated(honest, 1000);
  const listed = await JSZip.loadAsync(bytes);
  assert.equal(listed.file("word/document.xml")._data.uncompressedSize, 1000, "the headers claim 1,000 bytes");
  await assert.rejects(inspect(bytes, 1024 * 1024), (err) => err.tooLarge === true);
  // Within the limit the wrong sizes still make it a broken package.
  await assert.rejects(inspect(bytes), (err) => !err.tooLarge);
});
