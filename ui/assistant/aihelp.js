// The AI help tab of a text window: readiness and consent, one queue of
// requests per window, the running request with its progress and Stop, and
// what each answer does to the text (dimming, a clean-up with the old text in
// the clippings, sealed answer blocks, saved command results).

import { uiLang, uiText } from "../shared/i18n.js";
import { askAiStatus } from "../shared/aistatus.js";
import { errorText } from "../shared/banner.js";
import { englishScope, findClaudeBlocks, storeClaudeBlock } from "../editor/claudeBlocks.js";
import { dimmedRanges, dimQuotes, parkDimmed, textBody } from "../editor/dim.js";
import { parkChanges, withoutParked } from "../editor/parked.js";
import { findStatusTag } from "../editor/textStatus.js";
import { unwatchRange, watchRange, watchedRange } from "../editor/watchRange.js";
import { createBlockPanel } from "./blocks.js";
import { clearResults, hasResults, locateFindings, onResultsChange, renderResults, saveResult } from "./results.js";

export const CONSENT_PREFIX = "kx-ai-ok-";

const str = (v) => (typeof v === "string" ? v : v == null ? "" : String(v));
// Paths that differ only by letter case are different files here.
const samePath = (a, b) => str(a) === str(b);
const wordCount = (text) => (text.match(/\S+/g) ?? []).length;
const UNCLEAR_LINE = /^\[\?\d+\] /;

/** The part of a path after its last "/" or "\". */
export function fileName(path) {
  const p = str(path);
  return p.slice(Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\")) + 1);
}

/** The scope label as the interface shows it. */
export const shownScope = (label) => (uiLang() === "en" ? englishScope(label) : label);

export const selectionLabel = (text) => `markeringen (${wordCount(text)} ord)`;

/**
 * The stretch a clean-up of the whole text works on: after a leading status
 * tag, up to the footnote definitions and program blocks at the end of the
 * text, trailing white space removed. Definitions further up go along.
 */
export function cleanupStretch(text) {
  const from = findStatusTag(text)?.to ?? 0;
  let to = Math.max(from, textBody(text).end);
  while (to > from && /\s/.test(text[to - 1])) to--;
  return { from, to };
}

// A footnote definition line: "[^label]:" at the start of a line.
const DEFINITION_LINE = /^\[\^[^\]\s]+\]:.*$/gm;

/** Whether every footnote definition of `sent` stands, as it was, in `cleaned`. */
export function keepsDefinitions(sent, cleaned) {
  const lines = str(cleaned).split("\n");
  return (str(sent).match(DEFINITION_LINE) ?? []).every((d) => lines.includes(d));
}

/** The usage line for a usage record, or "". */
export function usageLine(record) {
  const week = Number(record?.sevenDay);
  const hours = Number(record?.fiveHour);
  if (record?.sevenDay != null && Number.isFinite(week) && week >= 0.75) {
    const p = Math.round(week * 100);
    return uiText(`Du har brugt ${p} procent af ugens Claude-forbrug.`, `You have used ${p} percent of this week's Claude usage.`);
  }
  if (record?.fiveHour != null && Number.isFinite(hours) && hours >= 0.75) {
    const p = Math.round(hours * 100);
    return uiText(
      `Du har brugt ${p} procent af Claude-forbruget for de seneste fem timer.`,
      `You have used ${p} percent of your Claude usage for the last five hours.`,
    );
  }
  return "";
}

/** "{s} s" under a minute, "{m} min {s} s" from a minute on. */
export function elapsedText(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  return total < 60 ? `${total} s` : `${Math.floor(total / 60)} min ${total % 60} s`;
}

const countUnclear = (text) => str(text).split("\n").filter((l) => UNCLEAR_LINE.test(l)).length;

function dimmedNotice(n, w) {
  return uiText(
    `Dæmpet ${n} ${n === 1 ? "sted" : "steder"}, ${w} ord. Klik i dæmpet tekst for at fjerne dæmpningen.`,
    `Dimmed ${n} ${n === 1 ? "place" : "places"}, ${w} ${w === 1 ? "word" : "words"}. Click dimmed text to undim it.`,
  );
}

