// Images in the text: an image line shown as the picture itself (below the
// line while the caret is on it), and images inserted from a file, pasted or
// dropped, which the backend stores beside the text.

import { EditorSelection, EditorState, StateEffect, StateField } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, WidgetType, keymap } from "@codemirror/view";
import { invoke, listen } from "../shared/ipc.js";
import { uiText } from "../shared/i18n.js";
import { errorText, showBanner } from "../shared/banner.js";
import { drawnHeights } from "./drawnHeights.js";

let currentDocument = null;

/** The open text's path; images are resolved against its folder. */
export function setCurrentDocument(path) {
  currentDocument = path ?? null;
}

export function getCurrentDocument() {
  return currentDocument;
}

const IMAGE_LINE = /^\s*!\[([^\]\n]*)\]\(\s*(<[^<>\s]*>|[^\s()<>]+)(?:\s+"[^"\n]*")?\s*\)\s*$/;

/** {alt, target} of an image line, or null. */
export function parseImageLine(text) {
  const m = IMAGE_LINE.exec(String(text));
  if (!m) return null;
  const target = m[2].startsWith("<") ? m[2].slice(1, -1) : m[2];
  return { alt: m[1], target };
}

/** The folder part of a path, split at the platform's separator "/". */
function folderOf(path) {
  const s = String(path);
  const cut = s.lastIndexOf("/");
  return cut < 0 ? "" : s.slice(0, cut);
}

/**
 * The file an image target names, or null for a web or data address. A
 * relative target is taken from the open text's folder.
 */
export function imageFilePath(target, docPath) {
  let text = String(target);
  try {
    text = decodeURIComponent(text);
  } catch {
    // used as written
  }
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text) || /^data:/i.test(text)) return null;
  const joined = text.startsWith("/") || docPath == null ? text : `${folderOf(docPath)}/${text}`;
  const out = [];
  for (const part of joined.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") out.pop();
    else out.push(part);
  }
  return (joined.startsWith("/") ? "/" : "") + out.join("/");
}

/** The address the page loads a local file from. */
export function assetUrl(path) {
  return "asset://localhost/" + encodeURIComponent(path);
}

/**
 * The address an image written in the open text loads from (the print view's
 * images), or null for a web or data address, or without an open text.
 */
export function resolveImage(target) {
  if (currentDocument == null) return null;
  const file = imageFilePath(target, currentDocument);
  return file && file.startsWith("/") ? assetUrl(file) : null;
}

function missingText(target, alt) {
  const base = /\.(heic|heif|tiff?)$/i.test(target)
    ? uiText("Billedet er HEIC eller TIFF og kan ikke vises. Sæt det ind med Ctrl+Alt+I, så bliver det en JPEG", "The image is HEIC or TIFF and can't be shown. Insert it with Ctrl+Alt+I to turn it into a JPEG")
    : uiText("Billedet blev ikke fundet", "Image not found");
  return alt ? `${base}: ${alt}` : base;
}

// The height each picture had when it was last drawn, by its address. A
// picture's height is known only once it has loaded: the block is measured
// again then (or when its notice is shown), so that the lines under it are
// where they are drawn and a click finds them there.
const pictureHeights = drawnHeights();

class ImageWidget extends WidgetType {
  constructor(src, target, alt) {
    super();
    this.src = src;
    this.target = target;
    this.alt = alt;
  }
  eq(other) {
    return other.src === this.src && other.alt === this.alt;
  }
  toDOM(view) {
    const wrap = document.createElement("div");
    wrap.className = "kx-img";
    wrap.kxImage = this;
    const img = document.createElement("img");
    img.alt = this.alt;
    img.src = this.src;
    img.addEventListener("load", () => pictureHeights.measure(view, wrap, this.src));
    img.addEventListener("error", () => {
      const shown = wrap.kxImage;
      const missing = document.createElement("div");
      missing.className = "kx-img-missing";
      missing.textContent = missingText(shown.target, shown.alt);
      wrap.replaceChildren(missing);
      pictureHeights.measure(view, wrap, this.src);
    });
    wrap.appendChild(img);
    if (img.complete) pictureHeights.measure(view, wrap, this.src);
    wrap.addEventListener("mousedown", (e) => {
      e.preventDefault();
      const line = view.state.doc.lineAt(Math.min(view.posAtDOM(wrap), view.state.doc.length));
      view.dispatch({ selection: EditorSelection.cursor(line.to), userEvent: "select.pointer" });
      view.focus();
    });
    return wrap;
  }
  // A change of the image's text alone keeps the picture: a large image
  // drawn anew on every key of its text took seconds a key.
  updateDOM(dom, view) {
    if (dom.kxImage?.src !== this.src) return false;
    dom.kxImage = this;
    const img = dom.querySelector("img");
    if (img) img.alt = this.alt;
    const missing = dom.querySelector(".kx-img-missing");
    if (missing) missing.textContent = missingText(this.target, this.alt);
    pictureHeights.measure(view, dom, this.src);
    return true;
  }
  get estimatedHeight() {
    return pictureHeights.get(this.src) ?? -1;
  }
  ignoreEvent() {
    return false;
  }
}

