// What the print panel asks of a text's citations.
import { test } from "node:test";
import assert from "node:assert/strict";
import { holdsCitations } from "../../print/citations.js";

test("the citation option is offered only for citations of the text's own sources", () => {
  const list = '\n\n<!-- kx:kilder\n[\n{"id":"doe2020","type":"book"}\n]\n-->\n';
  for (const [text, holds] of [
    [`Se [@doe2020].${list}`, true],
    [`Se [s. 2 i @doe2020; -@doe2020].${list}`, true],
    [`Se [@ukendt].${list}`, false],
    [`Se \`[@doe2020]\`.${list}`, false],
    [`Se <!-- [@doe2020] -->.${list}`, false],
    [`Se [@doe2020](https://x.dk).${list}`, false],
    ["Se [@doe2020].", false],
    ["Se [@doe2020].\n\n<!-- kx:kilder\n{}\n-->\n", false],
  ]) {
    assert.equal(holdsCitations(text), holds, text);
  }
});