/** The clean-up notice; with `selection` the comment of unclear places stands right after it. */
export function cleanedNotice(a, selection = false) {
  const whereDa = selection ? "lige efter det renskrevne" : "nederst";
  const whereEn = selection ? "right after the cleaned-up passage" : "at the bottom";
  const da = a > 0 ? `, og ${a} uklare steder står i en kommentar ${whereDa}` : "";
  const en =
    a === 1 ? `, and ${a} unclear spot is listed in a comment ${whereEn}` : a > 1 ? `, and ${a} unclear spots are listed in a comment ${whereEn}` : "";
  return uiText(`Renskrevet. Den gamle tekst ligger i Fraklip${da}. Ctrl+Z fortryder.`, `Cleaned up. The old text is in Clippings${en}. Ctrl+Z undoes it.`);
}

const LEFT_ALONE = {
  changed: () =>
    uiText(
      "Teksten blev ændret undervejs, så den er ikke rørt. Renskriften ligger i Fraklip.",
      "The text changed in the meantime, so it was left alone. The clean-up is in Clippings.",
    ),
  comments: () =>
    uiText(
      "Teksten har kommentarer, som renskriften ikke kan bevare, så den er ikke rørt. Renskriften ligger i Fraklip.",
      "The text has comments that the clean-up cannot keep, so it was left alone. The clean-up is in Clippings.",
    ),
  notes: () =>
    uiText(
      "Renskriften ændrede tekstens fodnoter, så teksten er ikke rørt. Renskriften ligger i Fraklip.",
      "The clean-up changed the text's footnotes, so the text was left alone. The clean-up is in Clippings.",
    ),
};

/**
 * One per text window. `ctx`: view() → editor view or null; path() → the open
 * text's path or ""; show() → shows the tab and opens the side panel;
 * invoke(name, args) → promise; banners {show, notice, close}; channel(onmessage)
 * → a progress channel with close(); storage → a local storage (default: the
 * window's, looked up on use; may throw); undo(view);
 * window (events); document; now(); setInterval/clearInterval (optional).
 */
export class AiHelpPanel {
  constructor(ctx) {
    this.ctx = ctx;
    this.status = { kind: "idle" };
    this.ai = null;
    this.chain = Promise.resolve();
    this.waiting = 0;
    this.generation = 0;
    this.runningSince = 0;
    this.ticker = null;
    this.consent = null;
    this.pending = new Map();
    this.lastDoc = null;
    this.question = "";
    this.usage = "";
    this.body = null;
    this.focusNext = null;
    this.errorBanner = null;
    this.askedAtOpen = false;
    // Consent given where the storage could not keep it: held for the panel's life.
    this.remembered = new Set();
    this.blocks = createBlockPanel({
      view: () => this.view(),
      path: () => this.path(),
      invoke: (name, args) => this.invoke(name, args),
      banners: ctx.banners,
      aiName: () => this.aiName(),
      redraw: () => this.rerender(),
      store: (path, kind, data) => this.store(path, kind, data),
      document: ctx.document,
    });
    this.stopResults = onResultsChange((added) => (added ? this.showTab() : this.rerender()));
  }

  view() {
    return this.ctx.view() ?? null;
  }
  path() {
    return str(this.ctx.path());
  }
  invoke(name, args) {
    return this.ctx.invoke(name, args);
  }
  showTab() {
    this.ctx.show?.();
  }
  send(name, detail) {
    const w = this.ctx.window;
    if (w) w.dispatchEvent(new w.CustomEvent(name, { detail }));
  }
  text() {
    return this.view()?.state.doc.toString() ?? "";
  }

  aiName() {
    const chosen = this.ai?.providers?.find((p) => p?.id === this.ai?.chosen);
    return chosen?.name ? str(chosen.name) : uiText("AI-hjælpen", "AI help");
  }

  async refreshAi(refresh) {
    try {
      this.ai = await askAiStatus(refresh === true, (name, args) => this.invoke(name, args));
    } catch {
      this.ai = null;
    }
    this.rerender();
  }

  // ---- readiness and consent

  consentKey(id) {
    return CONSENT_PREFIX + id;
  }
  hasConsent(id) {
    if (this.remembered.has(id)) return true;
    try {
      return this.storage()?.getItem(this.consentKey(id)) === "1";
    } catch {
      // Unreadable storage: ask rather than send unasked.
      return false;
    }
  }
  // Looked up on each use: the page's storage itself may throw.
  storage() {
    return "storage" in this.ctx ? this.ctx.storage : this.ctx.window?.localStorage;
  }
  keepConsent(id) {
    this.remembered.add(id);
    try {
      this.storage()?.setItem(this.consentKey(id), "1");
    } catch {
      // held in memory only
    }
  }

