// The copy the PDF is printed from: the page's styles, its root and body as
// they stand and the print view's root, with nothing the writer wrote able to
// leave its place in the copy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { printCopy, printCopySteps } from "../../print/copy.js";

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

// The view as the copy is made of it: long containers written child by
// child, short ones cloned, and the edits (room taken out between sheets)
// made in the copy alone.
function laidOut() {
  const many = (n, f) => Array.from({ length: n }, (_, i) => f(i)).join("\n");
  const doc = page();
  const paper = doc.querySelector(".pv-paper");
  paper.innerHTML =
    `<div class="pv-sheets" style="--pv-luft: 20px">${many(12, (i) => `<div class="pv-sheet" style="--i: ${i}"><div class="pv-sheet-head"><span>A &amp; B</span></div></div>`)}</div>` +
    `<div class="pv-flow" style="min-height: 900px"><article class="pv-article">\n${many(20, (i) => `<p id="p${i}">Afsnit ${i} &lt;b&gt; &amp;\u00a0"x" <em>kursiv</em><!-- note --></p>`)}\n` +
    `<p id="split">Før &amp; &lt;x&gt;\u00a0"q"<!-- c --><span class="pv-gap" style="height: 30px"></span>efter</p>\n` +
    `<ol>${many(10, (i) => `<li id="li${i}">punkt ${i}</li>`)}</ol>\n<style>.x::after { content: "<b>&amp;" }</style>\n</article></div>`;
  const edits = new Map();
  const set = (el, prop, value) => edits.set(el, (copy) => (copy.style[prop] = value));
  set(doc.getElementById("p3"), "paddingTop", "12px");
  set(doc.getElementById("p17"), "paddingTop", "40px");
  set(doc.querySelector("#split .pv-gap"), "height", "10px");
  set(doc.getElementById("li7"), "paddingTop", "5px");
  set(doc.querySelector(".pv-flow"), "minHeight", "800px");
  edits.set(doc.querySelector(".pv-sheets"), (copy) => copy.style.setProperty("--pv-luft", "0px"));
  return { doc, root: doc.getElementById("print-root"), edits };
}

// The copy as a whole clone with the edits made in it.
function cloned({ doc, root, edits }) {
  const copy = root.cloneNode(true);
  const all = root.getElementsByTagName("*");
  const copies = copy.getElementsByTagName("*");
  for (let i = 0; i < all.length; i++) edits.get(all[i])?.(copies[i]);
  return printCopy(doc, copy, root);
}

function run(steps) {
  let n = 0;
  for (;;) {
    const step = steps.next();
    if (step.done) return { html: step.value, parts: n };
    n++;
  }
}

test("the copy made a part at a time is the whole clone's, with the edits in the copy and the page untouched", () => {
  const view = laidOut();
  const before = view.root.outerHTML;
  const { html, parts } = run(printCopySteps(view.doc, view.root, view.edits));
  assert.equal(html, cloned(view));
  assert.ok(parts > 20, `written in ${parts} parts`);
  assert.equal(view.root.outerHTML, before);
  const copy = new JSDOM(html).window.document;
  assert.equal(copy.getElementById("p3").style.paddingTop, "12px");
  assert.equal(copy.querySelector("#split .pv-gap").style.height, "10px");
  assert.equal(copy.getElementById("li7").style.paddingTop, "5px");
  assert.equal(copy.querySelector(".pv-sheets").style.getPropertyValue("--pv-luft"), "0px");
  assert.equal(copy.querySelectorAll(".pv-sheet").length, 12);
  assert.equal(copy.getElementById("p4").textContent, 'Afsnit 4 <b> &\u00a0"x" kursiv');
  // Without edits it is the view as it stands.
  assert.equal(run(printCopySteps(view.doc, view.root)).html, printCopy(view.doc, view.root));
});
