// The answer blocks in the help panel: sealing a new answer, checking the
// seal of a stored one, drawing fact-checks and research answers with their
// sources, marking claims as handled and acting on a source (footnote,
// clipping, the page itself). Everything from a model, a page or the file is
// put in as text, never as markup.

import { uiLang, uiText } from "../shared/i18n.js";
import { errorText } from "../shared/banner.js";
import {
  claimStatus,
  claimSummary,
  clipText,
  englishScope,
  findClaudeBlocks,
  hostName,
  markClaimHandled,
  shortQuote,
  sourceReference,
  statusLabel,
  statusOrder,
  STATUSES,
  storeClaudeBlock,
  textFragmentLink,
} from "../editor/claudeBlocks.js";
import { isoDate, parkChanges, shortDate, withoutParked } from "../editor/parked.js";
import { insertFootnote } from "../editor/format.js";
import { noPlaceText, writersOccurrences, writersPlace } from "./results.js";

const BANNER_MS = 8000;
const CHECKS = ["fundet", "ikke_fundet", "ikke_tjekket", "kunne_ikke_hentes"];

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const str = (v) => (typeof v === "string" ? v : v == null ? "" : String(v));
const cssName = (s) => s.replace(/ /g, "-");

function checkLabel(check, url) {
  switch (check) {
    case "fundet":
      return uiText(`Citatet står på ${hostName(url)}`, `The quote is on ${hostName(url)}`);
    case "ikke_fundet":
      return uiText("Citatet blev ikke fundet på siden", "The quote was not found on the page");
    case "kunne_ikke_hentes":
      return uiText("Siden kunne ikke hentes", "The page could not be loaded");
    default:
      return uiText("Citatet er ikke tjekket her", "The quote was not checked here");
  }
}

function shownDate(date) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(str(date));
  if (!m) return str(date);
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (d.getMonth() !== Number(m[2]) - 1 || d.getDate() !== Number(m[3])) return str(date);
  return shortDate(d);
}

/** The claims of a fact-check's data, each with its index; anything that is no claim is skipped. */
function claimsOf(data) {
  const list = Array.isArray(data?.claims) ? data.claims : [];
  return list.map((claim, index) => ({ claim, index })).filter((c) => isObject(c.claim));
}

const sourcesOf = (claim) => (Array.isArray(claim?.sources) ? claim.sources.filter(isObject) : []);

/**
 * The block half of the help panel over a small context:
 * view() → the editor view or null; path() → the open text's path;
 * invoke(name, args) → promise; banners {show(message, actions, options), notice(message), close(id)};
 * aiName() → the provider's name; redraw() → draws the panel again;
 * store(path, kind, data) (optional) → keeps a sealed answer, by default in the open text;
 * document; timers {setTimeout} (optional).
 */
// The first place of `q` in the writer's text; never inside a block of ours
// or another comment, where a mark would break it or stay unseen.
function firstInText(text, q) {
  for (const at of writersOccurrences(text, q)) return at;
  return -1;
}