  /** Whether the feature may run now; asks for consent and runs `then` after "Send". */
  async allowed(then) {
    const knownReady = !!this.ai?.providers?.find((p) => p?.id === this.ai?.chosen)?.ready;
    const refresh = this.ai !== null && !knownReady;
    try {
      this.ai = await askAiStatus(refresh, (name, args) => this.invoke(name, args));
    } catch (err) {
      this.ai = null;
      this.ctx.banners.show(errorText(err));
      return false;
    }
    const chosen = this.ai?.providers?.find((p) => p?.id === this.ai?.chosen) ?? null;
    if (!chosen || !chosen.ready) {
      const message = chosen
        ? `${str(chosen.name)}: ${str(chosen.detail)}`
        : uiText(
            "AI-hjælpen er ikke sat op. Den kan bruge dit eget Claude- eller ChatGPT-abonnement eller din nøgle til Gemini eller Mistral.",
            "AI help isn't set up. It can use your own Claude or ChatGPT subscription, or your key for Gemini or Mistral.",
          );
      this.ctx.banners.show(message, [{ label: uiText("Indstillinger", "Settings"), run: () => this.send("kx-open-settings", "ai") }], { closable: true });
      this.rerender();
      return false;
    }
    if (this.hasConsent(chosen.id)) return true;
    if (this.consent) this.consent.answer(false);
    this.consent = {
      name: str(chosen.name),
      answer: (yes) => {
        this.consent = null;
        if (yes) this.keepConsent(chosen.id);
        this.rerender();
        if (yes) then();
      },
    };
    this.showTab();
    this.rerender();
    return false;
  }

  // ---- scope

  scope() {
    const v = this.view();
    const sel = v?.state.selection.main;
    if (v && sel && !sel.empty) {
      const text = v.state.sliceDoc(sel.from, sel.to);
      return { text, label: selectionLabel(text) };
    }
    return { text: withoutParked(this.text()), label: "hele teksten" };
  }

  // ---- the queue

  /** Queues one request; resolves when the queue has passed it. */
  enqueue(label, command, args, onAnswer, show = true) {
    const generation = this.generation;
    const path = this.path();
    if (!path) return Promise.resolve();
    this.waiting += 1;
    if (show) this.showTab();
    this.rerender();
    const run = async () => {
      if (generation !== this.generation) return;
      this.waiting -= 1;
      const answer = await this.call(uiText(`${label} i ${fileName(path)}`, `${label} in ${fileName(path)}`), command, args, generation);
      if (answer !== undefined && generation === this.generation) await onAnswer(answer, path);
    };
    this.chain = this.chain.then(run).catch((err) => console.error(err));
    return this.chain;
  }

  async call(label, command, args, generation) {
    const progress = this.ctx.channel((message) => {
      if (generation !== this.generation) return;
      let record = message;
      if (typeof record === "string") {
        try {
          record = JSON.parse(record);
        } catch {
          return;
        }
      }
      if (record?.kind === "usage") this.usage = usageLine(record);
      else if (record?.kind === "step" && this.status.kind === "running") {
        this.status = { ...this.status, step: str(record.text) };
        this.rerender();
      }
    });
    this.status = { kind: "running", label, step: uiText(`Spørger ${this.aiName()}`, `Asking ${this.aiName()}`) };
    this.runningSince = this.now();
    this.rerender();
    try {
      const answer = await this.invoke(command, { ...args, progress });
      if (generation !== this.generation) return undefined;
      this.status = { kind: "idle" };
      return answer ?? null;
    } catch (err) {
      if (generation === this.generation) this.status = { kind: "error", message: errorText(err) };
      return undefined;
    } finally {
      progress?.close?.();
      this.rerender();
    }
  }

  now() {
    return this.ctx.now ? this.ctx.now() : Date.now();
  }

  stop() {
    this.generation += 1;
    this.waiting = 0;
    // Only this window's own running request is cancelled.
    if (this.status.kind === "running") this.invoke("claude_cancel", {}).catch(() => {});
    this.status = { kind: "idle" };
    this.rerender();
  }

