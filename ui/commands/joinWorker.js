// Counts, away from the page, the line breaks that joining lines would take
// out of a text: seconds of work for a long text. Answers each {id, text}
// with {id, joined}, the count or null when it failed.
import { joinedLineCount } from "./transform.js";

self.onmessage = (e) => {
  const { id, text } = e.data ?? {};
  let joined = null;
  try {
    joined = joinedLineCount(text);
  } catch (err) {
    console.error(err);
  }
  self.postMessage({ id, joined });
};
