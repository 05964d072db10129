// The outline view of the left panel: the headings of the text, the current
// one highlighted as the writer moves, a click to go there and a drag to move
// a whole section.

import { EditorView } from "@codemirror/view";
import { headingsInBody, moveSection } from "../editor/outline.js";
import { uiText } from "../shared/i18n.js";
import { shownText } from "../shared/shownText.js";

export const SECTION_DRAG_TYPE = "application/x-kx-sektion";
export const OUTLINE_DEBOUNCE_MS = 200;
const TOP_MARGIN = 80;

/** The heading the writer is at: the last one starting at or before `pos`, or null. */
export function currentHeading(items, pos) {
  let found = null;
  for (const h of items) {
    if (h.from > pos) break;
    found = h;
  }
  return found;
}

/** The drop side on a row: "before" above its vertical middle, else "after". */
export function dropSide(rect, clientY) {
  return clientY < rect.top + rect.height / 2 ? "before" : "after";
}

export class OutlineView {
  /** `hooks`: visible () => bool, done () => focus back to the editor. */
  constructor(view, hooks = {}) {
    this.view = view;
    this.hooks = hooks;
    this.doc = view.dom.ownerDocument;
    this.el = this.doc.createElement("div");
    this.el.className = "outline";
    this.items = [];
    this.rows = [];
    this.timer = null;
    this.stale = true;
    this.frame = false;
    this.dragFrom = null;
    this.el.addEventListener("keydown", (e) => this.onKey(e));
    view.scrollDOM.addEventListener(
      "scroll",
      () => {
        if (this.frame) return;
        this.frame = true;
        const win = this.doc.defaultView;
        (win?.requestAnimationFrame ?? ((f) => setTimeout(f, 16)))(() => {
          this.frame = false;
          if (this.isVisible() && !this.stale) this.highlight();
        });
      },
      { passive: true },
    );
  }

  isVisible() {
    return typeof this.hooks.visible === "function" ? !!this.hooks.visible() : false;
  }

  docChanged() {
    this.stale = true;
    if (!this.isVisible()) return;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.isVisible()) this.render();
    }, OUTLINE_DEBOUNCE_MS);
  }

  selectionChanged() {
    if (this.isVisible() && !this.stale) this.highlight();
  }

  show() {
    if (this.stale) this.render();
    else this.highlight();
  }

  /** Shows the view and puts the focus on the current heading's row. */
  focusCurrent() {
    this.show();
    const row = this.el.querySelector(".outline-row.active") ?? this.rows[0];
    if (row) row.focus();
    else this.el.focus?.();
  }

  render() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.stale = false;
    const focused = this.rows.indexOf(this.doc.activeElement);
    this.items = headingsInBody(this.view.state.doc.toString());
    this.rows = [];
    if (this.items.length === 0) {
      const p = this.doc.createElement("p");
      p.textContent = uiText(
        "Teksten har ingen overskrifter endnu. Skriv # og et mellemrum først på en linje for at lave en.",
        "The text has no headings yet. Type # and a space at the start of a line to make one.",
      );
      this.el.replaceChildren(p);
      return;
    }
    for (const item of this.items) this.rows.push(this.row(item));
    this.el.replaceChildren(...this.rows);
    if (focused >= 0) this.rows[Math.min(focused, this.rows.length - 1)].focus();
    this.highlight();
  }

  row(item) {
    const b = this.doc.createElement("button");
    const level = Math.min(item.level, 3);
    b.type = "button";
    b.className = `outline-row outline-${level}`;
    b.style.paddingLeft = `${16 + 14 * (level - 1)}px`;
    b.textContent = shownText(item.text);
    b.title = uiText("Klik for at gå hertil. Træk for at flytte sektionen", "Click to go here. Drag to move the section");
    b.draggable = true;
    b.dataset.pos = String(item.from);
    b.addEventListener("click", (e) => this.go(item, e.detail === 0));
    b.addEventListener("dragstart", (e) => {
      this.dragFrom = item.from;
      e.dataTransfer?.setData(SECTION_DRAG_TYPE, String(item.from));
      if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
      b.classList.add("dragging");
    });
    b.addEventListener("dragend", () => {
      this.dragFrom = null;
      b.classList.remove("dragging");
      this.clearDropMarks();
    });
    b.addEventListener("dragover", (e) => {
      if (![...(e.dataTransfer?.types ?? [])].includes(SECTION_DRAG_TYPE)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
      const side = dropSide(b.getBoundingClientRect(), e.clientY);
      this.clearDropMarks();
      b.classList.add(side === "before" ? "drop-before" : "drop-after");
    });
    b.addEventListener("dragleave", () => b.classList.remove("drop-before", "drop-after"));
    b.addEventListener("drop", (e) => {
      const raw = e.dataTransfer?.getData(SECTION_DRAG_TYPE) ?? "";
      if (raw === "" && this.dragFrom === null) return;
      e.preventDefault();
      const from = raw === "" ? this.dragFrom : Number(raw);
      this.clearDropMarks();
      this.drop(from, item.from, dropSide(b.getBoundingClientRect(), e.clientY));
    });
    return b;
  }

  clearDropMarks() {
    for (const r of this.rows) r.classList.remove("drop-before", "drop-after");
  }

  /** Moves the section of the heading at `from` before or after the one at `target`. */
  drop(from, target, side) {
    if (!Number.isInteger(from)) return false;
    const move = moveSection(this.view.state.doc.toString(), from, target, side);
    if (!move) return false;
    this.view.dispatch({
      ...move,
      userEvent: "move.section",
      effects: EditorView.scrollIntoView(move.selection.anchor, { y: "start", yMargin: TOP_MARGIN }),
    });
    this.render();
    return true;
  }

  go(item, fromKeyboard) {
    this.view.dispatch({
      selection: { anchor: item.from },
      effects: EditorView.scrollIntoView(item.from, { y: "start", yMargin: TOP_MARGIN }),
      userEvent: "select",
    });
    if (fromKeyboard && typeof this.hooks.done === "function") this.hooks.done();
  }

  /** The position the writer is at: the caret when its line is in view, else one third down the view. */
  position() {
    const view = this.view;
    const head = view.state.selection.main.head;
    const box = view.scrollDOM.getBoundingClientRect();
    if (!box.height) return head;
    const at = view.coordsAtPos(head);
    if (at && at.bottom >= box.top && at.top <= box.bottom) return head;
    const pos = view.posAtCoords({ x: box.left + box.width / 2, y: box.top + box.height / 3 }, false);
    return pos ?? head;
  }

  highlight() {
    const current = currentHeading(this.items, this.position());
    for (let i = 0; i < this.rows.length; i++) {
      const on = current !== null && this.items[i] === current;
      this.rows[i].classList.toggle("active", on);
      if (on && typeof this.rows[i].scrollIntoView === "function") this.rows[i].scrollIntoView({ block: "nearest" });
    }
  }

  onKey(e) {
    const at = this.rows.indexOf(this.doc.activeElement);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      if (at < 0 || this.rows.length === 0) return;
      e.preventDefault();
      const next = Math.max(0, Math.min(this.rows.length - 1, at + (e.key === "ArrowDown" ? 1 : -1)));
      this.rows[next].focus();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (typeof this.hooks.done === "function") this.hooks.done();
    }
  }
}