  // ---- answers

  store(path, kind, data) {
    const v = this.view();
    if (v && samePath(path, this.path())) {
      v.dispatch({ changes: storeClaudeBlock(v.state.doc.toString(), kind, data), userEvent: "input.ai" });
      this.showTab();
    } else {
      const list = this.pending.get(path) ?? [];
      list.push({ kind, data });
      // Keyed by the exact path: paths that differ by letter case are different files here.
      this.pending.set(path, list);
      this.ctx.banners.notice(
        uiText(
          `${this.aiName()} er færdig med ${fileName(path)}. Svaret ligger der, når du åbner teksten igen.`,
          `${this.aiName()} is done with ${fileName(path)}. The answer will be there when you open the text again.`,
        ),
      );
    }
    this.rerender();
  }

  docOpened(path) {
    const key = str(path);
    if (this.lastDoc !== null && key !== this.lastDoc) clearResults();
    this.lastDoc = key;
    const list = this.pending.get(str(path));
    if (!list) return;
    this.pending.delete(str(path));
    const v = this.view();
    for (const b of list) v?.dispatch({ changes: storeClaudeBlock(v.state.doc.toString(), b.kind, b.data), userEvent: "input.ai" });
    const n = list.length;
    this.ctx.banners.notice(
      n === 1
        ? uiText("Et svar fra AI-hjælpen fra før er lagt ind i fanen AI-hjælp.", "An earlier answer from AI help has been added to the AI help tab.")
        : uiText(`${n} svar fra AI-hjælpen fra før er lagt ind i fanen AI-hjælp.`, `${n} earlier answers from AI help have been added to the AI help tab.`),
    );
    this.rerender();
  }

  reset() {
    this.rerender();
  }

  /** The "… Stop" banner of trim and clean-up; closed once the queue passed the request. */
  async withBanner(message, queued) {
    // A newer request makes the error of the one before it stale.
    if (this.errorBanner !== null) this.ctx.banners.close(this.errorBanner);
    this.errorBanner = null;
    const id = this.ctx.banners.show(message, [{ label: uiText("Stop", "Stop"), run: () => this.stop() }]);
    try {
      await queued;
    } finally {
      this.ctx.banners.close(id);
      if (this.status.kind === "error") this.errorBanner = this.ctx.banners.show(this.status.message);
    }
  }

  async cut(much) {
    if (!(await this.allowed(() => this.cut(much)))) return;
    const { text, label: scope } = this.scope();
    const label = much ? uiText("Skærer meget", "Trimming a lot") : uiText("Skærer lidt", "Trimming a little");
    const queued = this.enqueue(label, "claude_cut", { text, much: much === true }, (answer, path) => this.applyCut(answer, path), false);
    await this.withBanner(`${label} ${uiText("i", "in")} ${shownScope(scope)} …`, queued);
  }

  applyCut(answer, path) {
    const v = this.view();
    if (!v || !samePath(path, this.path())) return;
    const { changes, count, words } = dimQuotes(v.state.doc.toString(), Array.isArray(answer) ? answer : []);
    if (count === 0) {
      this.ctx.banners.notice(uiText(`${this.aiName()} fandt intet, der kunne skæres.`, `${this.aiName()} found nothing to trim.`));
      return;
    }
    v.dispatch({ changes, userEvent: "input.dim" });
    const undo = this.ctx.undo ?? (() => {});
    this.ctx.banners.show(
      dimmedNotice(count, words),
      [
        { label: uiText("Fortryd", "Undo"), run: () => undo(v) },
        {
          label: uiText("Flyt dæmpet til fraklip", "Move dimmed text to Clippings"),
          run: () => {
            const doc = v.state.doc.toString();
            const ranges = dimmedRanges(doc);
            if (ranges.length === 0) return;
            v.dispatch({ changes: parkDimmed(doc, ranges), userEvent: "delete.park" });
            this.send("kx-parked");
          },
        },
      ],
      { closable: true, perText: true },
    );
  }

