// The copy of the print view that the PDF is printed from, in a web process
// of its own while this page stays free: one whole document holding the
// page's style sheets, its root and body as they stand (classes and the
// screen font's custom properties), and the print view's root with its laid
// out sheets. The copy runs no scripts and may load only the program's own
// styles, faces and images.

const POLICY = "default-src 'none'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' asset: asset://localhost data:";

// The copy is never seen: on its screen nothing is laid out, and the engine
// lays the pages out once, as it prints them.
const UNSEEN = "<style>@media screen { body > * { display: none !important; } }</style>";

const escapeAttr = (value) => String(value).replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");

function attributes(el) {
  return [...el.attributes].map((a) => ` ${a.name}="${escapeAttr(a.value)}"`).join("");
}

// A style sheet's text may hold the writer's words (running heads are CSS
// strings): none of it can end the style element it goes back into.
const styleText = (css) => `<style>${css.replace(/<\/(style)/gi, "<\\/$1")}</style>`;

function sheetText(sheet) {
  try {
    return [...sheet.cssRules].map((rule) => rule.cssText).join("\n");
  } catch {
    return "";
  }
}

function head(doc, live) {
  const styles = [];
  for (const el of doc.querySelectorAll('link[rel~="stylesheet"], style')) {
    if (live.contains(el)) continue;
    if (el.localName === "link") {
      if (el.href && !el.disabled) styles.push(`<link rel="stylesheet" href="${escapeAttr(el.href)}"${el.media ? ` media="${escapeAttr(el.media)}"` : ""}>`);
    } else {
      styles.push(styleText(el.textContent));
    }
  }
  for (const sheet of doc.adoptedStyleSheets ?? []) styles.push(styleText(sheetText(sheet)));
  return (
    `<!doctype html><html${attributes(doc.documentElement)}><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${POLICY}">${styles.join("")}${UNSEEN}</head>` +
    `<body${attributes(doc.body)}>`
  );
}

const TAIL = "</body></html>";

/**
 * The document of the copy: `root` (the print view's root, or a copy of it
 * made from `live`) in `doc` as it stands now.
 */
export function printCopy(doc, root, live = root) {
  return `${head(doc, live)}${root.outerHTML}${TAIL}`;
}

// An edited element with more children than this is written child by
// child; a smaller one is cloned whole.
const FEW = 8;

const escapeText = (text) => text.replace(/&/g, "&amp;").replace(/\u00a0/g, "&nbsp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

function nodeText(node) {
  if (node.nodeType === 3) return escapeText(node.data);
  if (node.nodeType === 8) return `<!--${node.data}-->`;
  return "";
}

// The HTML of `el` with `edits` made to the copy, a part at a time: what
// holds no edit is written as it stands, the elements around an edit are
// written tag by tag, and only a small edited element is cloned.
function* parts(el, edits, holds) {
  const edit = edits.get(el);
  if (!edit && !holds.has(el)) {
    yield el.outerHTML;
    return;
  }
  if (el.namespaceURI !== "http://www.w3.org/1999/xhtml" || (!holds.has(el) && el.childNodes.length <= FEW)) {
    const copy = el.cloneNode(true);
    edit?.(copy);
    if (holds.has(el)) {
      const all = el.getElementsByTagName("*");
      const copies = copy.getElementsByTagName("*");
      for (let i = 0; i < all.length; i++) edits.get(all[i])?.(copies[i]);
    }
    yield copy.outerHTML;
    return;
  }
  const shell = el.cloneNode(false);
  edit?.(shell);
  const close = `</${shell.localName}>`;
  const open = shell.outerHTML;
  yield open.slice(0, open.length - close.length);
  for (const child of el.childNodes) {
    if (child.nodeType === 1) yield* parts(child, edits, holds);
    else yield nodeText(child);
  }
  yield close;
}

/**
 * `printCopy` of the live view `root` a part at a time, so that the page
 * need not be held while the whole view is cloned and written: yields
 * between parts and returns the document. `edits` (element in `root` → a
 * function given its copy) are what differs in the copy; the page itself is
 * left as it stands. Nothing in `root` may change until it has run to its end.
 */
export function* printCopySteps(doc, root, edits = new Map()) {
  const holds = new Set();
  for (const el of edits.keys()) {
    for (let p = el.parentNode; p && p !== root.parentNode && !holds.has(p); p = p.parentNode) holds.add(p);
  }
  const out = [head(doc, root)];
  for (const part of parts(root, edits, holds)) {
    out.push(part);
    yield null;
  }
  out.push(TAIL);
  return out.join("");
}
