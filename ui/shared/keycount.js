// The key presses this page has seen. WebKit hands a page its keys one at a
// time, each after the page has dealt with the last, so a busy page can be
// behind what the writer typed. At the end of the session the backend says
// how many presses it handed this page, and the page saves once it has seen
// them all.

// On a loaded machine a page in a long text may spend seconds on one key.
export const KEY_WAIT_MS = 5000;

// The wait looks for new keys every STEP_MS; a look that comes more than
// HELD_MS late means the page itself was held up.
const STEP_MS = 10;
const HELD_MS = 100;

let seen = 0;

/** Starts counting the page's key presses (once, as early as the page can). */
export function countKeys(win = globalThis.window) {
  if (!win || win.__kxKeysCounted) return;
  win.__kxKeysCounted = true;
  // Tests read how many presses the page has seen, held ones too.
  win.__kxKeysSeen = () => seen;
  win.addEventListener(
    "keydown",
    (e) => {
      if (e.isTrusted !== false) seen += 1;
    },
    true,
  );
}

export function keysSeen() {
  return seen;
}

/**
 * Resolves once the page has seen `expected` key presses and dealt with the
 * last of them, or once `limitMs` of the page's own time passed without a new
 * one: a page slowed by a loaded machine keeps taking its keys in for as long
 * as they keep coming, and time it was held up counts as no silence.
 * `progress(seen)` hears of each new key meanwhile. True when it caught up.
 */
export async function keysCaughtUp(expected, limitMs = KEY_WAIT_MS, now = () => Date.now(), progress = () => {}) {
  const want = Number(expected) || 0;
  let last = seen;
  let end = now() + limitMs;
  while (seen < want && now() < end) {
    const asked = now();
    await new Promise((resolve) => setTimeout(resolve, STEP_MS));
    // Time the page was held up (a loaded machine gave it no turn) is no
    // silence: no key could reach it meanwhile.
    const late = now() - asked - STEP_MS;
    if (late > HELD_MS) end += late;
    if (seen !== last) {
      last = seen;
      end = now() + limitMs;
      progress(seen);
    }
  }
  // A key's text reaches the editor while its own events run; one more turn
  // of the page's loop and it is in.
  await new Promise((resolve) => setTimeout(resolve, 0));
  return seen >= want;
}

/** Tests: forgets the keys seen. */
export function resetKeysForTesting(n = 0) {
  seen = n;
}

/**
 * Takes no typing, pasting or dropping on the page until the returned
 * function is called: a window shown before its editor holds its text would
 * otherwise take keys and drop them when the text comes in. Key presses are
 * still counted.
 */
export function holdInput(win = globalThis.window) {
  let held = true;
  const hold = (e) => {
    if (!held) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  const types = ["keydown", "keypress", "beforeinput", "input", "paste", "drop"];
  for (const type of types) win.addEventListener(type, hold, true);
  return () => {
    held = false;
    for (const type of types) win.removeEventListener(type, hold, true);
  };
}