  cleanRange() {
    const v = this.view();
    const sel = v?.state.selection.main;
    if (v && sel && !sel.empty) {
      const text = v.state.sliceDoc(sel.from, sel.to);
      return { from: sel.from, to: sel.to, text, label: selectionLabel(text), selection: true };
    }
    const doc = this.text();
    const { from, to } = cleanupStretch(doc);
    return { from, to, text: doc.slice(from, to), label: "hele teksten" };
  }

  async clean() {
    if (!(await this.allowed(() => this.clean()))) return;
    const range = this.cleanRange();
    if (range.text.trim() === "") {
      this.ctx.banners.notice(uiText("Der er ingen tekst at renskrive.", "There is no text to clean up."));
      return;
    }
    // Watched from now on: what the writer types in it or at its ends before the answer counts as a change.
    const v = this.view();
    const watched = v ? { view: v, id: watchRange(v, range.from, range.to) } : null;
    const queued = this.enqueue(
      uiText("Renskriver", "Cleaning up"),
      "claude_clean",
      { text: range.text },
      (answer, path) => this.applyClean(answer, path, range, watched),
      false,
    );
    try {
      await this.withBanner(uiText(`Renskriver ${range.label} …`, `Cleaning up ${englishScope(range.label)} …`), queued);
    } finally {
      if (watched) unwatchRange(watched.view, watched.id);
    }
  }

  applyClean(answer, path, range, watched = null) {
    const v = this.view();
    if (!v || !samePath(path, this.path())) {
      this.ctx.banners.notice(
        uiText("Teksten blev lukket, før renskriften var færdig. Intet er ændret.", "The text was closed before the clean-up was done. Nothing has changed."),
      );
      return;
    }
    const cleaned = str(answer);
    const doc = v.state.doc.toString();
    // Where the range is now; typing in it or at its ends changed it (a text opened anew is no longer watched).
    const now = watched ? (watched.view === v ? watchedRange(v, watched.id) : null) : { from: range.from, to: range.to, touched: false, acted: true };
    if (watched) unwatchRange(watched.view, watched.id);
    const from = now?.from ?? range.from;
    const to = now?.to ?? range.to;
    // The model never saw the comments, so replacing them would lose them.
    const why =
      !now || now.touched || doc.slice(from, to) !== range.text
        ? "changed"
        : range.text.includes("<!--")
          ? "comments"
          : !keepsDefinitions(range.text, cleaned)
            ? "notes"
            : null;
    if (why) {
      v.dispatch({ changes: parkChanges(doc, [cleaned], []), userEvent: "input.ai" });
      this.send("kx-parked");
      this.ctx.banners.notice(LEFT_ALONE[why]());
      return;
    }
    const park = parkChanges(doc, [range.text], []);
    // The caret goes to the cleaned text only when the writer has done nothing since: it never moves under them.
    const still = !now.acted;
    v.dispatch({
      changes: [{ from, to, insert: cleaned }, ...park],
      selection: still ? { anchor: from } : undefined,
      scrollIntoView: still,
      userEvent: "input.ai",
    });
    this.send("kx-parked");
    this.ctx.banners.notice(cleanedNotice(countUnclear(cleaned), range.selection === true));
  }

  async factcheck() {
    if (!(await this.allowed(() => this.factcheck()))) return;
    const { text, label } = this.scope();
    await this.enqueue(uiText(`Faktatjekker ${label}`, `Fact-checking ${englishScope(label)}`), "claude_factcheck", { text }, async (claims, path) => {
      const list = Array.isArray(claims) ? claims : [];
      await this.blocks.sealed(path, "faktatjek", { what: label, claims: list }, list);
    });
  }

  async research(question) {
    if (!(await this.allowed(() => this.research(question)))) return;
    const text = withoutParked(this.text());
    await this.enqueue(uiText("Researcher", "Researching"), "claude_research", { question, text }, async (findings, path) => {
      const list = Array.isArray(findings) ? findings : [];
      await this.blocks.sealed(path, "research", { question, findings: list }, list);
    });
  }

