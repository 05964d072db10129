// The clippings tab of the right panel: text the writer cut out but keeps,
// stored as parked blocks at the end of the text. Cards can go back into the
// text, take a colour, be edited in place, reordered by dragging and deleted;
// text dropped on the panel is parked.

import { EditorSelection } from "@codemirror/state";
import { uiText } from "../shared/i18n.js";
import { shownMessage, shownText } from "../shared/shownText.js";
import { icon } from "../shared/icons.js";
import { showMenu } from "../shared/menu.js";
import { errorText, notify } from "../shared/banner.js";
import { findParked, parkChanges, parkedBlock, splitParagraphs } from "../editor/parked.js";
import { parkText } from "../editor/parkRange.js";
import { PARKED_DRAG_TYPE } from "../editor/dim.js";
import { cmd, dimmedRanges, parkDimmed } from "../editor/setup.js";

export { PARKED_DRAG_TYPE };
export const SOURCE_DRAG_TYPE = "application/x-kx-afsnit";
export const FILE_DRAG_TYPE = "application/x-kx-fil";

export const COLOURS = Object.freeze([
  { id: "gul", da: "Gul", en: "Yellow" },
  { id: "groen", da: "Grøn", en: "Green" },
  { id: "blaa", da: "Blå", en: "Blue" },
  { id: "rosa", da: "Rosa", en: "Pink" },
]);

const HEADER_LINE = /^(\*\*|__)(.+)\1$/;

/** {header, body, group}: a first line wrapped in "**" or "__" is the header; a header alone is a group header. */
export function cardParts(text) {
  const nl = text.indexOf("\n");
  const first = (nl < 0 ? text : text.slice(0, nl)).trim();
  const m = HEADER_LINE.exec(first);
  if (!m || m[2].trim() === "") return { header: null, body: text, group: false };
  const body = nl < 0 ? "" : text.slice(nl + 1).trim();
  return { header: m[2].trim(), body, group: body === "" };
}

/** The clippings that count: parked items that are not group headers. */
export function clippingCount(text) {
  return findParked(text).filter((b) => !cardParts(b.text).group).length;
}

/**
 * The range that removes a parked block without leaving an extra blank line
 * where it stood.
 */
export function blockRemoval(text, block) {
  let { from, to } = block;
  if (to >= text.length) {
    // The last block: the blank line before it goes too, one line break stays.
    while (from > 0 && text[from - 1] === "\n" && text[from - 2] === "\n") from--;
    if (from === 1 && text[0] === "\n") from = 0;
  } else if (text[to] === "\n" && (from === 0 || text.slice(0, from).endsWith("\n\n"))) {
    to++;
  }
  return { from, to };
}

const findBlock = (text, id) => findParked(text).find((b) => b.id === id) ?? null;

/** The change that rewrites block `id` with other text and/or colour; null when it is gone. */
export function rewriteChange(text, id, { text: body, color } = {}) {
  const block = findBlock(text, id);
  if (!block) return null;
  const colour = color === undefined ? block.color : color;
  const insert = parkedBlock(block.id, block.date, body ?? block.text, colour || undefined);
  // A block that ends the text without a line break keeps ending it so.
  const withBreak = text[block.to - 1] === "\n" ? insert : insert.replace(/\n$/, "");
  return { from: block.from, to: block.to, insert: withBreak };
}

/** The change that deletes block `id`. */
export function deleteChange(text, id) {
  const block = findBlock(text, id);
  return block ? blockRemoval(text, block) : null;
}

/**
 * Back into the text: the item's text at the cursor and its block removed,
 * one transaction spec; null when the block is gone.
 */
export function backIntoTextSpec(state, id) {
  const text = state.doc.toString();
  const block = findBlock(text, id);
  if (!block) return null;
  let at = state.selection.main.head;
  // The caret never stands inside the hidden block; if it does, the text goes before it.
  if (at > block.from && at < block.to) at = block.from;
  const removal = blockRemoval(text, block);
  if (at > removal.from && at < removal.to) at = removal.from;
  const changes = state.changes([
    { from: at, insert: block.text },
    { from: removal.from, to: removal.to },
  ]);
  return {
    changes,
    selection: EditorSelection.cursor(changes.mapPos(at, 1)),
    userEvent: "input.park",
    scrollIntoView: true,
  };
}