export function createBlockPanel(ctx) {
  const doc = ctx.document;
  const timers = ctx.timers ?? { setTimeout: (fn, ms) => setTimeout(fn, ms) };
  const aiName = () => ctx.aiName?.() ?? uiText("AI-hjælpen", "AI help");
  // seal "|" JSON of the list → true, false or "venter"
  const trust = new Map();
  const unfolded = new Set();
  const openHandled = new Set();

  const view = () => ctx.view();
  const text = () => view()?.state.doc.toString() ?? "";
  let cleanFor = null;
  let clean = "";
  function cleanText() {
    const d = view()?.state.doc ?? null;
    if (d !== cleanFor) {
      cleanFor = d;
      clean = d ? withoutParked(d.toString()) : "";
    }
    return clean;
  }

  function el(tag, className, content) {
    const e = doc.createElement(tag);
    if (className) e.className = className;
    if (content !== undefined) e.textContent = content;
    return e;
  }
  function button(className, label, run, title) {
    const b = el("button", className, label);
    b.type = "button";
    if (title) {
      b.title = title;
      b.setAttribute("aria-label", title);
    }
    b.addEventListener("click", run);
    return b;
  }
  function dot(className, label) {
    const d = el("span", `cl-dot ${className}`);
    d.title = label;
    d.setAttribute("role", "img");
    d.setAttribute("aria-label", label);
    return d;
  }

  // ---- the seal

  /** Seals the answer list and stores the block; unsealed when no seal can be made. */
  async function sealed(path, kind, data, answer) {
    const stored = { ...data };
    try {
      const seal = await ctx.invoke("seal_text", { text: JSON.stringify(answer) });
      if (typeof seal === "string") stored.seal = seal;
    } catch {
      // stored without a seal, so it shows as not checked here
    }
    (ctx.store ?? storeInOpenText)(path, kind, stored);
    return stored;
  }

  function storeInOpenText(path, kind, data) {
    const v = view();
    // Paths are compared exactly: "By.md" and "by.md" are two files.
    if (!v || str(ctx.path()) !== str(path)) return;
    v.dispatch({ changes: storeClaudeBlock(v.state.doc.toString(), kind, data), userEvent: "input.ai" });
    ctx.redraw?.();
  }

  /** Whether the list's seal was made here: true, false, or "venter" while the backend checks it. */
  function trusted(list, seal) {
    if (typeof seal !== "string") return false;
    const json = JSON.stringify(list ?? null);
    const key = `${seal}|${json}`;
    if (trust.has(key)) return trust.get(key);
    trust.set(key, "venter");
    Promise.resolve()
      .then(() => ctx.invoke("seal_check", { text: json, seal }))
      .then(
        (ok) => ok === true,
        () => false,
      )
      .then((ok) => {
        trust.set(key, ok);
        ctx.redraw?.();
      });
    return "venter";
  }

  // ---- acting on the text

  function jump(from, to) {
    const v = view();
    if (!v) return;
    v.dispatch({ selection: { anchor: from, head: to }, scrollIntoView: true });
    v.focus();
  }

  /** Selects the quote's first occurrence when the text still reads so. */
  function jumpTo(quote) {
    const q = str(quote);
    if (!q || !cleanText().includes(q)) return;
    const at = firstInText(text(), q);
    if (at >= 0) jump(at, at + q.length);
  }

  function removeBlock(id) {
    const v = view();
    const block = v && findClaudeBlocks(v.state.doc.toString()).find((b) => b.id === id);
    if (!block) return;
    v.dispatch({ changes: { from: block.from, to: block.to, insert: "" }, userEvent: "delete.claude" });
    ctx.redraw?.();
  }

  function closeLater(id) {
    timers.setTimeout(() => ctx.banners.close(id), BANNER_MS);
  }

  /** Marks (or with `handled` false reopens) claim `index` of block `id`. */
  function handle(id, index, quote, handled) {
    const v = view();
    if (!v) return;
    const mark = handled ? { how: cleanText().includes(str(quote)) ? "står" : "rettet", date: isoDate(new Date()) } : null;
    const change = markClaimHandled(v.state.doc.toString(), id, index, mark);
    if (!change) return;
    v.dispatch({ changes: change, userEvent: "input.claude" });
    ctx.redraw?.();
    if (!handled) return;
    const next = doc.querySelector(`.cl-block[data-id="${CSS_escape(id)}"] .cl-tick:not(.cl-ticked)`);
    next?.focus();
    const block = findClaudeBlocks(v.state.doc.toString()).find((b) => b.id === id);
    if (!block) return;
    const ok = trusted(block.data.claims, block.data.seal) === true;
    const marks = isObject(block.data.handled) ? block.data.handled : {};
    const open = claimsOf(block.data).filter(({ claim, index: i }) => claimStatus(claim, ok) !== "korrekt" && !marks[String(i)]);
    const banner =
      open.length === 0
        ? ctx.banners.show(
            uiText("Alle påstande er håndteret. Fjern faktatjekket fra teksten?", "All claims are handled. Remove the fact-check from the text?"),
            [{ label: uiText("Fjern", "Remove"), run: () => removeBlock(id) }],
            { closable: true },
          )
        : ctx.banners.show(
            uiText("Påstanden er håndteret.", "The claim is handled."),
            [{ label: uiText("Fortryd", "Undo"), run: () => handle(id, index, quote, false) }],
            { closable: true },
          );
    closeLater(banner);
  }

  /** A footnote citing `source`, after the claim's quote when the text holds it, else at the cursor. */
  function insertNote(source, claimQuote) {
    const v = view();
    if (!v) return;
    const t = v.state.doc.toString();
    const q = str(claimQuote);
    const at = firstInText(t, q);
    // Never inside code, a comment, a hidden block or a definition (a caret inside a comment is where Ctrl+Alt+N leaves it).
    const pos = writersPlace(t, at >= 0 ? at + q.length : v.state.selection.main.head, v.state);
    if (pos < 0) return ctx.banners.notice(noPlaceText());
    const note = insertFootnote(t, pos, sourceReference(source, new Date()));
    v.dispatch({ changes: note.changes, userEvent: "input.ai" });
    ctx.banners.notice(uiText("Fodnoten er sat ind. Den står som AI-tekst, til du har rettet i den.", "The footnote is inserted. It shows as AI text until you edit it."));
  }

  function clip(source, clipping) {
    const v = view();
    if (!v) return;
    v.dispatch({ changes: parkChanges(v.state.doc.toString(), [clipText(source, clipping)], []), userEvent: "input.ai" });
    doc.defaultView?.dispatchEvent(new doc.defaultView.CustomEvent("kx-parked"));
  }

  /** Opens the page in the browser (at the quote when it was found there). */
  function open(source) {
    const url = source?.check === "fundet" ? textFragmentLink(source.url, source.quote) : str(source?.url);
    Promise.resolve()
      .then(() => ctx.invoke("open_url", { url }))
      .catch((err) => ctx.banners.show(errorText(err)));
  }

  // ---- drawing

  /** One source: its quote when found, its check, publisher, title as a link, date and three tools. */
  function sourceLine(source, claimQuote, clipping, isTrusted) {
    const shown = isTrusted === true && CHECKS.includes(source.check) ? source : { ...source, check: "ikke_tjekket" };
    const box = el("div", "cl-srcbox");
    if (shown.check === "fundet") {
      const q = str(shown.quote).trim();
      box.append(el("blockquote", "cl-cite", uiLang() === "en" ? `“${q}”` : `»${q}«`));
    }
    const line = el("div", "cl-src");
    const label = checkLabel(shown.check, str(shown.url));
    line.append(dot(`cl-c-${shown.check}`, label));
    line.append(el("span", "cl-publisher", str(shown.publisher).trim() || hostName(str(shown.url))), " · ");
    const link = el("a", "cl-link", str(shown.title).trim() || str(shown.url));
    link.tabIndex = 0;
    link.setAttribute("role", "link");
    link.draggable = false;
    link.addEventListener("click", (e) => {
      e.preventDefault();
      open(shown);
    });
    link.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      open(shown);
    });
    line.append(link);
    if (str(shown.date).trim()) line.append(` · ${str(shown.date).trim()}`);
    box.append(line);
    const icons = el("div", "cl-icons");
    icons.append(
      button("cl-icon", "¹", () => insertNote(shown, claimQuote), uiText("Indsæt som fodnote", "Insert as footnote")),
      button("cl-icon", "⤓", () => clip(shown, clipping), uiText("Læg i fraklip", "Add to Clippings")),
      button("cl-icon", "↗", () => open(shown), uiText("Åbn siden", "Open the page")),
    );
    box.append(icons);
    return box;
  }

  function openClaim(block, claim, index, isTrusted) {
    const status = claimStatus(claim, isTrusted);
    const quote = str(claim.quote);
    const li = el("li", "cl-claim");
    li.dataset.status = status;
    li.append(dot(`cl-s-${cssName(status)}`, statusLabel(status)));
    if (cleanText().includes(quote)) {
      li.append(button("cl-quote", shortQuote(quote), () => jumpTo(quote), uiText("Vis i teksten", "Show in the text")));
    } else {
      li.append(el("s", "cl-quote", shortQuote(quote)), " ", el("span", "cl-changed", uiText("Teksten er ændret her.", "The text has changed here.")));
    }
    const verdict = el("p", "cl-verdict");
    verdict.append(el("strong", null, statusLabel(status)));
    li.append(verdict);
    if (status === "korrekt" && !unfolded.has(quote)) {
      const more = button("cl-more", uiText("vis kilden", "show the source"), () => {
        unfolded.add(quote);
        ctx.redraw?.();
      });
      verdict.append(" ", more);
    } else {
      verdict.append(` · ${str(claim.explanation)}`);
      if (status === "ikke efterprøvet") {
        const was = statusLabel(claim.verdict);
        const line = isTrusted
          ? uiText(`Vurderingen fra ${aiName()} var »${was}«, men ingen kilde blev fundet på siden.`, `The verdict from ${aiName()} was "${was}", but no source was found on the page.`)
          : uiText(`Vurderingen i filen er »${was}«, men den er ikke tjekket her.`, `The verdict in the file is "${was}", but it was not checked here.`);
        li.append(el("p", "cl-unverified", line));
      }
      for (const s of sourcesOf(claim)) li.append(sourceLine(s, quote, "", isTrusted));
    }
    if (status !== "korrekt") {
      li.append(button("cl-tick", "✓", () => handle(block.id, index, quote, true), uiText("Markér som håndteret", "Mark as handled")));
    }
    return li;
  }

  function doneClaim(block, claim, index, mark) {
    const li = el("li", "cl-claim cl-done");
    const quote = str(claim.quote);
    li.append(el("span", "cl-quote", shortQuote(quote)));
    const how = mark?.how === "rettet" ? uiText("Rettet", "Fixed") : uiText("Står", "Kept");
    li.append(el("p", "cl-verdict", `${how} · ${shownDate(mark?.date)}`));
    li.append(button("cl-tick cl-ticked", "✓", () => handle(block.id, index, quote, false), uiText("Åbn påstanden igen", "Reopen the claim")));
    return li;
  }

  /** The claims of a fact-check block: open ones by status, then the handled ones. */
  function claimList(block, isTrusted) {
    const claims = claimsOf(block.data);
    const wrap = el("div", "cl-claims");
    if (claims.length === 0) {
      wrap.append(el("p", "cl-empty", uiText(`${aiName()} fandt ingen påstande, der kunne tjekkes.`, `${aiName()} found no claims to check.`)));
      return wrap;
    }
    const marks = isObject(block.data.handled) ? block.data.handled : {};
    const open = claims
      .filter((c) => !marks[String(c.index)])
      .map((c) => ({ ...c, order: statusOrder(claimStatus(c.claim, isTrusted)) }))
      .sort((a, b) => a.order - b.order);
    if (open.length > 0) {
      const list = el("ul", "cl-list");
      for (const c of open) list.append(openClaim(block, c.claim, c.index, isTrusted));
      wrap.append(list);
    }
    const done = claims.filter((c) => marks[String(c.index)]);
    if (done.length > 0) {
      const shown = !isTrusted || openHandled.has(block.id);
      const head = button("cl-done-head", uiText(`Håndteret (${done.length})`, `Handled (${done.length})`), () => {
        if (openHandled.has(block.id)) openHandled.delete(block.id);
        else openHandled.add(block.id);
        ctx.redraw?.();
      });
      head.setAttribute("aria-expanded", shown ? "true" : "false");
      wrap.append(head);
      if (shown) {
        const list = el("ul", "cl-list");
        for (const c of done) list.append(doneClaim(block, c.claim, c.index, marks[String(c.index)]));
        wrap.append(list);
      }
    }
    return wrap;
  }

  /** The findings of a research block, each with its source. */
  function findingList(block, isTrusted) {
    const findings = (Array.isArray(block.data.findings) ? block.data.findings : []).filter(isObject);
    if (findings.length === 0) return el("p", "cl-empty", uiText(`${aiName()} fandt ingen kilder.`, `${aiName()} found no sources.`));
    const list = el("ul", "cl-list");
    for (const f of findings) {
      const li = el("li", "cl-finding");
      li.append(el("p", "cl-summary-text", str(f.summary)));
      if (isObject(f.source)) li.append(sourceLine(f.source, null, str(f.summary), isTrusted));
      list.append(li);
    }
    return list;
  }

  function foreignNote(rest) {
    const p = el("p", "cl-foreign");
    p.append(el("strong", null, uiText("Fra filen, ikke tjekket her.", "From the file, not checked here.")), ` ${rest}`);
    return p;
  }

  function summary(claims, isTrusted, handled) {
    const box = el("div", "cl-summary");
    const bar = el("div", "cl-bar");
    for (const status of STATUSES) {
      const n = claims.filter((c) => claimStatus(c, isTrusted) === status).length;
      if (n === 0) continue;
      const seg = el("span", `cl-seg cl-s-${cssName(status)}`);
      seg.style.flexGrow = String(n);
      seg.title = statusLabel(status);
      bar.append(seg);
    }
    box.append(bar, el("p", "cl-tally", claimSummary(claims, isTrusted, handled)));
    return box;
  }

  function head(eyebrow, block) {
    const h = el("div", "cl-head");
    h.append(el("div", "cl-eyebrow", `${eyebrow} · ${shownDate(block.date)}`));
    h.append(button("cl-x", uiText("Fjern", "Remove"), () => removeBlock(block.id)));
    return h;
  }

  function blockElement(block) {
    const section = el("section", "cl-block");
    section.dataset.id = block.id;
    section.dataset.kind = block.kind;
    const data = isObject(block.data) ? block.data : {};
    block = { ...block, data };
    if (block.kind === "faktatjek") {
      const t = trusted(data.claims, data.seal);
      const ok = t === true;
      const what = str(data.what) || "teksten";
      const shownWhat = uiLang() === "en" ? (data.what ? englishScope(what) : "the text") : what;
      section.append(head(uiText(`Faktatjek af ${shownWhat}`, `Fact-check of ${shownWhat}`), block));
      if (t === false) section.append(foreignNote(uiText("Kør faktatjekket igen for at få kilderne efterprøvet.", "Run the fact-check again to have the sources verified.")));
      const claims = claimsOf(data).map((c) => c.claim);
      if (claims.length > 0) {
        // The summary counts by the list's own indexes.
        const list = Array.isArray(data.claims) ? data.claims.map((c) => (isObject(c) ? c : {})) : [];
        section.append(summary(list, ok, data.handled));
      }
      section.append(claimList(block, ok));
    } else {
      const t = trusted(data.findings, data.seal);
      section.append(head("Research", block));
      if (data.question !== undefined) section.append(el("p", "cl-q", str(data.question)));
      if (t === false) section.append(foreignNote(uiText("Citaterne er ikke efterprøvet på kilderne.", "The quotes are not verified against the sources.")));
      section.append(findingList(block, t === true));
    }
    return section;
  }

  /** The elements of the open text's answer blocks, the latest first. */
  function saved() {
    return findClaudeBlocks(text())
      .reverse()
      .map((b) => blockElement(b));
  }

  return { sealed, trusted, saved, claimList, findingList, sourceLine, handle, removeBlock, insertNote, clip, open, jumpTo, jump };
}

function CSS_escape(s) {
  return String(s).replace(/["\\]/g, "\\$&");
}