function buildImages(state) {
  const ranges = [];
  const caretLine = state.doc.lineAt(state.selection.main.head).number;
  const text = state.doc.toString();
  if (!text.includes("![")) return Decoration.none;
  for (let n = 1; n <= state.doc.lines; n++) {
    const line = state.doc.line(n);
    if (!line.text.includes("![")) continue;
    const parsed = parseImageLine(line.text);
    if (!parsed) continue;
    const path = imageFilePath(parsed.target, currentDocument);
    if (path == null) continue;
    const widget = new ImageWidget(assetUrl(path), parsed.target, parsed.alt);
    if (n === caretLine) ranges.push(Decoration.widget({ widget, block: true, side: 1 }).range(line.to));
    else ranges.push(Decoration.replace({ widget, block: true }).range(line.from, line.to));
  }
  return Decoration.set(ranges, true);
}

function touchesImage(tr) {
  let touched = false;
  tr.changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    if (touched) return;
    const a = tr.startState.doc;
    const b = tr.state.doc;
    const oldText = a.sliceString(a.lineAt(fromA).from, a.lineAt(toA).to);
    const newText = b.sliceString(b.lineAt(fromB).from, b.lineAt(toB).to);
    touched = oldText.includes("![") || newText.includes("![");
  });
  return touched;
}

function onImageLine(state) {
  return parseImageLine(state.doc.lineAt(state.selection.main.head).text) != null;
}

const imagesField = StateField.define({
  create: (state) => buildImages(state),
  update(deco, tr) {
    const caretMoved =
      tr.selection && (onImageLine(tr.startState) || onImageLine(tr.state)) &&
      tr.startState.doc.lineAt(tr.startState.selection.main.head).number !== tr.state.doc.lineAt(tr.state.selection.main.head).number;
    if (caretMoved || (tr.docChanged && touchesImage(tr)) || tr.effects.some((e) => e.is(refreshImages))) return buildImages(tr.state);
    return tr.docChanged ? deco.map(tr.changes) : deco;
  },
  provide: (f) => EditorView.decorations.from(f),
});

/** Rebuilds the images (the open text changed its path). */
export const refreshImages = StateEffect.define();

// The space above and below the picture is padding: the editor measures a
// block by its border box, and a margin would put every line under the
// image off from where a click finds it.
const imagesTheme = EditorView.baseTheme({
  ".kx-img": { margin: "0 calc(-1 * var(--udfald, 0px))", padding: "0.4em 0 1em", cursor: "default" },
  ".kx-img img": { display: "block", margin: "0 auto", maxWidth: "100%", maxHeight: "60vh", borderRadius: "4px" },
  ".kx-img-missing": { fontFamily: "var(--ui-skrift, system-ui, sans-serif)", fontSize: "13px", color: "var(--svag)", textAlign: "center" },
});

// A line that is an image shown as a picture.
function shownImage(text) {
  const parsed = text.includes("![") ? parseImageLine(text) : null;
  return parsed != null && imageFilePath(parsed.target, currentDocument) != null;
}

// Text typed right after an image (a click on the picture puts the caret
// at the end of its line) goes on a line of its own under it, a blank line
// apart: on the image's line it would end the picture.
const typingAfterImage = EditorState.transactionFilter.of((tr) => {
  if (!tr.docChanged || !["input.type", "input.paste", "input.drop", "input.complete"].some((e) => tr.isUserEvent(e))) return tr;
  const doc = tr.startState.doc;
  let changes = 0;
  let extra = null;
  tr.changes.iterChanges((fromA, toA, fromB, toB, inserted) => {
    changes++;
    const text = inserted.toString();
    if (fromA !== toA || text.trim() === "" || text.startsWith("\n")) return;
    const line = doc.lineAt(fromA);
    if (fromA === line.to && shownImage(line.text)) extra = { from: fromB, insert: "\n\n" };
  });
  return extra && changes === 1 ? [tr, { changes: extra, sequential: true }] : tr;
});

/** The images field with its theme. */
export const imagesExtension = [imagesField, imagesTheme, typingAfterImage];

// ---------------------------------------------------------------------------
// Inserting.

/**
 * Puts "![](link)" at the start of the caret's line when it is blank, else
 * after the line's end behind a blank line; the caret between the brackets.
 */
