// The print view: a full-window overlay that shows the open text as A4
// pages, with the side panel of print options and the exports. The pages are
// laid out here (see pagenotes.js) and each sheet carries its own running
// head and foot, so the printer gets the same pages as the screen.

import { uiLang, uiText } from "../shared/i18n.js";
import { screenFontFamily } from "../shared/theme.js";
import { BASES, baseName, cleanLayout, cleanTemplates, copyLayout, defaultFont, defaultLayout, runningHeads, sequenceText, upsertTemplate } from "./layout.js";
import { articleSteps, bodyFor, metaFor, metaSteps, pageCss, pageMargins } from "./render.js";
import { cssString } from "./pageCss.js";
import { clearPageNotes, pageLayout, spacePages } from "./pagenotes.js";
import { expandChapters } from "../editor/chapters.js";
import { findNotes, findRevisions } from "../editor/critic.js";
import { holdsCitations } from "./citations.js";
import { partCount, printPartsSteps } from "./copy.js";

const OPTIONS_KEY = "kx-print-2";
const DESIGN_KEY = "kx-sidedesign-1";
const A4_W_CM = 21;
const A4_H_CM = 29.7;
const PX_PER_CM = 96 / 2.54;
// The engine prints a page of floor(width × 297/210) layout pixels, the width
// being the page's whole pixels (21 cm is 793.7): 1122 where 29.7 cm is
// 1122.5. A sheet of that height lands on exactly one PDF page however long
// the text; a sheet of 29.7 cm would drift half a pixel a page.
export const SHEET_PX = Math.floor(Math.ceil(A4_W_CM * PX_PER_CM) * (A4_H_CM / A4_W_CM));
const LUFT_PX = 20;
// The face of the sheets' heads and feet and of the notes (see print.css).
const SHEET_FONT = '8pt "Schibsted Grotesk"';
// How long the page layout may hold the page before it lets it answer.
const SLICE_MS = 40;
// The text's own passes before the layout hold it longer: each slice lets a
// frame of the whole view be painted, which costs as much again.
const TEXT_SLICE_MS = 70;
// An article longer than this (in characters of HTML) goes into the page a
// part at a time, each laid out before the next: in one go the engine would
// hold the page for seconds with a long text.
const WHOLE_HTML = 64_000;

// Runs `steps` (a generator) for a slice of SLICE_MS: its last step.
function advance(steps, ms = SLICE_MS) {
  const until = performance.now() + ms;
  for (;;) {
    const step = steps.next();
    if (step.done || performance.now() >= until) return step;
  }
}

// Runs `steps` a slice at a time, letting the page answer between slices;
// answers its value, or null once `live()` says it is no longer wanted.
function sliced(steps, live, ms = SLICE_MS) {
  return new Promise((resolve, reject) => {
    const slice = () => {
      if (!live()) return resolve(null);
      try {
        const step = advance(steps, ms);
        if (step.done) return resolve(step.value);
      } catch (err) {
        return reject(err);
      }
      setTimeout(slice, 0);
    };
    setTimeout(slice, 0);
  });
}

// The page count, the zoom and the height are the paper's alone: inherited,
// as a custom property is unless registered, setting one would restyle the
// whole text on the paper and lay it out anew, even to the same value
// written otherwise.
function ownPaperProperties() {
  for (const [name, syntax, initialValue] of [["--pv-pages", "<number>", "1"], ["--pv-zoom", "<number>", "1"], ["--pv-height", "<length>", "0px"]]) {
    try {
      globalThis.CSS?.registerProperty?.({ name, syntax, inherits: false, initialValue });
    } catch {
      // registered already
    }
  }
}

function store() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function readJson(key) {
  try {
    const raw = store()?.getItem(key);
    return raw ? JSON.parse(raw) : null;
  } catch {
    return null;
  }
}

function writeJson(key, value) {
  try {
    store()?.setItem(key, JSON.stringify(value));
  } catch {
    // storage full or refused: the options live on for this session
  }
}

/** The print options from stored JSON, each value read as the table says. */
export function readOptions(stored) {
  const s = stored && typeof stored === "object" ? stored : {};
  return {
    template: s.template === "laeseudgave" ? "laeseudgave" : "manuskript",
    includeDimmed: s.includeDimmed === true,
    wordMarkup: s.wordMarkup !== false,
    byline: s.byline !== false,
    counts: s.counts !== false,
    pageNumbers: s.pageNumbers !== false,
    images: s.images !== false,
    citations: s.citations === "fodnoter" ? "fodnoter" : "forfatter-aar",
    notes: s.notes === "slut" ? "slut" : "side",
  };
}

/** The design state {templates, selected, current} for a template. */
export function readDesign(stored, template) {
  const s = stored && typeof stored === "object" ? stored : {};
  const templates = cleanTemplates(s.templates);
  const chosen = typeof s.selected === "string" ? templates.find((t) => t.name === s.selected && t.base === template) : undefined;
  const selected = chosen ? chosen.name : null;
  let current;
  if (s.current && (chosen || typeof s.selected !== "string")) current = cleanLayout(s.current, template);
  else if (chosen) current = copyLayout(chosen.layout);
  else current = defaultLayout(template);
  return { templates, selected, current };
}

