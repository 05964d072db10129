// The page designer: running-head pieces dragged, or lifted and moved with
// the keyboard, into the six slots around the preview paper and onto the
// title; margins, typeface, a different first page and saved templates in
// the side panel. It keeps no layout of its own: each edit is computed with
// the layout module's operations and handed to the host, which stores it,
// renders again and mounts the designer anew.

import { uiLang, uiText } from "../shared/i18n.js";
import { MARGIN_BOUNDS, SLOTS, addPiece, arrowMove, kindUsed, parseMargin, pieceShown, removePiece, setFirstDifferent } from "./layout.js";

const DRAG_START_PX = 5;
const SCROLL_STEP = 16;
const SCROLL_BOTTOM_PX = 48;
const SCROLL_TOP_PX = 72;
const OWN_TEXT_MAX = 80;
const NAME_MAX = 40;
const CHIP_KINDS = ["author", "date", "title", "pageNumber", "counts"];

function kindLabel(kind) {
  switch (kind) {
    case "author":
      return uiText("Forfatter", "Author");
    case "date":
      return uiText("Dato", "Date");
    case "title":
      return uiText("Titel", "Title");
    case "pageNumber":
      return uiText("Sidetal", "Page number");
    case "counts":
      return uiText("Antal tegn og ord", "Characters and words");
    default:
      return uiText("Egen tekst", "Own text");
  }
}

function placeLabel(place) {
  switch (place) {
    case "top-left":
      return uiText("Øverst til venstre", "Top left");
    case "top-center":
      return uiText("Øverst i midten", "Top centre");
    case "top-right":
      return uiText("Øverst til højre", "Top right");
    case "title":
      return uiText("Titlen", "The title");
    case "bottom-left":
      return uiText("Nederst til venstre", "Bottom left");
    case "bottom-center":
      return uiText("Nederst i midten", "Bottom centre");
    default:
      return uiText("Nederst til højre", "Bottom right");
  }
}

const OFF_TEXT = () => uiText("Slået fra under Indhold", "Turned off under Content");
const MOVE_TEXT = () => uiText("Træk for at flytte. Træk ud for at fjerne.", "Drag to move. Drag out to remove.");
const SIDE_LABELS = () => ({ top: uiText("Top", "Top"), bottom: uiText("Bund", "Bottom"), left: uiText("Venstre", "Left"), right: uiText("Højre", "Right") });
const decimal = (n) => (uiLang() === "en" ? String(n) : String(n).replace(".", ","));

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "key") node.dataset.key = v;
    else if (k === "class") node.className = v;
    else if (k.startsWith("aria-") || k === "role") node.setAttribute(k, v);
    else node[k] = v;
  }
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}

/**
 * host: {layout(), setLayout(layout), options(), selected(), saveAs(name),
 * reset(), deleteSelected(), screenFont(), redraw()}.
 */
export class Designer {
  constructor(host) {
    this.host = host;
    this.view = "first";
    this.carry = null; // {piece, from, target, key}
    this.over = null;
    this.drag = null;
    this.swallowClick = false;
    this.naming = false;
    this.ownText = "";
    this.pendingKey = null;
    this.paper = null;
    this.side = null;
    this.meta = null;
    this.live = el("div", { class: "pv-live", "aria-live": "polite" });
    // A press anywhere but on a slot or the lifted piece puts the piece back.
    document.addEventListener(
      "pointerdown",
      (e) => {
        if (!this.carry) return;
        const t = e.target;
        if (t?.closest?.("[data-slot]") || t?.closest?.(".is-lifted")) return;
        this.#cancel(false);
      },
      true,
    );
  }

  // ---- the page being designed --------------------------------------------------

  get layout() {
    return this.host.layout();
  }

  /** "first" or "pages": the view, or always "pages" without a different first page. */
  get page() {
    return this.layout.firstDifferent ? this.view : "pages";
  }

  get restView() {
    return this.layout.firstDifferent && this.view === "pages";
  }

  get titleAvailable() {
    return this.meta?.startsWithTitle === true && !this.restView;
  }

