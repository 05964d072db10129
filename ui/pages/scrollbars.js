// Scroll bars show only while something scrolls, and on the editor when the
// pointer comes near its right edge; the style sheet reads the two classes.

export const SCROLL_SHOW_MS = 900;
export const NEAR_EDGE_PX = 72;

/** Marks scrolling elements "is-scrolling" and the editor's scroller "scroll-near". */
export function watchScrollbars(doc, editorScroller, timers = { setTimeout, clearTimeout }) {
  // Called unbound: WebKit refuses a window timer called as a method of another object.
  const { setTimeout: later, clearTimeout: cancel } = timers;
  const pending = new Map();
  doc.addEventListener(
    "scroll",
    (e) => {
      const el = e.target === doc ? doc.scrollingElement : e.target;
      if (!el || !el.classList) return;
      el.classList.add("is-scrolling");
      if (pending.has(el)) cancel(pending.get(el));
      pending.set(
        el,
        later(() => {
          pending.delete(el);
          el.classList.remove("is-scrolling");
        }, SCROLL_SHOW_MS),
      );
    },
    { capture: true, passive: true },
  );
  if (!editorScroller) return;
  const near = (e) => {
    const box = editorScroller.getBoundingClientRect();
    const on = e.clientY >= box.top && e.clientY <= box.bottom && e.clientX <= box.right && box.right - e.clientX <= NEAR_EDGE_PX;
    editorScroller.classList.toggle("scroll-near", on);
  };
  doc.addEventListener("mousemove", near, { passive: true });
  doc.addEventListener("mouseleave", () => editorScroller.classList.remove("scroll-near"));
}