export function insertImageLink(view, link, at = view.state.selection.main.head) {
  const line = view.state.doc.lineAt(at);
  const image = `![](${link})`;
  let from;
  let insert;
  let caret;
  if (line.text.trim() === "") {
    from = line.from;
    insert = image;
    caret = from + 2;
    view.dispatch({ changes: { from, to: line.to, insert }, selection: EditorSelection.cursor(caret), userEvent: "input.image", scrollIntoView: true });
    return;
  }
  from = line.to;
  insert = `\n\n${image}`;
  caret = from + 4;
  view.dispatch({ changes: { from, insert }, selection: EditorSelection.cursor(caret), userEvent: "input.image", scrollIntoView: true });
}

function showError(err) {
  showBanner(errorText(err));
}

/**
 * What was typed at `at` since `before`: the text the document gained
 * there when nothing else changed, else null.
 */
export function typedSince(before, now, at) {
  const gained = now.length - before.length;
  if (gained <= 0 || at > before.length) return null;
  if (now.slice(0, at) !== before.slice(0, at) || now.slice(at + gained) !== before.slice(at)) return null;
  const typed = now.slice(at, at + gained);
  return /^[^\n\[\]]+$/.test(typed) ? typed : null;
}

/** Mod-Alt-i: an image from a file, through the backend's dialog. */
export function insertImageFromFile(view) {
  return pickImageInto(view, invoke) !== null;
}

/** The image pick of Mod-Alt-i through `call`; its promise, or null without a document. */
export function pickImageInto(view, call) {
  const doc = currentDocument;
  if (!doc) return null;
  const before = view.state.doc.toString();
  const at = view.state.selection.main.head;
  return call("pick_image", { doc })
    .then((link) => {
      if (!link) return;
      // Keys typed the moment the dialog closed reach the text before the
      // answer does; they were meant for the image's text.
      const typed = typedSince(before, view.state.doc.toString(), at);
      if (typed === null) {
        insertImageLink(view, link);
        return;
      }
      // As insertImageLink on the line as it was, with those keys inside.
      const lineFrom = before.lastIndexOf("\n", at - 1) + 1;
      let lineTo = before.indexOf("\n", at);
      if (lineTo < 0) lineTo = before.length;
      const image = `![${typed}](${link})`;
      const end = lineTo + typed.length;
      const spec =
        before.slice(lineFrom, lineTo).trim() === ""
          ? { changes: { from: lineFrom, to: end, insert: image }, caret: lineFrom + 2 + typed.length }
          : { changes: [{ from: at, to: at + typed.length }, { from: end, insert: `\n\n${image}` }], caret: lineTo + 4 + typed.length };
      view.dispatch({ changes: spec.changes, selection: EditorSelection.cursor(spec.caret), userEvent: "input.image", scrollIntoView: true });
    })
    .catch(showError);
}

const IMAGE_NAME = /\.(png|jpe?g|gif|webp|svg|avif|bmp|heic|heif|tiff?)$/i;

export function isImageFile(file) {
  return (typeof file.type === "string" && file.type.startsWith("image/")) || IMAGE_NAME.test(file.name ?? "");
}

/** The name an image file is sent with: a screenshot ("image.png") gets a real name. */
export function sentName(name) {
  const m = /^image\.([^.]+)$/.exec(String(name));
  return m ? `${uiText("skærmbillede", "screenshot")}.${m[1]}` : String(name);
}

// The backend's limit: a larger file is refused here, before its bytes are read.
export const MAX_IMAGE_BYTES = 52_428_800;

const tooLarge = () => uiText("Billedet er over 50 MB.", "The image is over 50 MB.");

async function saveFile(file) {
  if (file.size > MAX_IMAGE_BYTES) throw tooLarge();
  // The file itself: the bridge reads it in slices while earlier ones cross.
  return invoke("save_image", file, {
    headers: { "x-doc": encodeURIComponent(currentDocument), "x-name": encodeURIComponent(sentName(file.name)) },
  });
}

// Each item in turn, stored by `save`, inserted where the previous one ended.
async function saveAndInsert(view, items, at, save = saveFile) {
  let pos = at;
  for (const [index, item] of items.entries()) {
    try {
      const link = await save(item, index);
      if (!link) continue;
      insertImageLink(view, link, Math.min(pos, view.state.doc.length));
      pos = view.state.selection.main.head;
    } catch (err) {
      showError(err);
      return;
    }
  }
}

function imageFiles(list) {
  return list ? [...list].filter(isImageFile) : [];
}

/**
 * Whether a drop brings files from outside the page (a file manager's): the
 * web view would put their addresses in as text. A library row carries its
 * own kind and is not one.
 */
