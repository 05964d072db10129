// The language tab of the right panel: the text's language, a walk through
// the spelling mistakes of the whole text, and for Danish texts the switches
// and summaries of word classes, the style check and precise words.

import { uiLang, uiText } from "../shared/i18n.js";
import { icon } from "../shared/icons.js";
import { removalRange } from "./styleCheck.js";
import { CATEGORIES, categoryOf, maskMarkdown } from "./styleEngine.js";

export const LANGUAGES = [
  ["da", "Dansk", "Danish"],
  ["en", "Engelsk", "English"],
  ["de", "Tysk", "German"],
  ["fr", "Fransk", "French"],
  ["es", "Spansk", "Spanish"],
  ["sv", "Svensk", "Swedish"],
  ["nb", "Norsk (Bokmål)", "Norwegian (Bokmål)"],
];

const LETTER_MARK = /^([ \t]*)([A-Za-z][.)])(?=[ \t])/;
const ROMAN_MARK = /^([ \t]*)([ivxlcdm]+[.)]|[IVXLCDM]+[.)])(?=[ \t])/;

/** The text sent to "spell_check": Markdown masked, letter and Roman list marks blanked. */
export function prepareSpellText(text) {
  const masked = maskMarkdown(String(text ?? ""));
  return masked
    .split("\n")
    .map((line) => {
      // A letter list first, so that "i." counts as a letter.
      const m = LETTER_MARK.exec(line) ?? ROMAN_MARK.exec(line);
      if (!m) return line;
      const start = m[1].length;
      return line.slice(0, start) + " ".repeat(m[2].length) + line.slice(start + m[2].length);
    })
    .join("\n");
}

const errorMessage = (err) =>
  typeof err === "string" ? err : err && typeof err.message === "string" ? err.message : uiText("Der skete en fejl.", "Something went wrong.");

/** The style summary's density line, or null below five sentences. */
export function densityLine(d) {
  if (!d || !(d.sentences >= 5)) return null;
  const p = Math.round((100 * (d.passive ?? 0)) / d.sentences);
  const q = Math.round((100 * (d.nominal ?? 0)) / d.sentences);
  return `Passiv i ${p} % af sætningerne, navneordsstil i ${q} %.`;
}

const DENSITY_HINT =
  "Et passivt udsagn er sjældent forkert, men mange gør teksten tung. Spørg, hvem der gør noget. Navneordsstil er sætninger med mindst tre tunge navneord på -ning, -else, -tion eller -hed. Kan nogle af dem blive udsagnsord?";

let precisePanel = null;
/** Puts the body of "Præcise ord": mount(parent, {view}) (null removes it). */
export function setPrecisePanel(mount) {
  precisePanel = typeof mount === "function" ? mount : null;
}

/**
 * The tab. `opts`: view () => the editor, invoke, settings {current, patch},
 * notify (message), notifyError (message), showTab () => shows this tab and
 * opens the panel, shown () => whether the panel shows this tab, changed
 * (settings) => applies settings to the editor, style {currentFlags,
 * currentLix, currentDensity}, wordClassSummary (mountWordClassSummary),
 * lang () => interface language, setDocumentLanguage (lang).
 */
