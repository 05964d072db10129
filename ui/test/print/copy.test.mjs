// The copy the PDF is printed from: the page's styles, its root and body as
// they stand and the print view's root, with nothing the writer wrote able to
// leave its place in the copy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { partCount, printCopy, printCopySteps, printPartsSteps } from "../../print/copy.js";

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

// A laid out view of 12 sheets of 100 px (content 10–90 px down each) with
// the printed places of its elements: two paragraphs a sheet; a list whose
// second item the layout moved to sheet 4 by its padding; a code block
// running on from sheet 7 into 8; a note block at sheet 6's foot and a style
// sheet in the text on sheet 1.
function sheetsView() {
  const doc = page();
  const paper = doc.querySelector(".pv-paper");
  paper.className = "pv-paper pv-paged";
  paper.setAttribute("style", "--pv-sheet: 100px; --pv-pages: 12");
  const places = new Map();
  const block = (html, id, top, bottom) => {
    places.set(id, { top, bottom });
    return html;
  };
  let body = "";
  for (let s = 0; s < 12; s++) {
    const y = s * 100;
    if (s === 3) {
      body += block(`<p id="s3a">tre &lt;a&gt;</p>`, "s3a", y + 10, y + 50);
      body +=
        `<ol id="list" start="3">` +
        block(`<li id="li1">første</li>`, "li1", 350, 390) +
        block(`<li id="li2" style="padding-top: 20px">anden &amp;\u00a0"x"</li>`, "li2", 390, 450) +
        block(`<li id="li3">tredje</li>`, "li3", 450, 490) +
        `</ol>`;
      places.set("list", { top: 350, bottom: 490 });
      continue;
    }
    if (s === 4) continue;
    if (s === 6) {
      body += block(`<p id="s6a">seks</p>`, "s6a", y + 10, y + 50) + block(`<div class="pv-pagenotes" id="n6"><ol><li>note</li></ol></div>`, "n6", y + 70, y + 90);
      continue;
    }
    if (s === 1) body += `<style>.pv-article p { color: #111 }</style>`;
    if (s === 7) {
      body += block(`<p id="s7a">syv</p>`, "s7a", y + 10, y + 50) + block(`<pre id="code">kode\nder løber videre</pre>`, "code", y + 50, 850);
      continue;
    }
    if (s === 8) {
      body += block(`<p id="s8b">otte</p>`, "s8b", 850, 890);
      continue;
    }
    body += block(`<p id="s${s}a">${s} &lt;b&gt; &amp; <em>x</em><!-- c --></p>`, `s${s}a`, y + 10, y + 50);
    body += block(`<p id="s${s}b">${s} b</p>`, `s${s}b`, y + 50, y + 90);
  }
  paper.innerHTML =
    `<div class="pv-sheets">${Array.from({ length: 12 }, (_, i) => `<div class="pv-sheet" style="--i: ${i}"><div class="pv-sheet-foot"><span>Side ${i + 1}</span></div></div>`).join("")}</div>` +
    `<div class="pv-flow"><article class="pv-article">${body}</article></div>`;
  places.set("flow", { top: 10, bottom: 1190 });
  places.set("article", { top: 10, bottom: 1190 });
  const flow = paper.querySelector(".pv-flow");
  const article = paper.querySelector(".pv-article");
  const key = (el) => (el === flow ? "flow" : el === article ? "article" : el.id);
  const geometry = {
    paper,
    flow,
    article,
    sheets: [...paper.querySelectorAll(".pv-sheet")],
    sheetPx: 100,
    box: (el) => places.get(key(el)) ?? null,
    block: (el) => ({ above: parseFloat(el.style.paddingTop) || 0, plain: true }),
  };
  const edits = new Map([[doc.getElementById("li2"), (copy) => (copy.style.paddingTop = "18px")]]);
  return { doc, root: doc.getElementById("print-root"), edits, geometry };
}

// The elements a part prints (not the ones standing in for other parts'; a
// list cut in two is in both).
const printed = (copy) => [...copy.querySelectorAll(".pv-article [id]:not(ol)")].filter((el) => !el.closest("[data-pv-ghost]")).map((el) => el.id);

