// Counts long texts away from the page, so the count in the corner never
// holds up typing. Answers each {id, text} with {id, counts}.
import { count } from "./count.js";

self.onmessage = (e) => {
  const { id, text } = e.data ?? {};
  let counts = null;
  try {
    counts = count(text);
  } catch (err) {
    console.error(err);
  }
  self.postMessage({ id, counts });
};