  #accepts(place, piece) {
    if (place !== "title") return true;
    return piece.kind === "title" && this.titleAvailable;
  }

  // ---- mounting ------------------------------------------------------------------------

  mount(paper, side, meta) {
    const active = document.activeElement;
    const focusKey =
      this.pendingKey ?? (active && (paper.contains(active) || side.contains(active)) ? active.dataset?.key ?? null : null);
    this.pendingKey = null;
    this.#clean(paper);
    this.paper = paper;
    this.side = side;
    this.meta = meta;
    this.carry = null;
    if (!papers.has(paper)) {
      papers.add(paper);
      // A click on a slot while a piece is lifted drops it there.
      paper.addEventListener("click", (e) => {
        // Pieces answer their own clicks.
        if (e.target.closest?.(".pv-piece, .pv-title-chip")) return;
        const slot = e.target.closest?.("[data-slot]");
        if (slot && this.carry && paper.classList.contains("pv-designing")) this.#dropAt(slot.dataset.slot);
      });
    }
    paper.classList.add("pv-design-paper", "pv-designing");
    paper.classList.toggle("pv-view-rest", this.restView);
    this.#drawSlots();
    this.#drawSide();
    if (focusKey) this.#focus(focusKey);
  }

  unmount(paper, side) {
    this.carry = null;
    this.#endDrag();
    this.#clean(paper);
    paper.classList.remove("pv-design-paper", "pv-designing", "pv-view-rest");
    side.replaceChildren();
  }

  #clean(paper) {
    for (const node of paper.querySelectorAll(".pv-design-only")) node.remove();
    for (const head of paper.querySelectorAll(".pv-slot-title")) {
      head.classList.remove("pv-slot-title", "pv-droppable", "pv-target");
      delete head.dataset.slot;
      head.removeAttribute("aria-label");
    }
  }

  #focus(key) {
    const root = [this.paper, this.side];
    for (const r of root) {
      const node = r?.querySelector(`[data-key="${cssKey(key)}"]`);
      if (node) {
        node.focus();
        return;
      }
    }
  }

  // The host draws its own parts of the panel around ours, so it redraws.
  #redraw() {
    if (this.host.redraw) this.host.redraw();
    else if (this.paper && this.side) this.mount(this.paper, this.side, this.meta);
  }

  #announce(text) {
    this.live.textContent = text;
  }

  #apply(layout) {
    this.host.setLayout(layout);
  }

  // ---- slots on the paper -------------------------------------------------------------

  #drawSlots() {
    const layout = this.layout;
    const m = layout.margins;
    const slots = (this.page === "first" ? layout.first : layout.pages) ?? {};
    for (const row of ["top", "bottom"]) {
      const strip = el("div", { class: `pv-slots pv-slots-${row} pv-design-only` });
      Object.assign(strip.style, {
        position: "absolute",
        left: `${m.left}cm`,
        right: `${m.right}cm`,
        height: `${m[row]}cm`,
        alignContent: "center",
        zIndex: "1",
      });
      strip.style[row] = "0";
      for (const col of ["left", "center", "right"]) {
        const name = `${row}-${col}`;
        const pieces = slots[name] ?? [];
        const slot = el("div", { class: `pv-slot pv-slot-${col}`, role: "group", "aria-label": placeLabel(name) });
        slot.dataset.slot = name;
        if (pieces.length === 0) slot.classList.add("is-empty");
        pieces.forEach((piece, index) => slot.append(this.#pieceElement(piece, { view: this.page, target: name, index })));
        strip.append(slot);
      }
      this.paper.append(strip);
    }

    // The title: on the first page of a text that starts with one.
    if (this.meta?.startsWithTitle !== true || this.restView) return;
    const article = this.paper.querySelector(".pv-article") ?? this.paper;
    let head = article.querySelector(".pv-head");
    if (head && layout.title !== false) {
      head.classList.add("pv-slot-title");
      head.dataset.slot = "title";
      head.setAttribute("aria-label", placeLabel("title"));
      const chip = this.#pieceElement({ kind: "title" }, { view: this.page, target: "title", index: 0 });
      chip.classList.add("pv-design-only");
      head.prepend(chip);
    } else {
      head = el("div", { class: "pv-slot-title pv-design-only is-empty", role: "group", "aria-label": placeLabel("title") });
      head.dataset.slot = "title";
      article.prepend(head);
    }
  }

  #preview(piece, place) {
    if (place === "title") return uiText("Titel", "Title");
    const meta = this.meta ?? {};
    switch (piece.kind) {
      case "author":
        return meta.author ?? "";
      case "date":
        return meta.date ?? "";
      case "title":
        return meta.title ?? "";
      case "counts":
        return meta.countLine ?? "";
      case "pageNumber":
        return this.restView ? "2" : "1";
      default:
        return piece.text ?? "";
    }
  }

  #pieceElement(piece, from) {
    const key = `p:${from.target}:${from.index}`;
    const off = !pieceShown(piece, this.host.options());
    const place = from.target;
    const value = this.#preview(piece, place);
    let label = kindLabel(piece.kind);
    if (value && place !== "title") label += `: ${value}`;
    label += `, ${placeLabel(place).toLowerCase()}`;
    if (off) label += `. ${OFF_TEXT()}`;

    if (piece.kind === "text") {
      const input = el("input", {
        class: "pv-text-input",
        key,
        type: "text",
        value: piece.text ?? "",
        placeholder: uiText("Skriv tekst", "Type text"),
        "aria-label": label,
      });
      input.addEventListener("keydown", (e) => {
        e.stopPropagation();
        if (e.key === "Enter") {
          e.preventDefault();
          input.blur();
        }
      });
      input.addEventListener("pointerdown", (e) => e.stopPropagation());
      input.addEventListener("change", () => {
        const layout = JSON.parse(JSON.stringify(this.layout));
        const slots = from.view === "first" ? layout.first : layout.pages;
        if (slots?.[from.target]?.[from.index]) slots[from.target][from.index].text = input.value;
        this.#apply(layout);
      });
      const wrap = el("span", { class: "pv-piece", title: off ? OFF_TEXT() : MOVE_TEXT() }, input);
      if (off) wrap.classList.add("is-off");
      this.#liftable(wrap, () => ({ piece, from, key }), { keyboard: false });
      return wrap;
    }

    const cls = place === "title" ? "pv-title-chip" : "pv-piece";
    const button = el("button", { type: "button", class: cls, key, textContent: value || kindLabel(piece.kind), title: off ? OFF_TEXT() : MOVE_TEXT(), "aria-label": label });
    if (off) button.classList.add("is-off");
    this.#liftable(button, () => ({ piece, from, key }));
    return button;
  }

  // ---- lifting with keys and clicks, dragging with the pointer ---------------------------

  // `make` gives {piece, from, key} or null (after saying why).
  #liftable(node, make, { keyboard = true } = {}) {
    node.addEventListener("click", (e) => {
      if (this.swallowClick) {
        this.swallowClick = false;
        e.preventDefault();
        return;
      }
      const own = make();
      if (!own) return;
      if (this.carry?.key === own.key) {
        this.#dropAt(this.carry.target);
        return;
      }
      // A placed piece clicked while another is lifted stands for its slot.
      if (this.carry && own.from) {
        this.#dropAt(own.from.target);
        return;
      }
      this.#lift(own);
    });
    node.addEventListener("keydown", (e) => {
      if (!keyboard || e.target !== node) return;
      // Enter and Space reach a button as its click.
      const own = this.carry && this.carry.key === node.dataset.key ? this.carry : null;
      if (own) {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          this.#cancel(true);
        } else if (e.key.startsWith("Arrow")) {
          e.preventDefault();
          e.stopPropagation();
          const withTitle = own.piece.kind === "title" && this.titleAvailable;
          own.target = arrowMove(own.target, e.key, withTitle);
          this.#markTargets();
          this.#announce(`${placeLabel(own.target)}.`);
        }
        return;
      }
      if ((e.key === "Delete" || e.key === "Backspace") && !this.carry) {
        const next = make();
        if (next?.from) {
          e.preventDefault();
          this.#remove(next.piece, next.from);
        }
      }
    });
    node.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      const start = { x: e.clientX, y: e.clientY };
      const move = (ev) => {
        if (!this.drag) {
          if (Math.hypot(ev.clientX - start.x, ev.clientY - start.y) < DRAG_START_PX) return;
          const own = make();
          if (!own) {
            stop();
            return;
          }
          this.#startDrag(own);
        }
        this.#dragMove(ev);
      };
      const up = (ev) => {
        stop();
        if (this.drag) this.#dragEnd(ev);
      };
      const stop = () => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        window.removeEventListener("pointercancel", cancel);
      };
      const cancel = () => {
        stop();
        this.#endDrag();
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
      window.addEventListener("pointercancel", cancel);
    });
  }

  #firstTarget(piece, from) {
    if (from) return from.target;
    if (piece.kind === "title" && this.titleAvailable && this.layout.title === false) return "title";
    const slots = (this.page === "first" ? this.layout.first : this.layout.pages) ?? {};
    return SLOTS.find((s) => !(slots[s]?.length > 0)) ?? "top-center";
  }

  #lift({ piece, from, key }) {
    this.carry = { piece, from, key, target: this.#firstTarget(piece, from) };
    this.#markTargets();
    this.#announce(
      `${kindLabel(piece.kind)}: ${uiText(
        "Vælg en plads med piletasterne og tryk Enter. Esc fortryder.",
        "Choose a place with the arrow keys and press Enter. Esc cancels.",
      )} ${placeLabel(this.carry.target)}.`,
    );
  }

  #cancel(say) {
    this.carry = null;
    this.#markTargets();
    if (say) this.#announce(uiText("Brikken blev, hvor den var.", "The piece stayed where it was."));
  }

  // Classes of slots and the lifted element for the current lift or drag.
  #markTargets() {
    const moving = this.drag?.own ?? this.carry;
    const target = this.drag ? this.over : this.carry?.target;
    for (const root of [this.paper, this.side]) {
      for (const node of root?.querySelectorAll(".is-lifted") ?? []) node.classList.remove("is-lifted");
    }
    for (const slot of this.paper?.querySelectorAll("[data-slot]") ?? []) {
      const name = slot.dataset.slot;
      slot.classList.toggle("pv-droppable", Boolean(moving) && this.#accepts(name, moving.piece));
      slot.classList.toggle("pv-target", Boolean(moving) && name === target && this.#accepts(name, moving.piece));
    }
    if (this.carry) {
      for (const root of [this.paper, this.side]) {
        const node = root?.querySelector(`[data-key="${cssKey(this.carry.key)}"]`);
        (node?.closest(".pv-piece") ?? node)?.classList.add("is-lifted");
      }
    }
  }

  #startDrag(own) {
    this.carry = null;
    const ghost = el("div", { class: "pv-ghost", textContent: kindLabel(own.piece.kind) });
    ghost.setAttribute("aria-hidden", "true");
    document.body.append(ghost);
    document.body.classList.add("pv-dragging");
    this.drag = { own, ghost };
    this.over = null;
    this.#markTargets();
  }

  #dragMove(ev) {
    const { ghost, own } = this.drag;
    ghost.style.left = `${ev.clientX + 10}px`;
    ghost.style.top = `${ev.clientY + 12}px`;
    const overlay = document.getElementById("print-root");
    if (overlay) {
      if (ev.clientY > window.innerHeight - SCROLL_BOTTOM_PX) overlay.scrollBy?.(0, SCROLL_STEP);
      else if (ev.clientY < SCROLL_TOP_PX) overlay.scrollBy?.(0, -SCROLL_STEP);
    }
    const under = document.elementFromPoint?.(ev.clientX, ev.clientY)?.closest?.("[data-slot]");
    const name = under && this.paper?.contains(under) ? under.dataset.slot : null;
    const next = name && this.#accepts(name, own.piece) ? name : null;
    if (next !== this.over) {
      this.over = next;
      this.#markTargets();
    }
  }

  #dragEnd() {
    const { own } = this.drag;
    const target = this.over;
    this.#endDrag();
    // The click that follows the release is not a lift.
    this.swallowClick = true;
    setTimeout(() => {
      this.swallowClick = false;
    }, 0);
    if (target) this.#drop(own, target);
    else if (own.from) this.#remove(own.piece, own.from);
  }

  #endDrag() {
    if (!this.drag) return;
    this.drag.ghost.remove();
    document.body.classList.remove("pv-dragging");
    this.drag = null;
    this.over = null;
    this.#markTargets();
  }

  #dropAt(target) {
    const own = this.carry;
    if (!own) return;
    if (!this.#accepts(target, own.piece)) return;
    this.carry = null;
    this.#drop(own, target);
  }

  #drop({ piece, from, key }, target) {
    const before = this.layout;
    const after = addPiece(before, this.page, target, piece, from);
    if (after === before || JSON.stringify(after) === JSON.stringify(before)) {
      this.#markTargets();
      return;
    }
    if (target === "title") this.pendingKey = "p:title:0";
    else if (!from) this.pendingKey = key;
    else {
      const slots = this.page === "first" ? after.first : after.pages;
      this.pendingKey = `p:${target}:${Math.max(0, (slots[target]?.length ?? 1) - 1)}`;
    }
    this.#apply(after);
    this.#announce(`${kindLabel(piece.kind)}: ${placeLabel(target).toLowerCase()}.`);
  }

  #remove(piece, from) {
    this.pendingKey = piece.kind === "text" ? "own-text" : `chip:${piece.kind}`;
    this.#apply(removePiece(this.layout, from));
    this.#announce(uiText(`${kindLabel(piece.kind)} er fjernet.`, `${kindLabel(piece.kind)} removed.`));
  }

  // ---- side panel ------------------------------------------------------------------------------

  #section(title, ...children) {
    return el("section", { class: "pv-section" }, el("h3", { textContent: title }), ...children);
  }

  #choice(label, key, options, current, pick) {
    const group = el("div", { class: "pv-seg", role: "radiogroup", "aria-label": label });
    for (const [value, text] of options) {
      const b = el("button", { type: "button", key: `${key}:${value}`, role: "radio", textContent: text, "aria-checked": String(value === current) });
      b.addEventListener("click", () => pick(value));
      group.append(b);
    }
    return group;
  }

  #drawSide() {
    const layout = this.layout;
    const parts = [];

    if (layout.firstDifferent) {
      parts.push(
        this.#section(
          uiText("Hvilken side", "Which page"),
          this.#choice(uiText("Hvilken side", "Which page"), "view", [["first", uiText("Første side", "First page")], ["pages", uiText("De andre sider", "Other pages")]], this.view, (v) => {
            this.view = v;
            this.pendingKey = `view:${v}`;
            this.#redraw();
          }),
        ),
      );
    }

    const chips = el("div", { class: "pv-chips" });
    for (const kind of CHIP_KINDS) {
      const used = kindUsed(layout, this.page, kind);
      const chip = el("button", { type: "button", class: "pv-chip", key: `chip:${kind}`, textContent: kindLabel(kind) });
      chip.setAttribute("aria-description", used ? uiText("Står på siden", "On the page") : uiText("Ikke på siden", "Not on the page"));
      if (used) chip.classList.add("is-placed");
      this.#liftable(chip, () => ({ piece: { kind }, from: null, key: `chip:${kind}` }));
      chips.append(chip);
    }
    const ownField = el("input", {
      type: "text",
      maxLength: OWN_TEXT_MAX,
      value: this.ownText,
      placeholder: uiText("Skriv teksten her", "Type the text here"),
      "aria-label": uiText("Egen tekst", "Own text"),
    });
    ownField.dataset.key = "own-text-field";
    ownField.addEventListener("input", () => {
      this.ownText = ownField.value;
    });
    const ownButton = el("button", { type: "button", class: "pv-chip", key: "own-text", textContent: uiText("Egen tekst …", "Own text …") });
    this.#liftable(ownButton, () => {
      const text = ownField.value.trim();
      if (!text) {
        this.#announce(uiText("Skriv teksten i feltet først.", "Type the text in the field first."));
        ownField.focus();
        return null;
      }
      return { piece: { kind: "text", text }, from: null, key: "own-text" };
    });
    parts.push(
      this.#section(
        uiText("Brikker", "Pieces"),
        el("p", {
          class: "pv-hint",
          textContent: uiText(
            "Træk en brik til en plads på siden. Træk den ud igen for at fjerne den. Med tastaturet løfter Enter brikken, og piletasterne vælger pladsen.",
            "Drag a piece to a place on the page. Drag it out again to remove it. With the keyboard, Enter lifts the piece and the arrow keys choose the place.",
          ),
        }),
        chips,
        el("div", { class: "pv-own" }, ownButton, ownField),
        this.live,
      ),
    );

    const margins = el("div", { class: "pv-margins" });
    const names = SIDE_LABELS();
    for (const side of ["top", "bottom", "left", "right"]) {
      const [min, max] = MARGIN_BOUNDS[side];
      const input = el("input", { type: "text", key: `m:${side}`, value: decimal(layout.margins[side]), inputMode: "decimal" });
      input.setAttribute("aria-label", `${names[side]} (cm)`);
      const commit = () => {
        const value = parseMargin(input.value, min, max);
        if (value === null) {
          input.setAttribute("aria-invalid", "true");
          this.#announce(uiText(`Skriv et tal mellem ${decimal(min)} og ${decimal(max)} cm.`, `Enter a number between ${min} and ${max} cm.`));
          return;
        }
        input.removeAttribute("aria-invalid");
        if (value === layout.margins[side]) return;
        const next = JSON.parse(JSON.stringify(this.layout));
        next.margins[side] = value;
        this.pendingKey = `m:${side}`;
        this.#apply(next);
      };
      input.addEventListener("change", commit);
      input.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          commit();
        }
      });
      margins.append(el("label", { class: "pv-cm" }, el("span", { textContent: names[side] }), input, el("span", { textContent: "cm" })));
    }
    parts.push(this.#section(uiText("Margener", "Margins"), margins));

    const screen = this.host.screenFont?.() || "Recursive Halvmono";
    parts.push(
      this.#section(
        uiText("Skrift", "Typeface"),
        this.#choice(uiText("Skrift", "Typeface"), "font", [["skaerm", screen], ["newsreader", "Newsreader"], ["grotesk", "Grotesk"]], layout.font, (font) => {
          if (font === this.layout.font) return;
          this.pendingKey = `font:${font}`;
          this.#apply({ ...JSON.parse(JSON.stringify(this.layout)), font });
        }),
      ),
    );

    const first = el("input", { type: "checkbox", key: "first", checked: layout.firstDifferent === true, role: "switch" });
    first.addEventListener("change", () => {
      this.view = "first";
      this.pendingKey = "first";
      this.#apply(setFirstDifferent(this.layout, first.checked));
    });
    parts.push(
      el(
        "label",
        { class: "pv-switch" },
        el(
          "span",
          {},
          el("span", { textContent: uiText("Første side anderledes", "Different first page") }),
          el("br"),
          el("small", { class: "pv-hint", textContent: uiText("For eksempel antal tegn nederst i stedet for sidetal", "For example character count at the bottom instead of a page number") }),
        ),
        first,
      ),
    );

    parts.push(this.#templateRow());
    this.side.replaceChildren(...parts);
  }

  #templateRow() {
    const row = el("div", { class: "pv-row pv-template-actions" });
    const selected = this.host.selected();
    if (this.naming) {
      const field = el("input", { type: "text", key: "name", maxLength: NAME_MAX, value: selected ?? "", "aria-label": uiText("Navn på skabelonen", "Template name"), placeholder: uiText("Navn på skabelonen", "Template name") });
      const save = () => {
        const name = field.value.trim();
        if (!name) return;
        this.naming = false;
        this.pendingKey = "save";
        this.host.saveAs(name);
      };
      const close = () => {
        this.naming = false;
        this.pendingKey = "save";
        this.#redraw();
      };
      field.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          save();
        } else if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          close();
        }
      });
      const ok = el("button", { type: "button", key: "name-ok", textContent: uiText("Gem", "Save") });
      ok.addEventListener("click", save);
      const no = el("button", { type: "button", class: "pv-quiet", key: "name-no", textContent: uiText("Annullér", "Cancel") });
      no.addEventListener("click", close);
      row.append(field, ok, no);
      return row;
    }
    const saveAs = el("button", { type: "button", key: "save", textContent: uiText("Gem som skabelon …", "Save as template …") });
    saveAs.addEventListener("click", () => {
      this.naming = true;
      this.pendingKey = "name";
      this.#redraw();
    });
    const reset = el("button", { type: "button", class: "pv-quiet", key: "reset", textContent: uiText("Nulstil", "Reset") });
    reset.addEventListener("click", () => {
      this.pendingKey = "reset";
      this.host.reset();
    });
    row.append(saveAs, reset);
    if (selected) {
      const del = el("button", { type: "button", class: "pv-quiet", key: "delete", textContent: uiText(`Slet »${selected}«`, `Delete “${selected}”`) });
      del.addEventListener("click", () => {
        this.pendingKey = "save";
        this.host.deleteSelected();
      });
      row.append(del);
    }
    return row;
  }
}

const papers = new WeakSet();

function cssKey(key) {
  return String(key).replace(/["\\]/g, "\\$&");
}
