// Counts long texts away from the page, so the count in the corner never
// holds up typing. Answers each {id, text} (a text counted once) or {id,
// text, hold} and {id, change: {from, to, insert}} (the editor's text, then
// its changes) with {id, counts}; the counter remembers the paragraphs of the
// versions before, so a new version of the same text costs little.
import { TextCounter } from "./count.js";

let counter = new TextCounter();
let held = "";

self.onmessage = (e) => {
  const { id, text, hold, change } = e.data ?? {};
  let counts = null;
  try {
    if (change) held = held.slice(0, change.from) + change.insert + held.slice(change.to);
    else if (hold) held = text;
    counts = counter.count(change || hold ? held : text);
  } catch (err) {
    console.error(err);
    counter = new TextCounter();
  }
  self.postMessage({ id, counts });
};
