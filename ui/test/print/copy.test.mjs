// The copy the PDF is printed from: the page's styles, its root and body as
// they stand and the print view's root, with nothing the writer wrote able to
// leave its place in the copy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { printCopy } from "../../print/copy.js";

function page() {
  const dom = new JSDOM(
    `<!doctype html><html lang="da" class="mørk" style="--skrift: 'Literata'"><head>
     <link rel="stylesheet" href="../shared/styles.css"><link rel="icon" href="x.png">
     <style id="pv-page-rules"></style>
     </head><body class="print-preview print-open"><main id="main"><div id="editor">the editor</div></main>
     <div id="print-root" class="pv-printing"><div class="pv-paper"><div class="pv-sheet" style="--i: 0">Side 1</div>
     <p>&lt;script&gt;alert(1)&lt;/script&gt; "citat" &amp; mere</p></div></div></body></html>`,
    { url: "app://localhost/pages/index.html" },
  );
  const doc = dom.window.document;
  // Set as the view sets its rules: the text may hold anything.
  doc.getElementById("pv-page-rules").textContent = '.pv-sheet-head::after { content: "</style><img src=https://x.test/a>"; }';
  return doc;
}

test("the copy holds the styles, the root's and body's state and the print view only", () => {
  const doc = page();
  const html = printCopy(doc, doc.getElementById("print-root"));
  const copy = new JSDOM(html).window.document;
  assert.equal(copy.compatMode, "CSS1Compat");
  assert.equal(copy.documentElement.getAttribute("lang"), "da");
  assert.equal(copy.documentElement.className, "mørk");
  assert.equal(copy.documentElement.getAttribute("style"), "--skrift: 'Literata'");
  assert.equal(copy.body.className, "print-preview print-open");
  assert.deepEqual([...copy.querySelectorAll("link")].map((l) => l.getAttribute("href")), ["app://localhost/shared/styles.css"]);
  assert.equal(copy.querySelector("#editor"), null);
  assert.equal(copy.querySelector(".pv-sheet").getAttribute("style"), "--i: 0");
  assert.equal(copy.querySelector("#print-root p").textContent, '<script>alert(1)</script> "citat" & mere');
  assert.match(copy.querySelector('meta[http-equiv="Content-Security-Policy"]').content, /default-src 'none'/);
});

test("a style's text that holds an end tag stays inside its style element", () => {
  const doc = page();
  const copy = new JSDOM(printCopy(doc, doc.getElementById("print-root"))).window.document;
  assert.equal(copy.querySelector("img"), null);
  const styles = [...copy.querySelectorAll("style")].map((el) => el.textContent);
  assert.equal(styles.length, 2);
  assert.match(styles[0], /<\\\/style><img/);
  // Its screen lays nothing out: the engine lays the pages out once, as it prints.
  assert.match(styles[1], /@media screen \{ body > \* \{ display: none !important; \} \}/);
});