/** The changes that move block `dragId` before or after block `targetId`; null for no move. */
export function moveChanges(text, dragId, targetId, after) {
  if (dragId === targetId) return null;
  const blocks = findParked(text);
  const dragged = blocks.find((b) => b.id === dragId);
  const target = blocks.find((b) => b.id === targetId);
  if (!dragged || !target) return null;
  const i = blocks.indexOf(dragged);
  const j = blocks.indexOf(target);
  // Already in that place.
  if ((after && j === i - 1) || (!after && j === i + 1)) return null;
  const core = text.slice(dragged.from, dragged.to).replace(/\n$/, "");
  const removal = blockRemoval(text, dragged);
  let insert;
  let at;
  if (after) {
    at = target.to;
    insert = (text[target.to - 1] === "\n" ? "\n" : "\n\n") + core + "\n";
  } else {
    at = target.from;
    insert = core + "\n\n";
  }
  return [removal, { from: at, insert }];
}

/**
 * Parking text dropped on the panel: the source range when it still holds
 * that text, else the selection when it reads the same, else the text alone.
 * Alt copies instead of moving. Null when nothing is left to park.
 */
export function dropParkSpec(state, { text, source, alt }) {
  const doc = state.doc.toString();
  const dropped = String(text ?? "");
  let parked = dropped.trim();
  let remove = [];
  const validSource =
    source &&
    Number.isInteger(source.from) &&
    Number.isInteger(source.to) &&
    source.from >= 0 &&
    source.to <= doc.length &&
    source.from < source.to &&
    doc.slice(source.from, source.to) === dropped;
  const taken = validSource
    ? parkText(state, source)
    : (() => {
        const sel = state.selection.main;
        if (sel.empty) return null;
        const t = parkText(state, sel);
        return t && t.text.trim() === dropped.trim() ? t : null;
      })();
  if (taken) {
    parked = taken.text;
    remove = taken.remove;
  }
  if (!parked) return null;
  if (alt) remove = [];
  return { changes: parkChanges(doc, [parked], remove), userEvent: alt ? "input.park" : "delete.park" };
}

/** The texts of the tab's context menu entries for the dimmed spans. */
export function dimmedLabel(n) {
  return n === 1
    ? uiText(`Flyt al dæmpet tekst hertil (${n} stykke)`, `Move all dimmed text here (${n} piece)`)
    : uiText(`Flyt al dæmpet tekst hertil (${n} stykker)`, `Move all dimmed text here (${n} pieces)`);
}

function carriesPlainText(dt) {
  const types = [...(dt?.types ?? [])];
  return types.includes("text/plain") && !types.includes("Files") && !types.includes(FILE_DRAG_TYPE);
}

/**
 * The tab. `opts`: view () => the editor view, path () => the open text's
 * path, invoke (command bridge), show (tab id) to show a tab, redraw () to
 * draw the tab again when it is the one shown.
 */
