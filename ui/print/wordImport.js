// A Word file as Markdown: mammoth reads it into HTML, our converter turns
// that into Markdown, and tracked changes and comments come along as
// suggestions and HTML comments.

import mammoth from "mammoth";
import { changesToSuggestions } from "../editor/critic.js";
import { PLACEHOLDER_CLOSE, PLACEHOLDER_OPEN, inspect, splitChanges } from "./tracked.js";
import { htmlToMarkdown } from "./wordHtml.js";

const STYLE_MAP = [
  "p[style-name='Title'] => h1:fresh",
  "p[style-name='Titel'] => h1:fresh",
  "p[style-name='Quote'] => blockquote > p:fresh",
  "p[style-name='Citat'] => blockquote > p:fresh",
  "p[style-name='Intense Quote'] => blockquote > p:fresh",
  "p[style-name='Block Text'] => blockquote > p:fresh",
  "p[style-name='Manchet'] => h4:fresh",
  "u => u",
];

// Images are not carried over: each becomes a marker with its alternative text.
const convertImage = mammoth.images.imgElement(() => Promise.resolve({ src: "" }));

async function convert(bytes) {
  // The browser build reads `arrayBuffer`, the one for Node `buffer`.
  const result = await mammoth.convertToHtml(
    { arrayBuffer: bytes, buffer: bytes },
    { styleMap: STYLE_MAP, convertImage },
  );
  return {
    markdown: htmlToMarkdown(result.value),
    warnings: result.messages.map((m) => String(m.message)),
  };
}

const PLACEHOLDER = new RegExp(`${PLACEHOLDER_OPEN}([^${PLACEHOLDER_CLOSE}\\s]*)${PLACEHOLDER_CLOSE}`, "gu");

// An HTML comment must not end before its own end ("-->", and "--!>", which
// a browser takes as an end too).
const defuse = (text) => text.replace(/--(!?)>/g, "--$1 >");

function placeComments(markdown, comments) {
  return markdown.replace(PLACEHOLDER, (whole, id) => {
    const comment = comments.get(id);
    if (!comment || !comment.text) return "";
    const body = comment.author ? `${comment.author}: ${comment.text}` : comment.text;
    return ` <!-- ${defuse(body)} -->`;
  });
}

/**
 * The Word file's bytes as {markdown, changes, comments, warnings}. `diff`
 * (old, new) answers the edits that turn one text into the other
 * ([{from, to, insert}], positions in the old text).
 */
export async function wordToMarkdown(bytes, diff) {
  const data = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes;
  const info = await inspect(data);
  if (info.changes === 0 && info.comments.size === 0) {
    const plain = await convert(data);
    return { markdown: plain.markdown, changes: 0, comments: 0, warnings: plain.warnings };
  }
  const copies = await splitChanges(data);
  const rejected = await convert(copies.rejected);
  const accepted = await convert(copies.accepted);
  const edits = rejected.markdown === accepted.markdown ? [] : ((await diff(rejected.markdown, accepted.markdown)) ?? []);
  const suggested = changesToSuggestions(rejected.markdown, edits);
  return {
    markdown: placeComments(suggested, info.comments),
    changes: info.changes,
    comments: info.comments.size,
    warnings: rejected.warnings,
  };
}
