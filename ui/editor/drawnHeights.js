// The height a block widget had when it was last drawn, kept by a key (a
// table's text, an image's address): the editor's estimate for such a block
// it has not drawn yet, so that the lines around it stay where a click finds
// them. A block whose height changes after it is drawn (a picture that loads)
// is measured again, so that the editor's map of heights stays true.

const LIMIT = 500;

/** A store of drawn heights, the oldest forgotten past a few hundred. */
export function drawnHeights() {
  const heights = new Map();
  return {
    /** The height last drawn for `key`, or undefined. */
    get: (key) => heights.get(key),
    /** Asks `view` to measure `dom` again (its height kept for `key`). */
    measure(view, dom, key) {
      view.requestMeasure({
        key: dom,
        read: () => (dom.isConnected ? dom.getBoundingClientRect().height : 0),
        write: (height) => {
          if (!(height > 0)) return;
          heights.delete(key);
          heights.set(key, height);
          if (heights.size > LIMIT) heights.delete(heights.keys().next().value);
        },
      });
    },
  };
}
