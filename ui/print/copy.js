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

/**
 * The document of the copy: `root` (the print view's root, or a copy of it
 * made from `live`) in `doc` as it stands now.
 */
export function printCopy(doc, root, live = root) {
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
    `<body${attributes(doc.body)}>${root.outerHTML}</body></html>`
  );
}