export function droppedFiles(data) {
  if (!data) return false;
  const types = [...(data.types ?? [])];
  if (types.includes("application/x-kx-fil")) return false;
  if (types.includes("Files") || (data.files?.length ?? 0) > 0) return true;
  if (!types.includes("text/uri-list")) return false;
  // The web view may keep the list to itself and give only the link it
  // would insert, as text or as markup.
  const html = String(data.getData("text/html") ?? "").replace(/<[^>]*>/g, " ");
  const listed = data.getData("text/uri-list") || data.getData("text/plain") || data.getData("Text") || html;
  const uris = String(listed ?? "")
    .split(/\r?\n/)
    .filter((l) => !l.trim().startsWith("#"))
    .flatMap((l) => l.trim().split(/\s+/))
    .filter((u) => u !== "");
  return uris.length > 0 && uris.every((u) => /^file:/i.test(u));
}

// The editors that take images offered from another program, newest last.
const offerViews = new Set();

const offerTarget = ViewPlugin.fromClass(class {
  constructor(view) {
    this.view = view;
    offerViews.add(view);
  }
  destroy() {
    offerViews.delete(this.view);
  }
});

/** The editor an offer goes to: the focused one for a paste, the one under a drop. */
function offerViewFor(payload) {
  const views = [...offerViews];
  if (payload?.via === "paste") return views.find((v) => v.contentDOM.contains(document.activeElement)) ?? null;
  const under = Number.isFinite(payload?.x) && Number.isFinite(payload?.y) ? document.elementFromPoint?.(payload.x, payload.y) : null;
  return views.find((v) => under && v.dom.contains(under)) ?? views[views.length - 1] ?? null;
}

/**
 * Images another program offered this window ({via, id, items: [{name}], x,
 * y}): the web view gives the page no files from a paste or a drop, so the
 * program keeps them and the page asks for each in turn, inserted at the
 * drop's position or the caret. A paste counts only in the editor.
 */
export function takeOfferedImages(view, payload, editorFocused, call = invoke) {
  if (!view || !currentDocument || typeof payload?.id !== "string") return false;
  const via = payload.via;
  if (via !== "paste" && via !== "drop") return false;
  if (via === "paste" && !editorFocused) return false;
  const items = Array.isArray(payload.items) ? payload.items : [];
  if (items.length === 0) return false;
  const head = view.state.selection.main.head;
  let at = head;
  if (via === "drop" && Number.isFinite(payload.x) && Number.isFinite(payload.y)) {
    at = view.posAtCoords({ x: payload.x, y: payload.y }) ?? head;
  }
  const doc = currentDocument;
  const save = (item, index) =>
    call("save_offered_image", { doc, id: payload.id, index, name: sentName(item?.name ?? "") });
  return saveAndInsert(view, items, at, save).then(() => true);
}

/** Dropped and pasted image files go to the backend and come back as links. */
const imageEvents = EditorView.domEventHandlers({
  drop(event, view) {
    const files = imageFiles(event.dataTransfer?.files);
    if (files.length === 0 || !currentDocument) {
      // Only images become part of the text; any other file inserts nothing.
      if (!droppedFiles(event.dataTransfer)) return false;
      event.preventDefault();
      return true;
    }
    event.preventDefault();
    const pos = view.posAtCoords({ x: event.clientX, y: event.clientY }) ?? view.state.selection.main.head;
    saveAndInsert(view, files, pos);
    return true;
  },
  paste(event, view) {
    const files = imageFiles(event.clipboardData?.files);
    if (files.length === 0 || !currentDocument) return false;
    event.preventDefault();
    saveAndInsert(view, files, view.state.selection.main.head);
    return true;
  },
});

export const imageDrop = [imageEvents, offerTarget];

/**
 * An image over the limit offered from another program: the web view gives
 * the page no files from a paste or a drop, so the backend looks at the offer
 * and says so ({via: "paste" | "drop"}). A paste counts only in the editor.
 */
export function refuseOfferedImage(payload, editorFocused) {
  if (!currentDocument) return false;
  if (payload?.via !== "drop" && !editorFocused) return false;
  showError(tooLarge());
  return true;
}

if (typeof window !== "undefined") {
  const editorFocused = () => !!document.activeElement?.closest?.(".cm-content");
  listen("image-too-large", (e) => refuseOfferedImage(e?.payload, editorFocused()));
  listen("image-offered", (e) => takeOfferedImages(offerViewFor(e?.payload), e?.payload, editorFocused()));
}

/** Mod-Alt-i inserts an image from a file. */
export const imageKeys = keymap.of([{ key: "Mod-Alt-i", run: insertImageFromFile, preventDefault: true }]);
