// Counts, away from the page, the line breaks that joining lines would take
// out of a text: seconds of work for a long text. The text comes in parts
// ({part}), so that the page never has to copy a long text in one go; {id,
// end: true} counts what came and answers {id, joined}, the count or null
// when it failed.
import { joinedLineCount } from "./transform.js";

let parts = [];

self.onmessage = (e) => {
  const { id, part, end } = e.data ?? {};
  if (typeof part === "string") {
    parts.push(part);
    return;
  }
  if (!end) return;
  const text = parts.join("");
  parts = [];
  let joined = null;
  try {
    joined = joinedLineCount(text);
  } catch (err) {
    console.error(err);
  }
  self.postMessage({ id, joined });
};
