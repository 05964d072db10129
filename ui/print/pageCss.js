// The page box: margins for the PDF printer and the page rules of the
// print style, with running heads as margin boxes. Pure functions, so the
// print view can place the same running heads itself where the engine
// draws no margin boxes.

import { MARGINS, PAGE_NUMBER, SLOTS, UDFALD, defaultLayout, slotSequence } from "./layout.js";

// Centimetres without binary noise (3.3 - 2 is 1.2999999999999998).
const cm = (v) => Math.round(v * 10000) / 10000;

/** The margins in centimetres, the sides less `UDFALD`, which the article puts back as its own inset. */
export function pageMargins(base, layout) {
  const m = layout?.margins ?? MARGINS[base === "laeseudgave" ? "laeseudgave" : "manuskript"];
  return { top: cm(m.top), right: cm(m.right - UDFALD), bottom: cm(m.bottom), left: cm(m.left - UDFALD) };
}

/** A text as a CSS string. */
export function cssString(text) {
  return `"${String(text).replace(/[\\"]/g, "\\$&").replace(/\r\n|[\r\n]/g, " ")}"`;
}

function box(slot, seq) {
  const content = seq.length ? seq.map((x) => (x === PAGE_NUMBER ? "counter(page)" : cssString(x))).join(" ") : "none";
  let decls = `content: ${content}; font: 7.5pt "Schibsted Grotesk", sans-serif; color: #8a8f94; font-variant-numeric: tabular-nums;`;
  if (slot.endsWith("-left")) decls += " padding-left: 2cm;";
  else if (slot.endsWith("-right")) decls += " padding-right: 2cm;";
  return `@${slot} { ${decls} }`;
}

const sameSequence = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

/** The page rules for a layout (the base's default layout when none is given). */
export function pageCss(base, meta, options = {}, layout = defaultLayout(base)) {
  const m = pageMargins(base, layout);
  const pages = {};
  const boxes = [];
  for (const slot of SLOTS) {
    pages[slot] = slotSequence(layout.pages?.[slot], meta, options);
    if (pages[slot].length) boxes.push(box(slot, pages[slot]));
  }
  let css = `@page { size: A4; margin: ${m.top}cm ${m.right}cm ${m.bottom}cm ${m.left}cm; ${boxes.join(" ")} }`;
  if (layout.firstDifferent) {
    const first = [];
    for (const slot of SLOTS) {
      const seq = slotSequence(layout.first?.[slot], meta, options);
      if (!sameSequence(seq, pages[slot])) first.push(box(slot, seq));
    }
    if (first.length) css += `\n@page :first { ${first.join(" ")} }`;
  }
  return css;
}