// A backslash is a character of a file name here, never a folder separator.
export const fileNameOf = (path) => String(path ?? "").split("/").pop();
const hasNoteRef = (text) => /\[\^[^\]\s]+\](?!:)/.test(text);

const WORD_MARK = "\uE000";

/**
 * Whether the Word file would carry comments or changes: each suggestion and
 * comment stands in as a mark, as the export does it, and the marks that
 * survive the print preparation (dimmed text left out, the title line, program
 * blocks) are what Word gets.
 */
export function hasMarkup(source, includeDimmed, meta, citations) {
  const items = [...findRevisions(source), ...findNotes(source)].sort((a, b) => a.from - b.from);
  if (items.length === 0) return false;
  let marked = "";
  let pos = 0;
  for (const item of items) {
    if (item.from < pos) continue;
    marked += source.slice(pos, item.from) + WORD_MARK;
    pos = item.to;
  }
  marked += source.slice(pos);
  return bodyFor(marked, includeDimmed === true, meta, citations).includes(WORD_MARK);
}

/**
 * deps: {view, path() -> string|null, invoke, settings() -> record|null,
 * author() -> string, resolveImage (source) -> url|null, chapters() -> {name:
 * text}, copy (asMarkdown), showBanner, notify, layoutHoldForTesting() ->
 * promise|null}.
 */