  async runCommandAi(command, text, offset) {
    if (str(text).trim() === "") {
      this.ctx.banners.notice(uiText("Der er ingen tekst at sende.", "There is no text to send."));
      return;
    }
    if (!(await this.allowed(() => this.runCommandAi(command, text, offset)))) return;
    const title = `/${str(command?.name)}`;
    const output = command?.output || "findings";
    const args = { instruction: str(command?.body), output, text, builtin: command?.source === "builtin" };
    await this.enqueue(title, "ai_command", args, (answer, path) => {
      const v = this.view();
      if (!v || !samePath(path, this.path())) return;
      const from = uiText(`Svar fra ${str(answer?.provider)}.`, `Answer from ${str(answer?.provider)}.`);
      // The answer carries both lists; the command's output kind says which one counts.
      if (output === "questions") {
        const questions = Array.isArray(answer?.questions) ? answer.questions : [];
        const none = questions.length === 0 ? ` ${uiText("Ingen spørgsmål.", "No questions.")}` : "";
        saveResult(v, { kind: "questions", title, questions, note: from + none }, offset);
      } else {
        const findings = Array.isArray(answer?.findings) ? answer.findings : [];
        const none = findings.length === 0 ? ` ${uiText("Ingen fund.", "No findings.")}` : "";
        saveResult(v, { kind: "findings", title, findings: locateFindings(text, findings), note: from + none }, offset);
      }
    });
  }

  // ---- drawing

  rerender() {
    const b = this.body;
    if (!b || !b.isConnected || b.getAttribute("data-tab") !== "claude" || b.closest?.("[hidden]")) return;
    this.render(b);
  }

  el(tag, className, content) {
    const e = this.ctx.document.createElement(tag);
    if (className) e.className = className;
    if (content !== undefined) e.textContent = content;
    return e;
  }
  button(className, label, run) {
    const b = this.el("button", className, label);
    b.type = "button";
    b.addEventListener("click", run);
    return b;
  }

  actionRow() {
    const row = this.el("div", "rp-row cl-actions");
    const trim = this.button("rp-btn cl-menu-btn", uiText("Skær", "Trim"), () => {
      const open = row.querySelector(".cl-menu");
      if (open) {
        open.remove();
        trim.setAttribute("aria-expanded", "false");
        return;
      }
      const menu = this.el("div", "cl-menu");
      menu.setAttribute("role", "menu");
      for (const [label, much] of [
        [uiText("Skær lidt", "Trim a little"), false],
        [uiText("Skær meget", "Trim a lot"), true],
      ]) {
        const item = this.button("cl-menu-item", label, () => {
          menu.remove();
          trim.setAttribute("aria-expanded", "false");
          this.cut(much);
        });
        item.setAttribute("role", "menuitem");
        menu.append(item);
      }
      trim.after(menu);
      trim.setAttribute("aria-expanded", "true");
      menu.querySelector("button")?.focus();
    });
    trim.setAttribute("aria-haspopup", "menu");
    trim.setAttribute("aria-expanded", "false");
    trim.append(this.el("span", "cl-chevron", " ▾"));
    const check = this.button("rp-btn cl-factcheck", uiText("Faktatjek", "Fact-check"), () => this.factcheck());
    const clean = this.button("rp-btn cl-clean", uiText("Renskriv", "Clean up"), () => this.clean());
    clean.title = uiText(
      "Ret tastefejl, tegnsætning og afsnit i teksten. Den gamle tekst lægges i Fraklip (markér et stykke for kun at renskrive det)",
      "Fix typos, punctuation and paragraphs in the text. The old text goes to Clippings (select a passage to clean up only that)",
    );
    row.append(trim, check, clean);
    return row;
  }

  consentBlock() {
    const c = this.consent;
    const box = this.el("div", "cl-message cl-consent");
    box.setAttribute("role", "status");
    box.append(
      this.el(
        "p",
        "",
        uiText(
          `Teksten, eller det du har markeret, sendes til ${c.name} via din egen konto. Morvela ser den ikke.`,
          `The text, or what you have selected, is sent to ${c.name} through your own account. Morvela doesn't see it.`,
        ),
      ),
    );
    const row = this.el("div", "rp-row");
    row.append(
      this.button("rp-btn rp-btn-primary cl-send", uiText("Send", "Send"), () => c.answer(true)),
      this.button("rp-btn cl-cancel", uiText("Annullér", "Cancel"), () => c.answer(false)),
    );
    box.append(row);
    return box;
  }

