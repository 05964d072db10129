// Counts long texts away from the page, so the count in the corner never
// holds up typing. Answers each {id, text} (a text counted once) or {id,
// text, hold} and {id, change: {from, to, insert}} (the editor's text, then
// its changes) with {id, counts}; the editor's text has a counter of its
// own, which is given each change and so reads only the paragraphs it touches.
import { TextCounter } from "./count.js";

let counter = new TextCounter();
let once = new TextCounter();
let held = "";

self.onmessage = (e) => {
  const { id, text, hold, change } = e.data ?? {};
  let counts = null;
  try {
    if (change) {
      held = held.slice(0, change.from) + change.insert + held.slice(change.to);
      counts = counter.count(held, change);
    } else if (hold) {
      held = text;
      counts = counter.count(held);
    } else {
      counts = once.count(text);
    }
  } catch (err) {
    console.error(err);
    counter = new TextCounter();
    once = new TextCounter();
  }
  self.postMessage({ id, counts });
};
