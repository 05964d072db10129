// The least the editor needs of a text's sources: the list, citations, and
// the in-text citation.
import { test } from "node:test";
import assert from "node:assert/strict";
import { citationFormatter, findCitations, findSourcesBlock } from "../../editor/references.js";

test("citations in a line", () => {
  const [c] = findCitations("Se [see @doe2020, p. 12; -@roe2019] her", 10);
  assert.deepEqual(c, {
    from: 13,
    to: 45,
    items: [
      { id: "doe2020", prefix: "see", locator: "p. 12", suppressAuthor: false },
      { id: "roe2019", prefix: "", locator: "", suppressAuthor: true },
    ],
  });
  assert.equal(findCitations("[@doe2020:12]")[0].items[0].id, "doe2020:12");
  assert.deepEqual(findCitations("[@doe2020.]")[0].items[0], { id: "doe2020", prefix: "", locator: ".", suppressAuthor: false });
  for (const none of ["[mail me@x.dk]", "[@doe](http://x)", "[@doe][ref]", "`[@doe]`", "<!-- [@doe] -->", "[@doe; nej]"]) {
    assert.deepEqual(findCitations(none), [], none);
  }
});

test("the sources block", () => {
  const text = 'Tekst.\n\n<!-- kx:kilder\n[\n{"id":"a1","type":"book"},\n{"id":"a1"},\n{"id":"-bad"},\n7,\n{"id":"b2"}\n]\n-->\nmere';
  const b = findSourcesBlock(text);
  assert.deepEqual(b.refs, [{ id: "a1", type: "book" }, { id: "b2", type: "book" }]);
  assert.equal(text.slice(b.from, b.to), text.slice(8, text.length - 4), "the block with its line break");
  assert.equal(findSourcesBlock("<!-- kx:kilder\n{}\n-->").broken, true);
  assert.equal(findSourcesBlock("```\n<!-- kx:kilder\n[]\n-->\n```"), null, "not inside code");
  assert.equal(findSourcesBlock("ingen"), null);
});

test("in-text citations", () => {
  const refs = [
    { id: "doe2020a", author: [{ family: "Doe" }], issued: { "date-parts": [[2020]] }, title: "Beta" },
    { id: "doe2020b", author: [{ family: "Doe" }], issued: { "date-parts": [[2020]] }, title: "Alfa" },
    { id: "tre", author: [{ family: "A" }, { family: "B" }, { family: "C" }] },
    { id: "to", author: [{ family: "A" }, { literal: "NGO" }], issued: { literal: "2001" } },
  ];
  const da = citationFormatter(refs, "da");
  const cite = (text) => da.cite(findCitations(text)[0]);
  assert.equal(cite("[@doe2020a]"), "(Doe, 2020b)", "lettered by title");
  assert.equal(cite("[se @doe2020b, s. 3; -@tre]"), "(se Doe, 2020a, s. 3; u.å.)");
  assert.equal(cite("[@tre]"), "(A et al., u.å.)");
  assert.equal(cite("[@to]"), "(A & NGO, 2001)");
  assert.equal(citationFormatter(refs, "en").cite(findCitations("[@tre]")[0]), "(A et al., n.d.)");
  assert.equal(cite("[@doe2020a; @ukendt]"), null);
});