export class PrintView {
  constructor(deps) {
    this.deps = deps;
    ownPaperProperties();
    this.options = readOptions(readJson(OPTIONS_KEY));
    this.design = readDesign(readJson(DESIGN_KEY), this.options.template);
    this.observer = null;
    this.settle = null;
    this.designing = false;
    this.designer = null;
    // The newest render; an older one still rendering stops.
    this.rendering = null;
    // What the text, its facts and its article were last made from.
    this.cache = { text: null, meta: null, html: null };
    this.root = document.getElementById("print-root") ?? this.#buildRoot();
    this.pageStyle = document.createElement("style");
    this.pageStyle.id = "pv-page-rules";
    document.head.appendChild(this.pageStyle);
    this.root.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        this.close();
      }
    });
    this.root.addEventListener("click", (e) => {
      if (e.target.closest?.(".pv-paper a")) e.preventDefault();
    });
    this.root.addEventListener("auxclick", (e) => {
      if (e.target.closest?.(".pv-paper a")) e.preventDefault();
    });
    window.addEventListener("resize", () => {
      if (this.isOpen) this.fit();
    });
    window.addEventListener("afterprint", () => {
      if (!this.isOpen) this.paper.replaceChildren();
    });
  }

  #buildRoot() {
    const root = document.createElement("div");
    root.id = "print-root";
    root.tabIndex = -1;
    root.setAttribute("role", "dialog");
    root.setAttribute("aria-label", uiText("Udskrift", "Print"));
    this.bar = Object.assign(document.createElement("div"), { className: "pv-bar" });
    const stage = Object.assign(document.createElement("div"), { className: "pv-stage" });
    this.paper = Object.assign(document.createElement("div"), { className: "pv-paper" });
    this.side = Object.assign(document.createElement("aside"), { className: "pv-side" });
    stage.append(this.paper, this.side);
    root.append(this.bar, stage);
    document.body.appendChild(root);
    this.stage = stage;
    return root;
  }

  get isOpen() {
    return document.body.classList.contains("print-preview");
  }

  async open() {
    if (!this.deps.path()) return;
    document.body.classList.add("print-preview", "print-open");
    this.fit();
    await this.render();
    this.root.focus();
  }

  close() {
    this.rendering = null;
    if (this.designing) this.#leaveDesign();
    document.body.classList.remove("print-preview", "print-open");
    this.observer?.disconnect();
    this.observer = null;
    this.paper.replaceChildren();
    this.deps.view?.focus();
  }

  toggle() {
    return this.isOpen ? this.close() : this.open();
  }

  fit() {
    const stageWidth = this.stage.getBoundingClientRect().width || window.innerWidth;
    const sideWidth = this.side.getBoundingClientRect().width || 300;
    let zoom = (stageWidth - sideWidth - 72) / (A4_W_CM * PX_PER_CM);
    if (!Number.isFinite(zoom)) zoom = 1;
    zoom = Math.min(1, Math.max(0.4, zoom));
    this.zoom = zoom.toFixed(3);
    // A layout in progress measures at full size; it puts the zoom back.
    if (!this.layingOut) this.paper.style.setProperty("--pv-zoom", this.zoom);
  }

  // The editor's text, read once per version of it (a long text's string
  // takes a while to make).
  #text() {
    const doc = this.deps.view?.state.doc;
    if (!doc) return "";
    if (this.cache.text?.doc !== doc) this.cache.text = { doc, text: doc.toString() };
    return this.cache.text.text;
  }

  // What prints: the text with its chapters put in, once the editor has them.
  #source() {
    const text = this.#text();
    const texts = this.deps.chapters?.() ?? {};
    return Object.keys(texts).length ? expandChapters(text, texts) : text;
  }

  // The text's facts, counted once per version of the text, name, author and
  // day: {text, key, name, held} with the facts held when they are counted.
  #metaState() {
    const path = this.deps.path();
    const name = path ? fileNameOf(path) : uiText("Tekst.md", "Text.md");
    const text = this.#text();
    const key = [name, this.deps.author?.() ?? "", new Date().toDateString(), uiText("da", "en")];
    const held = this.cache.meta;
    return { text, key, name, held: held && held.text === text && held.key.every((k, i) => k === key[i]) ? held.meta : null };
  }

  #meta() {
    const { text, key, name, held } = this.#metaState();
    if (held) return held;
    this.cache.meta = { text, key, meta: metaFor(text, name, key[1]) };
    return this.cache.meta.meta;
  }

  // The facts counted between other work when the text is long and they are
  // not held: answers whether they were (no newer render took over), or null
  // when there is nothing to wait for.
  #metaCounting(run) {
    const { text, key, name, held } = this.#metaState();
    if (held || text.length <= WHOLE_HTML) return null;
    return sliced(metaSteps(text, name, key[1]), () => this.rendering === run, TEXT_SLICE_MS).then((meta) => {
      if (meta) this.cache.meta = { text, key, meta };
      return meta !== null;
    });
  }

  #save() {
    writeJson(OPTIONS_KEY, this.options);
    writeJson(DESIGN_KEY, { templates: this.design.templates, selected: this.design.selected, current: this.design.current });
  }

  async render() {
    const run = {};
    this.rendering = run;
    const counting = this.#metaCounting(run);
    if (counting && !(await counting)) return;
    const meta = this.#meta();
    const { template } = this.options;
    const layout = this.design.current;
    const settings = this.deps.settings?.() ?? {};
    // The engine draws no margin boxes: each sheet carries its own heads,
    // and the printer gets whole sheets.
    this.pageStyle.textContent = `${pageCss(template, meta, this.options, layout)}\n@page { margin: 0; }\n@page :first { margin: 0; }`;

    const article = document.createElement("article");
    article.lang = uiLang();
    article.classList.add("pv-article", `tpl-${template}`);
    if (layout.font !== defaultFont(template)) article.classList.add(`skrift-${layout.font}`);
    if (settings.paragraphs === "indryk") article.classList.add("afsnit-indryk");
    article.style.setProperty("--punkt", cssString(`${settings.bullet ?? "–"}  `));
    const source = this.#source();
    const drawn = this.#drawing(source);
    // The article's HTML in parts, rendered between other work; the same
    // drawing has the same parts.
    let parts = this.cache.html?.drawn === drawn ? this.cache.html.parts : null;
    if (!parts) {
      const steps = articleSteps(source, { ...this.options, title: layout.title }, meta, this.deps.resolveImage ?? null);
      // A short text is rendered at once, a long one between other work,
      // starting after the key's own task: that already read the text.
      const first = source.length > WHOLE_HTML ? { done: false } : advance(steps);
      parts = first.done ? first.value : await sliced(steps, () => this.rendering === run, TEXT_SLICE_MS);
      if (!parts) return;
      this.cache.html = { drawn, parts };
    }
    if (this.rendering !== run) return;
    if (this.designing || parts.reduce((n, p) => n + p.length, 0) <= WHOLE_HTML) {
      article.innerHTML = parts.join("");
      parts = [];
    }
    this.article = article;
    this.drawn = drawn;

    this.#drawBar();
    if (this.designing) {
      this.#showDesign(article, meta);
      return;
    }
    this.#drawSide(source);
    this.#paginate(article, meta, parts);
  }

  // ---- the page designer ------------------------------------------------------------

  // The paper unpaged, holding the article alone, with the designer on it.
  #showDesign(article, meta) {
    this.observer?.disconnect();
    this.observer = null;
    this.settle = null;
    const paper = this.paper;
    paper.classList.remove("pv-paged");
    paper.style.removeProperty("--pv-height");
    const m = pageMargins(this.options.template, this.design.current);
    for (const side of ["top", "right", "bottom", "left"]) paper.style.setProperty(`--pv-${side}`, `${m[side]}cm`);
    paper.replaceChildren(article);
    this.count.textContent = "";
    const focusBack = document.activeElement?.dataset?.pv === "back";
    this.designer.mount(paper, this.side, meta);
    const head = Object.assign(document.createElement("div"), { className: "pv-design-head" });
    const back = Object.assign(document.createElement("button"), { type: "button", className: "pv-quiet", textContent: uiText("‹ Tilbage", "‹ Back") });
    back.dataset.pv = "back";
    back.addEventListener("click", () => this.toggleDesign());
    head.append(back, Object.assign(document.createElement("h3"), { textContent: uiText("Sidehoved, sidefod og margener", "Header, footer and margins") }));
    this.side.prepend(head);
    this.side.setAttribute("aria-label", uiText("Sidehoved, sidefod og margener", "Header, footer and margins"));
    // The designer's own focus, when it placed one, wins.
    if (focusBack && !this.side.contains(document.activeElement) && !paper.contains(document.activeElement)) back.focus();
  }

  #designHost() {
    const settings = () => this.deps.settings?.() ?? {};
    return {
      layout: () => this.design.current,
      setLayout: (layout) => {
        this.design.current = layout;
        this.#changed();
      },
      options: () => this.options,
      selected: () => this.design.selected,
      redraw: () => this.render(),
      screenFont: () => screenFontFamily(settings().font),
      saveAs: (name) => {
        this.design.templates = upsertTemplate(this.design.templates, { name, base: this.options.template, layout: this.design.current });
        this.design.selected = name;
        this.#changed();
        this.deps.showBanner(uiText(`Skabelonen »${name}« er gemt.`, `Template “${name}” saved.`), [], { closable: true, key: "template" });
      },
      reset: () => {
        const chosen = this.design.templates.find((t) => t.name === this.design.selected);
        this.design.current = chosen ? copyLayout(chosen.layout) : defaultLayout(this.options.template);
        this.#changed();
      },
      deleteSelected: () => {
        const name = this.design.selected;
        if (!name) return;
        this.design.templates = this.design.templates.filter((t) => t.name !== name);
        this.design.selected = null;
        this.design.current = defaultLayout(this.options.template);
        this.#changed();
        this.deps.showBanner(uiText(`Skabelonen »${name}« er slettet.`, `Template “${name}” deleted.`), [], { closable: true, key: "template" });
      },
    };
  }

  /** Shows or leaves the page designer. */
  async toggleDesign() {
    if (this.designing) {
      this.#leaveDesign();
      await this.render();
      this.side.querySelector('[data-pv="design"]')?.focus();
      return;
    }
    if (!this.designer) {
      const { Designer } = await import("./designer.js");
      this.designer = new Designer(this.#designHost());
    }
    this.designing = true;
    await this.render();
    this.side.querySelector('[data-pv="back"]')?.focus();
  }

  #leaveDesign() {
    this.designing = false;
    this.designer?.unmount(this.paper, this.side);
  }

  #drawBar() {
    this.count = Object.assign(document.createElement("span"), { className: "pv-pages-count" });
    this.count.setAttribute("aria-live", "polite");
    const close = Object.assign(document.createElement("button"), { type: "button", className: "pv-quiet pv-close", textContent: uiText("Luk", "Close"), title: "Esc" });
    close.addEventListener("click", () => this.close());
    this.bar.replaceChildren(this.count, close);
  }

  // `parts`: the article's HTML still to go in, a part at a time as the
  // layout starts.
  #paginate(article, meta, parts = []) {
    this.observer?.disconnect();
    const m = pageMargins(this.options.template, this.design.current);
    const paper = this.paper;
    paper.classList.add("pv-paged");
    paper.style.setProperty("--pv-sheet", `${SHEET_PX}px`);
    for (const side of ["top", "right", "bottom", "left"]) paper.style.setProperty(`--pv-${side}`, `${m[side]}cm`);
    const sheets = Object.assign(document.createElement("div"), { className: "pv-sheets" });
    sheets.setAttribute("aria-hidden", "true");
    const flow = Object.assign(document.createElement("div"), { className: "pv-flow" });
    flow.appendChild(article);
    // The notes' measuring copy stays beside the flow, empty between uses:
    // put in or taken out, it would cost the engine a new layout of the
    // whole text.
    const measure = article.cloneNode(false);
    measure.classList.add("pv-measure");
    measure.setAttribute("aria-hidden", "true");
    paper.replaceChildren(sheets, flow, measure);
    const heads = runningHeads(this.design.current, meta, this.options);
    const rest = [...parts];
    // The article's parts that have not gone in, each laid out as it comes;
    // the notes at the end are hidden before they are laid out when the
    // pages will take them.
    const fill = function* (notes) {
      while (rest.length) {
        const holder = document.createElement("template");
        holder.innerHTML = rest.shift();
        const section = notes ? holder.content.querySelector(":scope > .footnotes") : null;
        if (section) section.hidden = true;
        article.append(holder.content);
        flow.getBoundingClientRect();
        yield null;
      }
    };
    // Set only when it changes: the layout's "1" is the screen's "1.000".
    const setZoom = (zoom) => {
      if (parseFloat(paper.style.getPropertyValue("--pv-zoom")) !== parseFloat(zoom)) paper.style.setProperty("--pv-zoom", zoom);
    };

    let lastHeight = -1;
    let laying = null;
    let laid = null;
    // Room between the sheets: the screen's, or none as the printer takes
    // them. The pages are laid out once with none, and the room goes in and
    // out without a new layout. Unless `measured`, the engine is not asked
    // for the new height (the printer lays the pages out itself, once): the
    // first one it reports is taken.
    const space = (gap, measured = true) => {
      if (!laid) return;
      spacePages(laid.moves, gap);
      flow.style.minHeight = `${laid.pages * (SHEET_PX + gap) - gap - (m.bottom + m.top) * PX_PER_CM}px`;
      // Set only when it changes: every sheet takes it.
      if (sheets.style.getPropertyValue("--pv-luft") !== `${gap}px`) sheets.style.setProperty("--pv-luft", `${gap}px`);
      lastHeight = measured ? flow.getBoundingClientRect().height / (parseFloat(paper.style.getPropertyValue("--pv-zoom")) || 1) : null;
      // The paper's height at full size, for the room it gives back scaled.
      if (measured) paper.style.setProperty("--pv-height", `${paper.offsetHeight}px`);
    };
    // Lays the pages out a slice at a time, so the page stays free to use and
    // shows how far it has come; answers a promise of whether it finished (a
    // newer layout or render stops an older one). Pages laid out already
    // stand unless `again`.
    const settle = (again = false) => {
      if (laying) return laying.done;
      if (laid && !again) return Promise.resolve(true);
      const run = { stopped: false };
      laying = run;
      laid = null;
      this.layingOut = run;
      setZoom("1");
      paper.classList.add("pv-laying", "pv-apart");
      flow.style.minHeight = "";
      clearPageNotes(article);
      // What a stopped layout left: its measuring copy and repeated headers.
      for (const r of paper.querySelectorAll(".pv-repeat")) r.remove();
      measure.replaceChildren();
      const column = SHEET_PX - (m.top + m.bottom) * PX_PER_CM;
      const moves = new Map();
      const options = this.options;
      // The sheets go in a part at a time, each laid out in its own slice;
      // the paper is hidden until the last is in.
      const sheetSteps = (pages) => this.#sheetSteps(sheets, pages, heads, this.luft ?? LUFT_PX);
      // A test's hold: the layout stops under way after its first slice, a
      // step long, until the test lets it go on.
      let hold = this.deps.layoutHoldForTesting?.() ?? null;
      const steps = (function* () {
        yield* fill(options.notes !== "slut");
        const notes = options.notes !== "slut" && !!article.querySelector(":scope > .footnotes");
        const pages = yield* pageLayout(article, { column, pitch: SHEET_PX, zoom: 1, flow, host: paper, measure, moves }, notes);
        // The paper sized by its text again, in a slice of its own.
        paper.classList.remove("pv-apart");
        paper.getBoundingClientRect();
        yield pages;
        yield* sheetSteps(pages);
        return pages;
      })();
      const end = (finished) => {
        if (laying === run) laying = null;
        if (this.layingOut === run) {
          this.layingOut = null;
          paper.classList.remove("pv-laying", "pv-apart");
          this.count.classList.remove("pv-progress");
          setZoom(this.zoom ?? "1");
        }
        return finished;
      };
      const finish = (pages) => {
        laid = { moves, pages };
        const gap = this.luft ?? LUFT_PX;
        space(gap);
        // Repeated table headers show on the screen only: the printer hides them.
        this.#repeatHeaders(article, flow, SHEET_PX + gap);
        paper.style.setProperty("--pv-pages", String(pages));
        this.count.textContent = pages === 1 ? uiText("1 side", "1 page") : uiText(`${pages} sider`, `${pages} pages`);
        lastHeight = flow.getBoundingClientRect().height;
        this.pages = pages;
      };
      run.done = new Promise((resolve) => {
        const slice = () => {
          if (run.stopped || !paper.contains(article)) return resolve(end(false));
          const until = performance.now() + SLICE_MS;
          try {
            for (;;) {
              const step = steps.next();
              if (step.done) {
                finish(step.value);
                return resolve(end(true));
              }
              if (performance.now() >= until || hold) {
                this.count.classList.add("pv-progress");
                this.count.textContent = step.value === null ? uiText("Sætter sider op …", "Laying out pages …") : uiText(`Sætter sider op … ${step.value}`, `Laying out pages … ${step.value}`);
                break;
              }
            }
          } catch (err) {
            console.error(err);
            return resolve(end(false));
          }
          if (hold) hold.then(() => setTimeout(slice, 0));
          else setTimeout(slice, 0);
          hold = null;
        };
        // The faces the text asks for (the reading edition's, the first time)
        // load before anything is measured: lines wrapped in a stand-in face
        // break elsewhere once the face comes. The engine fires no event for
        // it and its `ready` does not wait, so each face is waited for. The
        // face of the sheets' heads and the notes is asked for at once: the
        // engine lays the whole text out again when any face comes.
        const own = typeof document.fonts?.load === "function" ? [document.fonts.load(SHEET_FONT)] : [];
        steps.next();
        flow.getBoundingClientRect();
        const loading = [...own, ...[...(document.fonts ?? [])].filter((face) => face.status === "loading").map((face) => face.loaded)];
        if (loading.length) Promise.allSettled(loading).then(() => setTimeout(slice, 0));
        else slice();
      });
      return run.done;
    };
    // What differs in the copy the printer takes (see copy.js): no room
    // between the sheets. The page itself is left as it stands, so nothing
    // in it is styled or laid out anew.
    const printEdits = () => {
      if (!laid) return null;
      const edits = new Map();
      for (const [el, move] of laid.moves) {
        const value = `${move.base ?? (parseFloat(el.style[move.prop]) || 0)}px`;
        edits.set(el, (copy) => {
          copy.style[move.prop] = value;
        });
      }
      const minHeight = `${laid.pages * SHEET_PX - (m.bottom + m.top) * PX_PER_CM}px`;
      edits.set(flow, (copy) => {
        copy.style.minHeight = minHeight;
      });
      edits.set(sheets, (copy) => copy.style.setProperty("--pv-luft", "0px"));
      return edits;
    };
    this.settle = settle;
    this.space = space;
    this.printEdits = printEdits;
    settle();
    if (typeof ResizeObserver === "function") {
      this.observer = new ResizeObserver(() => {
        if (laying) return;
        const h = flow.getBoundingClientRect().height / (parseFloat(paper.style.getPropertyValue("--pv-zoom")) || 1);
        if (lastHeight === null) lastHeight = h;
        else if (Math.abs(h - lastHeight) > 1) settle(true);
      });
      this.observer.observe(flow);
    }
  }

  #repeatHeaders(article, flow, pitch) {
    const flowTop = flow.getBoundingClientRect().top;
    for (const table of article.querySelectorAll(".pv-long table")) {
      const head = table.querySelector("thead tr");
      if (!head) continue;
      let previous = null;
      for (const row of table.querySelectorAll("tbody tr")) {
        const page = Math.floor((row.getBoundingClientRect().top - flowTop + 1) / pitch);
        if (previous !== null && page > previous) {
          const copy = head.cloneNode(true);
          copy.classList.add("pv-repeat");
          copy.setAttribute("aria-hidden", "true");
          row.before(copy);
        }
        previous = page;
      }
    }
  }

  // Draws the sheets of `pages` pages into `sheets`, in place of those it
  // held, 50 at a time, each part laid out before the page count is yielded:
  // the hundreds of a long text in one go held the page half a second. They
  // stand `gap` apart from the start, so no sheet is moved afterwards.
  *#sheetSteps(sheets, pages, heads, gap) {
    const span = (seq, page) => Object.assign(document.createElement("span"), { textContent: sequenceText(seq, page) });
    const row = (cls, triple, page) => {
      const el = Object.assign(document.createElement("div"), { className: cls });
      el.append(span(triple.left, page), span(triple.center, page), span(triple.right, page));
      return el;
    };
    for (let from = 0; from < pages; from += 50) {
      const part = [];
      for (let i = from; i < Math.min(pages, from + 50); i++) {
        const h = i === 0 ? heads.first : heads.pages;
        const sheet = Object.assign(document.createElement("div"), { className: "pv-sheet" });
        sheet.style.setProperty("--i", String(i));
        sheet.append(row("pv-sheet-head", h.header, i + 1), row("pv-sheet-foot", h.footer, i + 1));
        part.push(sheet);
      }
      if (from === 0) {
        sheets.replaceChildren();
        sheets.style.setProperty("--pv-luft", `${gap}px`);
      }
      sheets.append(...part);
      sheets.getBoundingClientRect();
      yield pages;
    }
  }

  // ---- side panel -------------------------------------------------------------

  // The check runs the preparation once more: kept per source and options.
  #hasMarkup(source) {
    const meta = this.#meta();
    const key = `${this.options.includeDimmed}|${meta?.startsWithTitle}|${this.options.citations}\n${source}`;
    if (this.cache.markup?.key !== key) {
      this.cache.markup = { key, has: hasMarkup(source, this.options.includeDimmed, meta, this.options.citations) };
    }
    return this.cache.markup.has;
  }

  #drawSide(source) {
    const focusedKey = document.activeElement?.closest?.(".pv-side")?.dataset?.pv ?? document.activeElement?.dataset?.pv;
    const side = this.side;
    side.setAttribute("aria-label", uiText("Udskrift", "Print"));
    side.replaceChildren();
    const section = (title) => {
      const s = Object.assign(document.createElement("section"), { className: "pv-section" });
      s.appendChild(Object.assign(document.createElement("h3"), { textContent: title }));
      side.appendChild(s);
      return s;
    };
    const choice = (parent, type, group, key, label, checked, onChange, hint) => {
      const wrap = Object.assign(document.createElement("label"), { className: "pv-choice" });
      const input = Object.assign(document.createElement("input"), { type, name: group ?? "", checked });
      input.dataset.pv = key;
      input.addEventListener("change", () => onChange(input.checked));
      const text = Object.assign(document.createElement("span"), { textContent: label });
      wrap.append(input, text);
      parent.appendChild(wrap);
      if (hint) parent.appendChild(Object.assign(document.createElement("div"), { className: "pv-hint", textContent: hint }));
      return input;
    };

    const tpl = section(uiText("Skabelon", "Template"));
    const hints = {
      manuskript: uiText("Din skrift fra skærmen, god luft mellem linjerne og brede margener", "Your screen font, generous line spacing and wide margins"),
      laeseudgave: uiText("Newsreader, tættere linjer og indrykkede afsnit", "Newsreader, tighter lines and indented paragraphs"),
    };
    for (const base of BASES) {
      choice(tpl, "radio", "pv-skabelon", `tpl:${base}`, baseName(base), !this.design.selected && this.options.template === base, () => {
        this.design.selected = null;
        this.design.current = defaultLayout(base);
        this.options.template = base;
        this.#changed();
      }, hints[base]);
    }
    for (const t of this.design.templates) {
      choice(tpl, "radio", "pv-skabelon", `tpl:egen:${t.name}`, t.name, this.design.selected === t.name, () => {
        this.design.selected = t.name;
        this.design.current = copyLayout(t.layout);
        this.options.template = t.base;
        this.#changed();
      });
    }

    const on = section(uiText("Med på siden", "On the page"));
    const toggle = (key, label) => choice(on, "checkbox", null, key, label, this.options[key], (v) => {
      this.options[key] = v;
      this.#changed();
    });
    toggle("byline", uiText("Forfatter og dato", "Author and date"));
    toggle("counts", uiText("Antal tegn og ord", "Characters and words"));
    toggle("pageNumbers", uiText("Sidetal", "Page numbers"));
    toggle("images", uiText("Billeder", "Images"));
    toggle("includeDimmed", uiText("Dæmpet tekst", "Dimmed text"));
    if (holdsCitations(source)) {
      choice(on, "checkbox", null, "citations", uiText("Henvisninger som fodnoter", "Citations as footnotes"), this.options.citations === "fodnoter", (v) => {
        this.options.citations = v ? "fodnoter" : "forfatter-aar";
        this.#changed();
      });
    }
    if (this.#hasMarkup(source)) toggle("wordMarkup", uiText("Kommentarer og rettelser i Word", "Comments and changes in Word"));

    if (hasNoteRef(source) || (holdsCitations(source) && this.options.citations === "fodnoter")) {
      const notes = section(uiText("Fodnoter", "Footnotes"));
      for (const [value, label] of [["side", uiText("Nederst på siden", "At the bottom of the page")], ["slut", uiText("Samlet sidst i teksten", "Together at the end")]]) {
        choice(notes, "radio", "pv-noter", `notes:${value}`, label, this.options.notes === value, () => {
          this.options.notes = value;
          this.#changed();
        });
      }
    }

    const design = Object.assign(document.createElement("button"), {
      type: "button",
      className: "pv-design-open",
      textContent: uiText("Sidehoved, sidefod og margener …", "Header, footer and margins …"),
    });
    design.dataset.pv = "design";
    design.addEventListener("click", () => this.toggleDesign());
    side.appendChild(design);

    const actions = Object.assign(document.createElement("div"), { className: "pv-actions" });
    const button = (key, label, run, cls = "") => {
      const b = Object.assign(document.createElement("button"), { type: "button", className: cls, textContent: label });
      b.dataset.pv = key;
      b.addEventListener("click", run);
      actions.appendChild(b);
    };
    button("pdf", uiText("Gem som PDF", "Save as PDF"), () => this.pdf(), "pv-primary");
    button("word", uiText("Gem som Word", "Save as Word"), () => this.word());
    button("print", uiText("Udskriv", "Print"), () => this.print());
    actions.appendChild(this.#copyMenu());
    side.appendChild(actions);

    if (focusedKey) side.querySelector(`[data-pv="${CSS.escape(focusedKey)}"]`)?.focus();
  }

  // "Kopiér tekst" and its menu of the editor's two copies.
  #copyMenu() {
    const wrap = Object.assign(document.createElement("div"), { className: "pv-copy" });
    const open = Object.assign(document.createElement("button"), { type: "button", className: "pv-menu", textContent: uiText("Kopiér tekst", "Copy text") });
    open.dataset.pv = "copy";
    open.setAttribute("aria-haspopup", "menu");
    open.setAttribute("aria-expanded", "false");
    const menu = Object.assign(document.createElement("div"), { className: "pv-copy-menu", hidden: true });
    menu.setAttribute("role", "menu");
    const close = (focusButton) => {
      menu.hidden = true;
      open.setAttribute("aria-expanded", "false");
      document.removeEventListener("pointerdown", outside, true);
      document.removeEventListener("scroll", scrolled, true);
      if (focusButton) open.focus();
    };
    // Placed on the window, not in the side panel, which would cut it off at
    // its bottom: under the button, or above it where the window ends first;
    // placed again when the panel scrolls under it.
    const place = () => {
      const at = open.getBoundingClientRect();
      const height = menu.getBoundingClientRect().height;
      const below = at.bottom + 4 + height <= window.innerHeight || at.top - 4 - height < 0;
      const top = below ? at.bottom + 4 : at.top - 4 - height;
      menu.style.top = `${Math.max(0, Math.min(top, window.innerHeight - height))}px`;
      menu.style.left = `${at.left}px`;
      menu.style.minWidth = `${at.width}px`;
    };
    const scrolled = (e) => {
      if (!menu.contains(e.target)) place();
    };
    const outside = (e) => {
      if (!wrap.contains(e.target)) close(false);
    };
    const item = (key, label, asMarkdown) => {
      const b = Object.assign(document.createElement("button"), { type: "button", textContent: label });
      b.dataset.pv = key;
      b.setAttribute("role", "menuitem");
      b.addEventListener("click", () => {
        close(true);
        this.deps.copy?.(asMarkdown);
      });
      return b;
    };
    menu.append(item("copy:plain", uiText("Uden markdown", "Without markdown"), false), item("copy:markdown", uiText("Med markdown", "With markdown"), true));
    open.addEventListener("click", () => {
      if (!menu.hidden) return close(false);
      menu.hidden = false;
      open.scrollIntoView?.({ block: "nearest" });
      place();
      open.setAttribute("aria-expanded", "true");
      document.addEventListener("pointerdown", outside, true);
      document.addEventListener("scroll", scrolled, true);
      menu.querySelector("button")?.focus();
    });
    menu.addEventListener("keydown", (e) => {
      const items = [...menu.querySelectorAll("button")];
      const at = items.indexOf(document.activeElement);
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        close(true);
      } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        items[(at + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
      }
    });
    wrap.append(open, menu);
    return wrap;
  }

  #changed() {
    this.#save();
    this.render();
  }

  // ---- printing and exports -----------------------------------------------------

  // What the article was drawn from, to tell whether it is still the text's.
  #drawing(source) {
    const settings = this.deps.settings?.() ?? {};
    return `${JSON.stringify([this.#meta(), this.options, this.design.current, settings.paragraphs ?? null, settings.bullet ?? null, this.designing])}\n${source}`;
  }

  // Lays the pages out as the printer takes them: actual size, no gap
  // between sheets. `run` prints; the screen layout comes back afterwards.
  async #asPrinted(run) {
    // The pages on the screen are the text's as it is: laid out anew only.
    const current = this.article && this.paper.contains(this.article) && this.drawn === this.#drawing(this.#source());
    if (!current) await this.render();
    this.luft = 0;
    this.root.classList.add("pv-printing");
    // A layout stopped by a newer one (a face that came late) is waited out;
    // the pages the screen shows print as they stand, without their room.
    for (let i = 0; i < 5 && !(await this.settle?.()); i++);
    this.space?.(0, false);
    try {
      return await run();
    } finally {
      this.luft = LUFT_PX;
      this.root.classList.remove("pv-printing");
      if (this.isOpen) this.space?.(LUFT_PX);
      else this.paper.replaceChildren();
    }
  }

  async print() {
    if (!this.deps.path()) return;
    await this.#asPrinted(async () => window.print());
  }

  // The pages as the printer takes them (no room between the sheets), copied
  // into a document of their own a part at a time, the page free between
  // parts; the screen keeps its pages as they stand, and nothing in the page
  // is laid out anew. A layout or render meanwhile starts the copy again.
  // Null when the view closed meanwhile.
  async #copy() {
    for (let attempt = 0; attempt < 5; attempt++) {
      const current = this.article && this.paper.contains(this.article) && this.drawn === this.#drawing(this.#source());
      if (!current) await this.render();
      for (let i = 0; i < 5 && !(await this.settle?.()); i++);
      if (!this.isOpen) return null;
      const { article, rendering } = this;
      const edits = this.printEdits?.() ?? new Map();
      const live = () => this.isOpen && !this.layingOut && this.article === article && this.rendering === rendering && !this.root.classList.contains("pv-printing");
      const parts = await sliced(printPartsSteps(document, this.root, edits, partCount(this.pages ?? 1)), live);
      if (parts !== null) return parts;
    }
    return null;
  }

  // The PDF is printed from a copy of the pages in a web process of its own,
  // so the page stays free while it prints; the copy starts printing while
  // the writer picks where it goes, and a cancelled dialog drops it.
  async pdf() {
    const source = this.deps.path();
    if (!source) return;
    // What is said of the export belongs to this text, not to one shown by then.
    const say = (message) => this.deps.showBanner(message, [], { text: source });
    const meta = this.#meta();
    const margins = pageMargins(this.options.template, this.design.current);
    let picked;
    try {
      const parts = await this.#copy();
      if (parts === null) return;
      // A copy that could not be cut prints in runs of its sheets.
      await this.deps.invoke("print_copy", { parts, sheets: this.pages });
      picked = await this.deps.invoke("pick_export_path", { source, kind: "pdf", title: meta.fromHeading ? meta.title : null });
    } catch (e) {
      this.deps.invoke("drop_print_copy").catch(() => {});
      say(String(e?.message ?? e));
      return;
    }
    if (!picked) {
      this.deps.invoke("drop_print_copy").catch(() => {});
      return;
    }
    try {
      const saved = await this.deps.invoke("export_pdf", { margins, title: meta.title, author: meta.author });
      this.#exported(uiText(`PDF'en er gemt: ${fileNameOf(saved)}`, `PDF saved: ${fileNameOf(saved)}`), source);
    } catch (e) {
      say(String(e?.message ?? e));
    }
  }

  // "Åbn" opens the last export only: a newer export's banner replaces the
  // older one's. It is about the exported text and shows with it only.
  #exported(message, source) {
    this.deps.showBanner(message, [
      { label: uiText("Åbn", "Open"), run: () => this.deps.invoke("open_last_export").catch((e) => this.deps.showBanner(String(e?.message ?? e))) },
    ], { closable: true, key: "export", text: source });
  }

  async word() {
    const source = this.deps.path();
    if (!source) return;
    const say = (message) => this.deps.showBanner(message, [], { text: source });
    const meta = this.#meta();
    let picked;
    try {
      picked = await this.deps.invoke("pick_export_path", { source, kind: "docx", title: meta.fromHeading ? meta.title : null });
    } catch (e) {
      say(String(e?.message ?? e));
      return;
    }
    if (!picked) return;
    try {
      const { wordDocument } = await import("./word.js");
      const settings = this.deps.settings?.() ?? {};
      const o = this.options;
      const bytes = await wordDocument(this.#source(), meta, {
        includeDimmed: o.includeDimmed,
        markup: o.wordMarkup !== false,
        byline: o.byline,
        counts: o.counts,
        pageNumbers: o.pageNumbers,
        images: o.images,
        template: o.template,
        book: settings.paragraphs === "indryk",
        bullet: settings.bullet ?? "•",
        font: screenFontFamily(settings.font),
        layout: this.design.current,
        citations: o.citations,
        notes: o.notes,
      });
      const saved = await this.deps.invoke("write_export", { bytes: Array.from(bytes) });
      this.#exported(uiText(`Word-filen er gemt: ${fileNameOf(saved)}`, `Word file saved: ${fileNameOf(saved)}`), source);
    } catch (e) {
      say(String(e?.message ?? e));
    }
  }
}