  askForm() {
    const form = this.el("form", "cl-ask");
    const field = this.el("input");
    field.type = "text";
    field.placeholder = uiText("Spørg om noget, og tryk Enter", "Ask something and press Enter");
    field.setAttribute("aria-label", uiText("Spørgsmål til research", "Research question"));
    field.value = this.question;
    field.addEventListener("input", () => (this.question = field.value));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const q = field.value.trim();
      if (!q) return;
      this.question = "";
      field.value = "";
      this.research(q);
    });
    form.append(field);
    return form;
  }

  queueLine() {
    if (this.waiting <= 0) return null;
    const n = this.waiting;
    return this.el(
      "p",
      "cl-queue",
      n === 1 ? uiText("Ét kald venter i kø.", "One request is waiting in line.") : uiText(`${n} kald venter i kø.`, `${n} requests are waiting in line.`),
    );
  }

  statusBlock(hasAnswers) {
    const out = [];
    const s = this.status;
    if (s.kind === "running") {
      const box = this.el("div", "cl-running");
      box.setAttribute("role", "status");
      const title = this.el("p", "cl-label");
      const link = this.button("cl-stop", uiText("Stop", "Stop"), () => this.stop());
      title.append(this.el("strong", "", s.label), " ", link);
      const elapsed = this.el("span", "cl-elapsed", elapsedText(this.now() - this.runningSince));
      box.append(this.el("div", "cl-progress"), title, this.el("p", "cl-step", s.step), elapsed);
      out.push(box);
      this.tick(elapsed);
    } else if (s.kind === "error") {
      out.push(this.el("p", "cl-message cl-error", s.message));
    } else if (this.ai && !(this.ai.providers ?? []).some((p) => p?.ready)) {
      out.push(
        this.el(
          "p",
          "cl-intro",
          uiText(
            "AI-hjælpen bruger dit eget Claude- eller ChatGPT-abonnement eller din nøgle til Gemini eller Mistral. Den er ikke sat op endnu.",
            "AI help uses your own Claude or ChatGPT subscription, or your key for Gemini or Mistral. It isn't set up yet.",
          ),
        ),
        this.button("rp-btn rp-btn-primary cl-setup", uiText("Sæt AI-hjælpen op", "Set up AI help"), () => this.send("kx-open-settings", "ai")),
      );
    } else if (!hasAnswers) {
      const n = this.aiName();
      out.push(
        this.el(
          "p",
          "cl-intro",
          uiText(
            `${n} læser kun med, når du beder om det. Har du markeret noget, gælder det kun markeringen. Teksten sendes til ${n} via din egen konto.`,
            `${n} only reads along when you ask. If you have selected something, only the selection is used. The text is sent to ${n} through your own account.`,
          ),
        ),
      );
    }
    const q = this.queueLine();
    if (q) out.push(q);
    return out;
  }

  tick(elapsed) {
    const every = this.ctx.setInterval ?? ((f, ms) => setInterval(f, ms));
    const stopTick = this.ctx.clearInterval ?? ((t) => clearInterval(t));
    if (this.ticker !== null) stopTick(this.ticker);
    this.ticker = every(() => {
      if (!elapsed.isConnected || this.status.kind !== "running") {
        stopTick(this.ticker);
        this.ticker = null;
        return;
      }
      elapsed.textContent = elapsedText(this.now() - this.runningSince);
    }, 1000);
  }

  render(body) {
    this.body = body;
    // The provider's name and whether it is set up, known from the first view on.
    if (this.ai === null && !this.askedAtOpen) {
      this.askedAtOpen = true;
      this.refreshAi(false);
    }
    body.replaceChildren();
    const blocks = findClaudeBlocks(this.text());
    const results = renderResults();
    const hasAnswers = blocks.length > 0 || hasResults();
    body.append(this.actionRow());
    if (this.consent) body.append(this.consentBlock());
    body.append(this.askForm(), ...this.statusBlock(hasAnswers), ...results, ...this.blocks.saved());
    if (this.usage) body.append(this.el("p", "cl-usage", this.usage));
    const page = this.ctx.document.body;
    page?.classList.toggle("rp-wide", hasAnswers || this.status.kind === "running");
    if (this.focusNext) {
      const block = [...body.querySelectorAll(".cl-block")].find((b) => b.dataset.id === this.focusNext);
      const target = block?.querySelector(".cl-tick:not(.cl-ticked)") ?? block?.querySelector("summary, .cl-handled-head");
      target?.focus();
      this.focusNext = null;
    }
  }
}