export function createClippingsTab(opts) {
  const { invoke } = opts;
  const view = () => opts.view();
  const textOf = () => view()?.state.doc.toString() ?? "";
  // The card being edited in place: {id, value, el}; it survives a redraw.
  let editing = null;

  function dispatch(spec) {
    const v = view();
    if (!v || !spec) return;
    v.dispatch(spec);
  }

  function change(changes, userEvent = "input.park") {
    if (changes) dispatch({ changes, userEvent });
  }

  function backIntoText(id) {
    const v = view();
    if (!v) return;
    const spec = backIntoTextSpec(v.state, id);
    if (!spec) return;
    v.dispatch(spec);
    v.focus();
  }

  function cardMenu(shown, x, y) {
    // The card may have been drawn before the last change of the text.
    const block = findBlock(textOf(), shown.id);
    if (!block) return;
    const items = [{ label: uiText("Tilbage i teksten", "Back into the text"), run: () => backIntoText(block.id) }, "-"];
    for (const c of COLOURS) {
      items.push({
        label: uiText(c.da, c.en),
        checked: block.color === c.id,
        run: () => change(rewriteChange(textOf(), block.id, { color: block.color === c.id ? null : c.id })),
      });
    }
    if (block.color) {
      items.push({ label: uiText("Ingen farve", "No colour"), run: () => change(rewriteChange(textOf(), block.id, { color: null })) });
    }
    items.push("-", { label: uiText("Slet", "Delete"), run: () => change(deleteChange(textOf(), block.id), "delete.park") });
    showMenu(x, y, items);
  }

  async function tabMenu(x, y) {
    const v = view();
    if (!v) return;
    const items = [
      {
        label: uiText("Flyt markeringen hertil (Ctrl+Alt+X)", "Move the selection here (Ctrl+Alt+X)"),
        run: () => cmd.park(v),
      },
    ];
    const dimmed = dimmedRanges(textOf());
    if (dimmed.length > 0) {
      items.push({
        label: dimmedLabel(dimmed.length),
        run: () => {
          const text = textOf();
          const ranges = dimmedRanges(text);
          if (ranges.length) dispatch({ changes: parkDimmed(text, ranges), userEvent: "delete.park" });
        },
      });
    }
    const path = opts.path();
    let files = [];
    if (path) {
      try {
        const answer = await invoke("sibling_clippings", { path });
        files = Array.isArray(answer) ? answer : [];
      } catch {
        files = [];
      }
    }
    for (const f of files) {
      if (!f || typeof f.path !== "string") continue;
      items.push({ label: uiText(`Hent ${f.name} ind`, `Bring in ${f.name}`), run: () => bringIn(f.path) });
    }
    showMenu(x, y, items);
  }

  async function bringIn(path) {
    let text;
    try {
      text = await invoke("read_clipping", { path });
    } catch (err) {
      notify(errorText(err));
      return;
    }
    const pieces = splitParagraphs(typeof text === "string" ? text : "");
    if (pieces.length === 0) return;
    change(parkChanges(textOf(), pieces, []), "input.import");
    opts.show?.("fraklip");
  }

  function editArea(block) {
    const doc = opts.document ?? document;
    const area = doc.createElement("textarea");
    area.className = "rp-edit";
    area.dataset.focusKey = `fraklip-${block.id}`;
    const value = editing.value;
    area.value = value;
    area.rows = Math.min(14, Math.max(3, value.split("\n").length + 1));
    area.setAttribute("aria-label", uiText("Ret fraklippet", "Edit the clipping"));
    editing.el = area;
    area.addEventListener("input", () => {
      if (editing && editing.el === area) editing.value = area.value;
    });
    area.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        area.blur();
      }
    });
    area.addEventListener("blur", () => {
      // A redraw replaces the area and keeps the edit; only a real leave stores it.
      setTimeout(() => {
        if (!editing || editing.el !== area) return;
        const { id, value: next } = editing;
        editing = null;
        const current = findBlock(textOf(), id);
        if (current && next.trim() !== current.text.trim()) change(rewriteChange(textOf(), id, { text: next }));
        // Drawn again without the field, unless the writer went to another tab.
        if (opts.redraw) opts.redraw();
        else opts.show?.("fraklip");
      }, 0);
    });
    return area;
  }

  function startEdit(block) {
    editing = { id: block.id, value: block.text, el: null };
    opts.show?.("fraklip");
  }

  function card(doc, block) {
    const parts = cardParts(block.text);
    const el = doc.createElement("div");
    el.className = parts.group ? "rp-card rp-group" : "rp-card";
    el.dataset.id = block.id;
    if (block.color) el.dataset.color = block.color;
    if (editing && editing.id === block.id) {
      el.append(editArea(block));
      return el;
    }
    el.draggable = true;
    if (parts.header !== null) {
      const head = doc.createElement(parts.group ? "h3" : "p");
      head.className = parts.group ? "rp-group-header" : "rp-card-header";
      head.textContent = shownText(parts.header);
      el.append(head);
      if (parts.group) head.addEventListener("dblclick", () => startEdit(block));
    }
    if (!parts.group) {
      const body = doc.createElement("div");
      body.className = "rp-card-text";
      body.textContent = shownMessage(parts.body);
      body.addEventListener("dblclick", () => startEdit(block));
      el.append(body);
      const tools = doc.createElement("div");
      tools.className = "rp-card-tools";
      const back = toolButton(doc, "undo", uiText("Tilbage i teksten", "Back into the text"), () => backIntoText(block.id));
      const more = toolButton(doc, "more", uiText("Flere valg", "More options"), () => {
        const r = more.getBoundingClientRect();
        cardMenu(block, r.left, r.bottom + 4);
      });
      tools.append(back, more);
      el.append(tools);
    }
    el.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      e.stopPropagation();
      if (!parts.group) cardMenu(block, e.clientX, e.clientY);
    });
    el.addEventListener("dragstart", (e) => {
      if (!e.dataTransfer) return;
      e.dataTransfer.setData("text/plain", block.text);
      e.dataTransfer.setData(PARKED_DRAG_TYPE, block.id);
      e.dataTransfer.effectAllowed = "copyMove";
    });
    const clearMark = () => el.classList.remove("rp-drop-above", "rp-drop-below");
    const below = (e) => {
      const r = el.getBoundingClientRect();
      return e.clientY > r.top + r.height / 2;
    };
    el.addEventListener("dragover", (e) => {
      if (![...(e.dataTransfer?.types ?? [])].includes(PARKED_DRAG_TYPE)) return;
      e.preventDefault();
      const after = below(e);
      el.classList.toggle("rp-drop-below", after);
      el.classList.toggle("rp-drop-above", !after);
    });
    el.addEventListener("dragleave", clearMark);
    el.addEventListener("drop", (e) => {
      const id = e.dataTransfer?.getData(PARKED_DRAG_TYPE);
      clearMark();
      if (!id) return;
      e.preventDefault();
      e.stopPropagation();
      change(moveChanges(textOf(), id, block.id, below(e)));
    });
    return el;
  }

  function toolButton(doc, name, title, run) {
    const b = doc.createElement("button");
    b.type = "button";
    b.className = "icon-btn";
    b.title = title;
    b.setAttribute("aria-label", title);
    b.append(icon(name, doc));
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      run();
    });
    return b;
  }

  return {
    id: "fraklip",
    label: uiText("Fraklip", "Clippings"),
    group: "tekst",
    icon: icon("scissors", opts.document ?? document),
    hint: uiText("Tekst, du har klippet fra, men vil gemme", "Text you cut but want to keep"),
    count: () => clippingCount(textOf()),
    render(body) {
      const doc = body.ownerDocument;
      const blocks = findParked(textOf());
      if (editing && !blocks.some((b) => b.id === editing.id)) editing = null;
      if (blocks.length === 0) {
        const empty = doc.createElement("p");
        empty.className = "rp-empty";
        empty.textContent = uiText(
          "Træk tekst hertil, eller markér og tryk Ctrl+Alt+X. Højreklik for flere valg.",
          "Drag text here, or select it and press Ctrl+Alt+X. Right-click for more options.",
        );
        body.append(empty);
      }
      const list = doc.createElement("div");
      list.className = "rp-drop";
      for (const block of blocks) list.append(card(doc, block));
      body.append(list);
    },
    /** The tab's own context menu (not a card's). */
    contextMenu: tabMenu,
    /** Plain text dropped anywhere on the right panel: parked, the tab shown. */
    wireDrop(root) {
      root.addEventListener("dragover", (e) => {
        const types = [...(e.dataTransfer?.types ?? [])];
        if (types.includes(PARKED_DRAG_TYPE) || !carriesPlainText(e.dataTransfer)) return;
        e.preventDefault();
      });
      root.addEventListener("drop", (e) => {
        const dt = e.dataTransfer;
        const types = [...(dt?.types ?? [])];
        if (types.includes(PARKED_DRAG_TYPE) || !carriesPlainText(dt)) return;
        e.preventDefault();
        const v = view();
        if (!v) return;
        let source = null;
        try {
          source = types.includes(SOURCE_DRAG_TYPE) ? JSON.parse(dt.getData(SOURCE_DRAG_TYPE)) : null;
        } catch {
          source = null;
        }
        const spec = dropParkSpec(v.state, { text: dt.getData("text/plain"), source, alt: e.altKey });
        if (spec) v.dispatch(spec);
        opts.show?.("fraklip");
      });
    },
  };
}

/** A drag of text out of the editor carries its source range for the panel. */
export function markEditorDrags(view) {
  view.dom.addEventListener("dragstart", (e) => {
    const sel = view.state.selection.main;
    if (!e.dataTransfer || sel.empty) return;
    try {
      e.dataTransfer.setData(SOURCE_DRAG_TYPE, JSON.stringify({ from: sel.from, to: sel.to }));
    } catch {
      // a drag that takes no more types still drags its text
    }
  });
}
