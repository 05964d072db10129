// Counts long texts away from the page, so the count in the corner never
// holds up typing. Answers each {id, text} with {id, counts}; the counter
// remembers the paragraphs of the versions before, so a new version of the
// same text costs little.
import { TextCounter } from "./count.js";

let counter = new TextCounter();

self.onmessage = (e) => {
  const { id, text } = e.data ?? {};
  let counts = null;
  try {
    counts = counter.count(text);
  } catch (err) {
    console.error(err);
    counter = new TextCounter();
  }
  self.postMessage({ id, counts });
};