test("the copy in parts: each part holds the head and only its own sheets, every sheet and element in one part, in order", () => {
  const view = sheetsView();
  const before = view.root.outerHTML;
  const docs = run(printPartsSteps(view.doc, view.root, view.edits, 3, view.geometry)).html;
  assert.equal(view.root.outerHTML, before);
  // Sheet 8 begins inside the code block running on from 7: the part begins at 9.
  assert.equal(docs.length, 3);
  const parts = docs.map((html) => new JSDOM(html).window.document);
  const whole = new JSDOM(run(printCopySteps(view.doc, view.root, view.edits)).html).window.document;
  assert.deepEqual(
    parts.map((p) => [...p.querySelectorAll(".pv-sheet")].map((s) => [s.textContent, s.style.getPropertyValue("--i").trim()])),
    [
      [["Side 1", "0"], ["Side 2", "1"], ["Side 3", "2"], ["Side 4", "3"]],
      [["Side 5", "0"], ["Side 6", "1"], ["Side 7", "2"], ["Side 8", "3"], ["Side 9", "4"]],
      [["Side 10", "0"], ["Side 11", "1"], ["Side 12", "2"]],
    ],
  );
  assert.deepEqual(parts.map((p) => p.querySelector(".pv-paper").style.getPropertyValue("--pv-pages")), ["4", "5", "3"]);
  // The part's first sheet is its first page.
  assert.deepEqual(parts.map((p) => p.querySelector(".pv-flow").style.getPropertyValue("margin-top")), ["10px", "-390px", "-890px"]);
  assert.deepEqual(parts.flatMap(printed), printed(whole));
  assert.deepEqual(parts.map(printed).map((ids) => [ids[0], ids.at(-1)]), [["s0a", "li1"], ["li2", "s8b"], ["s9a", "s11b"]]);
  for (const p of parts) {
    assert.match(p.head.innerHTML, /default-src 'none'/);
    assert.match(p.head.innerHTML, /\[data-pv-ghost\]/);
    assert.deepEqual([...p.querySelectorAll("link")].map((l) => l.getAttribute("href")), ["app://localhost/shared/styles.css"]);
    // The text's style sheet holds in every part.
    assert.equal(p.querySelectorAll(".pv-article style").length, 1);
    // Nothing is escaped otherwise than in the whole.
    for (const el of p.querySelectorAll(".pv-article [id]:not([data-pv-ghost]):not(ol)")) assert.equal(el.innerHTML, whole.getElementById(el.id).innerHTML, el.id);
  }
  // At the cut inside the list: the item before stands in for itself, so the
  // numbers and sibling selectors hold; the room before the list stands for
  // the sheets before, and the moved item keeps its edit but not its margin.
  const second = parts[1];
  const list = second.getElementById("list");
  assert.equal(list.getAttribute("start"), "3");
  assert.equal(list.style.getPropertyValue("margin-top"), "0px");
  const kind = (el) => el.id || (el.hasAttribute("data-pv-ghost") ? "ghost" : `room ${el.style.height}`);
  assert.deepEqual([...list.children].map(kind), ["room 40px", "ghost", "li2", "li3"]);
  assert.equal(second.getElementById("li2").style.paddingTop, "18px");
  assert.equal(list.previousElementSibling.hasAttribute("data-pv-ghost"), true);
  const roomBefore = [...second.querySelector(".pv-article").children].find((el) => el.hasAttribute("data-pv-ghost-room"));
  assert.equal(roomBefore.style.height, "340px");
  // The first part ends with the list's moved item standing in, and room to its sheet's foot.
  const firstList = parts[0].getElementById("list");
  assert.deepEqual([...firstList.children].map(kind), ["li1", "ghost", "room 100px"]);
});

test("the copy in parts is the whole copy when one part is asked for or the view has no sheets", () => {
  const view = sheetsView();
  const whole = run(printCopySteps(view.doc, view.root, view.edits)).html;
  assert.deepEqual(run(printPartsSteps(view.doc, view.root, view.edits, 1, view.geometry)).html, [whole]);
  // jsdom lays nothing out: no sheet has a height.
  assert.deepEqual(run(printPartsSteps(view.doc, view.root, view.edits, 3)).html, [whole]);
  assert.deepEqual([partCount(599, 8), partCount(599, 2), partCount(79, 8), partCount(80, 8), partCount(10, 1)], [4, 1, 1, 2, 1]);
});