export function createLanguageTab(opts) {
  const lang = opts.lang ?? uiLang;
  const settingsNow = () => {
    try {
      return opts.settings.current() ?? {};
    } catch {
      return {};
    }
  };
  const state = {
    spellErrors: null,
    spellBusy: false,
    spellMessage: "",
    messageIsError: false,
    skipped: new Set(),
    extended: new Set(),
    checked: false,
  };
  let body = null;
  let wordSummary = null;
  // The precise-words panel listens for its own event: one mount at a time.
  let preciseMount = null;

  const textLanguage = () => {
    const t = settingsNow().textLanguage;
    return typeof t === "string" && t ? t : lang();
  };

  function rerender() {
    if (body && (opts.shown?.() ?? true)) render(body);
  }

  async function setSetting(key, value) {
    try {
      await opts.settings.patch({ [key]: value });
    } catch (err) {
      opts.notifyError?.(errorMessage(err));
    }
    opts.changed?.(settingsNow());
    rerender();
  }

  // -- the walk-through ------------------------------------------------------

  async function check() {
    const view = opts.view();
    if (!view) return;
    state.spellBusy = true;
    rerender();
    try {
      const list = await opts.invoke("spell_check", { text: prepareSpellText(view.state.doc.toString()) });
      state.spellErrors = (Array.isArray(list) ? list : []).filter((e) => e && !state.skipped.has(e.word));
      state.spellMessage = state.spellErrors.length ? "" : uiText("Ingen stavefejl fundet.", "No spelling mistakes found.");
      state.messageIsError = false;
    } catch (err) {
      state.spellErrors = null;
      state.spellMessage = errorMessage(err);
      state.messageIsError = true;
    }
    state.spellBusy = false;
    state.checked = true;
    showCurrent(false);
  }

  function showCurrent(workedThrough = true) {
    const current = state.spellErrors?.[0];
    const view = opts.view();
    if (current && view) {
      const len = view.state.doc.length;
      const from = Math.min(current.from, len);
      const to = Math.min(current.to, len);
      view.dispatch({ selection: { anchor: from, head: to }, scrollIntoView: true });
      extend(current);
    } else if (state.spellErrors && workedThrough) {
      state.spellMessage = uiText("Ingen flere stavefejl.", "No more spelling mistakes.");
      state.messageIsError = false;
    }
    rerender();
  }

  // Fewer than three suggestions: ask for more once per word, in the background.
  function extend(mistake) {
    const have = Array.isArray(mistake.suggestions) ? mistake.suggestions : [];
    if (have.length >= 3 || state.extended.has(mistake.word)) return null;
    state.extended.add(mistake.word);
    const done = Promise.resolve()
      .then(() => opts.invoke("spell_suggest", { word: mistake.word }))
      .then((more) => {
        const list = Array.isArray(mistake.suggestions) ? mistake.suggestions.slice() : [];
        for (const s of Array.isArray(more) ? more : []) {
          if (typeof s === "string" && !list.includes(s)) list.push(s);
        }
        mistake.suggestions = list.slice(0, 5);
        if (state.spellErrors?.[0] === mistake) rerender();
      })
      .catch(() => {});
    state.pending = done;
    return done;
  }

  async function apply(mistake, suggestion) {
    const view = opts.view();
    if (!view) return;
    const { from, to } = mistake;
    if (to > view.state.doc.length || view.state.sliceDoc(from, to) !== mistake.word) {
      await check();
      return;
    }
    const change = suggestion === "" ? { ...removalRange(view.state, from, to), insert: "" } : { from, to, insert: suggestion };
    view.dispatch({ changes: change, userEvent: "input.spell" });
    await check();
    if (!state.spellErrors?.length && !state.messageIsError) {
      state.spellMessage = uiText("Ingen flere stavefejl.", "No more spelling mistakes.");
      rerender();
    }
  }

  function skip(word) {
    state.skipped.add(word);
    if (state.spellErrors) state.spellErrors = state.spellErrors.filter((e) => e.word !== word);
    showCurrent(true);
  }

  async function add(word) {
    try {
      await opts.invoke("spell_add", { word });
    } catch (err) {
      opts.notifyError?.(errorMessage(err));
      rerender();
      return;
    }
    skip(word);
  }

  // -- drawing -----------------------------------------------------------------

  function el(doc, tag, cls, text) {
    const e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  }

  function linkButton(doc, text, run, cls = "") {
    const b = el(doc, "button", `kx-lt-link ${cls}`.trim(), text);
    b.type = "button";
    b.addEventListener("click", run);
    return b;
  }

  function drawLanguage(doc, parent) {
    const sec = el(doc, "section", "kx-lt-section kx-lt-language");
    const title = el(doc, "h3", "kx-lt-title", uiText("Sprog i teksten", "Text language"));
    const select = el(doc, "select", "kx-lt-select");
    select.setAttribute("aria-label", title.textContent);
    const now = textLanguage();
    for (const [code, da, en] of LANGUAGES) {
      const o = el(doc, "option", null, uiText(da, en));
      o.value = code;
      if (code === now) o.selected = true;
      select.append(o);
    }
    select.addEventListener("change", () => {
      opts.setDocumentLanguage?.(select.value);
      setSetting("textLanguage", select.value);
    });
    sec.append(title, select);
    parent.append(sec);
  }

  function drawSpelling(doc, parent) {
    const sec = el(doc, "section", "kx-lt-section kx-lt-spelling");
    sec.append(el(doc, "h3", "kx-lt-title", uiText("Stavning", "Spelling")));
    const label = state.spellBusy
      ? uiText("Tjekker …", "Checking …")
      : state.checked
        ? uiText("Tjek igen", "Check again")
        : uiText("Ret stavefejl", "Fix spelling");
    const button = el(doc, "button", "kx-lt-check", label);
    button.type = "button";
    button.disabled = state.spellBusy;
    button.addEventListener("click", () => check());
    sec.append(button);
    const current = state.spellErrors?.[0];
    if (current && !state.spellBusy) {
      const card = el(doc, "div", "kx-lt-card");
      const head = el(doc, "p", "kx-lt-card-head");
      head.append(el(doc, "span", "kx-lt-word kx-spell", current.word));
      const n = state.spellErrors.length;
      head.append(el(doc, "span", "kx-lt-left", uiText(`${n} tilbage`, `${n} left`)));
      card.append(head);
      const list = Array.isArray(current.suggestions) ? current.suggestions : [];
      const row = el(doc, "div", "kx-lt-suggestions");
      if (!list.length) row.append(el(doc, "p", "kx-lt-none", uiText("Ingen forslag.", "No suggestions.")));
      for (const s of list) {
        const text = s === "" ? uiText("Slet gentagelsen", "Delete the repeated word") : s;
        const b = el(doc, "button", "kx-lt-suggestion", text);
        b.type = "button";
        b.addEventListener("click", () => apply(current, s));
        row.append(b);
      }
      card.append(row);
      const links = el(doc, "div", "kx-lt-links");
      links.append(
        linkButton(doc, uiText("Spring over", "Skip"), () => skip(current.word), "kx-lt-skip"),
        linkButton(doc, uiText("Tilføj til ordbog", "Add to dictionary"), () => add(current.word), "kx-lt-add"),
      );
      card.append(links);
      sec.append(card);
    } else if (state.spellMessage && !state.spellBusy) {
      sec.append(el(doc, "p", state.messageIsError ? "kx-lt-message kx-lt-error" : "kx-lt-message", state.spellMessage));
    }
    parent.append(sec);
  }

  function drawStyleSummary(doc, parent) {
    const view = opts.view();
    const style = opts.style ?? {};
    const flags = view && style.currentFlags ? style.currentFlags(view) : [];
    const lix = view && style.currentLix ? style.currentLix(view) : null;
    const density = view && style.currentDensity ? style.currentDensity(view) : null;
    const hidden = new Set(Array.isArray(settingsNow().hiddenStyle) ? settingsNow().hiddenStyle : []);
    const box = el(doc, "div", "kx-lt-style");
    for (const cat of CATEGORIES) {
      const row = el(doc, "div", "kx-lt-style-row");
      row.dataset.category = cat.id;
      const shown = !hidden.has(cat.id);
      const toggle = el(doc, "button", `kx-lt-style-toggle kx-style kx-style-${cat.id}`, cat.name);
      toggle.type = "button";
      toggle.setAttribute("aria-pressed", shown ? "true" : "false");
      toggle.title = shown ? `Skjul ${cat.name.toLowerCase()}: ${cat.description}` : `Vis ${cat.name.toLowerCase()} igen`;
      toggle.addEventListener("click", () => {
        const next = shown ? [...hidden, cat.id] : [...hidden].filter((x) => x !== cat.id);
        setSetting("hiddenStyle", next);
      });
      row.append(toggle);
      const mine = flags.filter((f) => categoryOf(f.kind) === cat.id);
      row.append(el(doc, "span", "kx-lt-count", shown ? String(mine.length) : "slået fra"));
      if (shown && mine.length > 0) {
        const next = linkButton(doc, "Næste", () => goNext(mine), "kx-lt-next");
        next.title = "Gå til næste sted i teksten";
        row.append(next);
      }
      box.append(row);
    }
    if (lix && typeof lix.lix === "number") box.append(el(doc, "p", "kx-lt-lix", `LIX ${Math.round(lix.lix)}: ${lix.label}.`));
    const dl = densityLine(density);
    if (dl) {
      const p = el(doc, "p", "kx-lt-density", dl);
      p.title = DENSITY_HINT;
      box.append(p);
    }
    if (!flags.length && !lix) box.append(el(doc, "p", "kx-lt-reading", "Stiltjekket læser teksten …"));
    parent.append(box);
  }

  function goNext(findings) {
    const view = opts.view();
    if (!view) return;
    const end = view.state.selection.main.to;
    const sorted = findings.slice().sort((a, b) => a.from - b.from);
    const f = sorted.find((x) => x.from >= end) ?? sorted[0];
    view.dispatch({ selection: { anchor: f.from, head: f.to }, scrollIntoView: true });
    view.focus();
  }

  function drawDanish(doc, parent) {
    const s = settingsNow();
    const sections = [
      ["wordClasses", "Ordklasser i farver", "Shift+F7", s.wordClasses === true],
      ["styleCheck", "Stiltjek", "F7", s.styleCheck === true],
      ["preciseWords", "Præcise ord", "Alt+F7", s.preciseWords === true],
    ];
    for (const [key, name, hint, on] of sections) {
      const sec = el(doc, "section", `kx-lt-section kx-lt-${key}`);
      const label = el(doc, "label", "kx-lt-switch");
      const box = el(doc, "input");
      box.type = "checkbox";
      box.checked = on;
      box.dataset.key = key;
      box.addEventListener("change", () => setSetting(key, box.checked));
      label.append(box, el(doc, "span", "kx-lt-name", name), el(doc, "span", "kx-lt-key", hint));
      sec.append(label);
      if (on) {
        const bodyEl = el(doc, "div", "kx-lt-body");
        sec.append(bodyEl);
        try {
          if (key === "wordClasses" && opts.wordClassSummary) {
            // Kept between redraws: it counts once per version of the text.
            if (wordSummary) bodyEl.append(wordSummary.el);
            else wordSummary = opts.wordClassSummary(bodyEl, { doc: () => opts.view()?.state.doc ?? "" });
            wordSummary?.update?.();
          } else if (key === "styleCheck") {
            drawStyleSummary(doc, bodyEl);
          } else if (key === "preciseWords" && precisePanel) {
            preciseMount?.destroy?.();
            preciseMount = precisePanel(bodyEl, { view: opts.view() }) ?? null;
          }
        } catch (err) {
          console.error(err);
        }
      }
      parent.append(sec);
    }
  }

  function render(target) {
    body = target;
    const doc = target.ownerDocument;
    target.replaceChildren();
    const root = el(doc, "div", "kx-lt");
    drawLanguage(doc, root);
    drawSpelling(doc, root);
    if (textLanguage() === "da") drawDanish(doc, root);
    target.append(root);
  }

  // -- keys --------------------------------------------------------------------

  /** F7, Shift+F7 and Alt+F7 (the default action already suppressed). */
  function key(e) {
    if (lang() === "en") {
      opts.notify?.("Style check and word classes are only available in Danish.");
      return;
    }
    const s = settingsNow();
    if (e.altKey) {
      const on = s.preciseWords !== true;
      setSetting("preciseWords", on);
      if (on) opts.showTab?.();
    } else if (e.shiftKey) {
      setSetting("wordClasses", s.wordClasses !== true);
    } else {
      setSetting("styleCheck", s.styleCheck !== true);
    }
  }

  const iconEl = typeof document !== "undefined" || opts.document ? icon("language", opts.document ?? document) : null;

  return {
    id: "sprog",
    label: uiText("Sprog", "Language"),
    group: "hjaelp",
    icon: iconEl,
    hint: uiText("Stavning, ordklasser, stiltjek og præcise ord", "Spelling, word classes, style check and precise words"),
    render,
    /** Draws again when the panel shows this tab. */
    refresh: rerender,
    check,
    apply,
    skip,
    add,
    key,
    state,
  };
}
