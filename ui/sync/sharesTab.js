// The side panel's tab "deling": sharing the text or a passage with named
// guests, each guest's progress, and fetching their suggestions back in.
// Notes, dimmed spans and HTML comments stay at home: they are cut out of
// what the guests receive, and the backend puts them back on the way in.

import { EditorView } from "@codemirror/view";
import { uiLocale, uiText } from "../shared/i18n.js";
import { errorText, notify as bannerNotice, showBanner as bannerShow } from "../shared/banner.js";
import { icon } from "../shared/icons.js";
import { findNotes, resolvePending } from "../editor/critic.js";
import { dimmedRanges } from "../editor/dim.js";
import { commentRanges } from "../editor/textSyntax.js";

export const TAB_ID = "deling";
export const SHARE_DAYS = 30;
export const SHARES_STALE_MS = 30000;
export const ARMED_MS = 4000;

/** The ranges [from, to) that stay at home, sorted and merged where they touch or overlap. */
export function homeRanges(text) {
  text = String(text ?? "");
  const all = [
    ...commentRanges(text).map((r) => ({ from: r.from, to: r.to })),
    ...findNotes(text).map((r) => ({ from: r.from, to: r.to })),
    ...dimmedRanges(text).map((r) => ({ from: r.from, to: r.to })),
  ].sort((a, b) => a.from - b.from || a.to - b.to);
  const merged = [];
  for (const r of all) {
    const last = merged[merged.length - 1];
    if (last && r.from <= last.to) last.to = Math.max(last.to, r.to);
    else merged.push({ ...r });
  }
  return merged;
}

const AFTER_CUT = new Set([".", ",", ";", ":", "!", "?", ")", "»", "”"]);
const isBlank = (ch) => ch === " " || ch === "\t";
const isSpace = (ch) => /\s/.test(ch);

/** {base, removed}: the text without what stays at home, and the pieces cut with their places in `base`. */
export function splitForSharing(text) {
  text = String(text ?? "");
  let base = "";
  const removed = [];
  let r = 0;
  for (const range of homeRanges(text)) {
    let a = range.from;
    let o = range.to;
    if (a < r) continue;
    const lineStart = a === 0 || text[a - 1] === "\n";
    const lineEnd = o === text.length || text[o] === "\n";
    if (lineStart && lineEnd) {
      if (o < text.length) o += 1;
    } else if (a > r && isBlank(text[a - 1]) && (o === text.length || isSpace(text[o]) || AFTER_CUT.has(text[o]))) {
      a -= 1;
    }
    base += text.slice(r, a);
    removed.push({ at: base.length, text: text.slice(a, o) });
    r = o;
  }
  base += text.slice(r);
  return { base, removed };
}

/** The file's name without folder and without ".md", ".markdown" or ".txt". */
export function fileTitle(path) {
  const name = String(path ?? "").split(/[\\/]/).pop() ?? "";
  return name.replace(/\.(md|markdown|txt)$/i, "");
}

/** The first heading of `base`, else the file's name. */
export function shareTitle(base, path) {
  for (const line of String(base ?? "").split("\n")) {
    const m = /^#{1,6}\s(.*)$/.exec(line);
    if (m) return m[1].trim();
  }
  return fileTitle(path);
}

/** The names of the field: split at "," and ";", trimmed, empty ones left out. */
export function splitNames(text) {
  return String(text ?? "")
    .split(/[,;]/)
    .map((n) => n.trim())
    .filter((n) => n !== "");
}

/** The Danish possessive: an apostrophe after s, x or z, else "s". */
export function possessiveDa(name) {
  name = String(name ?? "");
  return /[sxz]$/i.test(name) ? `${name}'` : `${name}s`;
}

/** Whether a share still works at `now` (ms). */
export function isLive(share, now) {
  return !share.revoked && Number(share.expires) * 1000 >= now;
}

/** Whether a guest link has suggestions not yet fetched. */
export function hasNew(link) {
  return Number(link.rev) > Number(link.fetchedRev);
}

/** The links with new suggestions in the shares that are not stopped. */
export function freshCount(shares) {
  let n = 0;
  for (const s of shares ?? []) {
    if (s.revoked) continue;
    for (const l of s.links ?? []) if (hasNew(l)) n += 1;
  }
  return n;
}

/** The state line of a card: stopped, expired or until when it works. */
export function shareState(share, now) {
  if (share.revoked) return uiText("Stoppet", "Stopped");
  if (Number(share.expires) * 1000 < now) return uiText("Udløbet", "Expired");
  const date = new Date(Number(share.expires) * 1000).toLocaleDateString(uiLocale(), { day: "numeric", month: "long" });
  return uiText("Virker til ", "Works until ") + date;
}

/** A guest's progress. */
export function personStatus(link) {
  if (hasNew(link)) return uiText("Har nye forslag", "Has new suggestions");
  if (link.updated != null) return uiText("Intet nyt", "Nothing new");
  if (link.lastSeen != null) return uiText("Har set den", "Has seen it");
  return uiText("Har ikke åbnet den", "Hasn't opened it");
}

// The clipboard API where the page has it, else the older copy command.
async function defaultCopy(doc, text) {
  const nav = doc?.defaultView?.navigator;
  try {
    if (nav?.clipboard?.writeText) {
      await nav.clipboard.writeText(text);
      return;
    }
  } catch {
    // tried the other way below
  }
  const area = doc.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  doc.body.append(area);
  area.select();
  const ok = doc.execCommand?.("copy");
  area.remove();
  if (!ok) throw new Error(uiText("Udklipsholderen kunne ikke bruges.", "The clipboard could not be used."));
}

/**
 * One per text window. `host`: view() the editor, path() the open text's
 * path or null, open(path) opens a text here, redraw() redraws the panel
 * while "deling" shows. Also: invoke, document, and for tests showBanner,
 * notice, copy(text), now(), setTimeout, clearTimeout.
 */
export class SharesTab {
  constructor(host) {
    this.host = host;
    this.shares = [];
    this.loaded = 0;
    this.loading = false;
    this.error = null;
    this.doc = host.document ?? globalThis.document;
    this.invoke = host.invoke;
    this.showBanner = host.showBanner ?? ((message, actions, options) => bannerShow(message, actions, options));
    this.notice = host.notice ?? ((message) => bannerNotice(message));
    this.copy = host.copy ?? ((text) => defaultCopy(this.doc, text));
    this.now = host.now ?? (() => Date.now());
    this.setTimer = host.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = host.clearTimeout ?? ((id) => clearTimeout(id));
    this.dialog = null;
  }

  /** The tool panel's description of this tab. */
  tab() {
    return {
      id: TAB_ID,
      label: uiText("Deling", "Sharing"),
      group: "andre",
      icon: icon("people", this.doc),
      hint: uiText("Del teksten, og hent forslag tilbage", "Share the text and fetch suggestions back"),
      alert: () => this.fresh(),
      render: (el) => this.render(el),
    };
  }

  view() {
    return this.host.view?.() ?? null;
  }

  path() {
    return this.host.path?.() ?? null;
  }

  redraw() {
    this.host.redraw?.();
  }

  el(tag, cls, text) {
    const e = this.doc.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  button(cls, label, onClick) {
    const b = this.el("button", cls, label);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  fresh() {
    return freshCount(this.shares);
  }

  // ---- the share dialog -------------------------------------------------------

  share() {
    const path = this.path();
    const view = this.view();
    if (!path || !view) return;
    const snapshot = view.state.doc.toString();
    const sel = view.state.selection.main;
    const whole = sel.empty;
    const from = whole ? 0 : sel.from;
    const to = whole ? snapshot.length : sel.to;
    const { base, removed } = splitForSharing(snapshot.slice(from, to));
    if (base.trim() === "") {
      this.showBanner(uiText("Der er ikke noget at dele i det markerede.", "There is nothing to share in the selection."));
      return;
    }
    const title = shareTitle(base, path);
    this.closeDialog(false);

    const dialog = this.el("dialog", "structure-dialog small-dialog share-dialog");
    const heading = this.el("header", "dialog-head", whole ? uiText("Del teksten", "Share the text") : uiText("Del det markerede", "Share the selection"));
    const body = this.el("div", "modal-body");
    body.append(
      this.el(
        "p",
        "share-lead",
        uiText(
          `Noter, parkeret og dæmpet tekst bliver hjemme. Linkene virker i ${SHARE_DAYS} dage.`,
          `Notes, parked and dimmed text stay here. The links work for ${SHARE_DAYS} days.`,
        ),
      ),
    );
    const label = this.el("label", "share-label", uiText("Del med", "Share with"));
    const field = this.el("input", "share-names");
    field.type = "text";
    field.spellcheck = false;
    field.setAttribute("spellcheck", "false");
    field.placeholder = uiText("Ane, Bo", "Ann, Bob");
    label.append(field);
    const hint = this.el(
      "p",
      "share-hint",
      uiText(
        "Hver person får sit eget link. Det, de skriver, bliver forslag, som du henter ind under fanen Deling.",
        "Each person gets their own link. What they write becomes suggestions you fetch from the Sharing tab.",
      ),
    );
    body.append(label, hint);
    const foot = this.el("footer", "dialog-foot");
    const cancel = this.button("rp-btn share-cancel", uiText("Annullér", "Cancel"), () => this.closeDialog(true));
    const ok = this.button("rp-btn rp-btn-primary share-ok", uiText("Del", "Share"), () => submit());
    foot.append(cancel, ok);
    dialog.append(heading, body, foot);

    const submit = async () => {
      if (ok.disabled) return;
      const names = splitNames(field.value);
      if (names.length === 0) {
        field.focus();
        return;
      }
      ok.disabled = true;
      const req = { path, title, snapshot, from, to, base, removed, names, days: SHARE_DAYS };
      try {
        const entry = await this.invoke("share_create", { req });
        this.loaded = 0;
        if (this.dialog === dialog) this.showLinks(dialog, body, foot, entry, () => this.closeDialog(true));
        this.redraw();
      } catch (err) {
        ok.disabled = false;
        hint.className = "share-error";
        hint.textContent = errorText(err);
      }
    };
    field.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        submit();
      }
    });
    dialog.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        this.closeDialog(true);
      }
    });
    // A native dialog's own Escape closes it without our keydown in some engines.
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      this.closeDialog(true);
    });
    this.doc.body.append(dialog);
    this.dialog = dialog;
    if (typeof dialog.showModal === "function") {
      try {
        dialog.showModal();
      } catch {
        dialog.setAttribute("open", "");
      }
    } else dialog.setAttribute("open", "");
    field.focus();
    return dialog;
  }

  closeDialog(focusEditor) {
    const dialog = this.dialog;
    if (!dialog) return;
    this.dialog = null;
    try {
      if (typeof dialog.close === "function" && dialog.open) dialog.close();
    } catch {
      // removed below either way
    }
    dialog.remove();
    if (focusEditor) this.view()?.focus();
  }

  showLinks(dialog, body, foot, entry, close) {
    const heading = dialog.querySelector(".dialog-head");
    if (heading) heading.textContent = uiText("Delt", "Shared");
    body.replaceChildren(
      this.el(
        "p",
        "share-hint",
        uiText(
          "Send linket til hver person selv. Det virker kun for den, der har det.",
          "Send each person their link yourself. It only works for whoever has it.",
        ),
      ),
      ...(entry?.links ?? []).map((link) => this.linkRow(link)),
    );
    const done = this.button("rp-btn rp-btn-primary share-done", uiText("Færdig", "Done"), () => close());
    foot.replaceChildren(done);
    done.focus();
  }

  linkRow(link) {
    const row = this.el("div", "share-link");
    row.append(this.el("strong", "share-link-name", String(link.name ?? "")));
    if (link.url) {
      const field = this.el("input", "share-url");
      field.type = "text";
      field.readOnly = true;
      field.value = link.url;
      field.addEventListener("focus", () => field.select());
      const copy = this.button("rp-btn share-copy", uiText("Kopiér", "Copy"), async () => {
        try {
          await this.copy(link.url);
          copy.textContent = uiText("Kopieret", "Copied");
        } catch (err) {
          this.showBanner(errorText(err));
        }
      });
      const line = this.el("div", "share-link-line");
      line.append(field, copy);
      row.append(line);
    }
    return row;
  }

  // ---- the list -----------------------------------------------------------------

  render(container) {
    if (this.now() - this.loaded > SHARES_STALE_MS && !this.loading) this.load();
    const parts = [];
    if (this.path()) {
      const empty = this.view()?.state.selection.main.empty ?? true;
      const b = this.button(
        "rp-btn share-new",
        empty ? uiText("Del teksten …", "Share the text …") : uiText("Del det markerede …", "Share the selection …"),
        () => this.share(),
      );
      // Keep the editor's selection: pressing the button must not take it.
      b.addEventListener("mousedown", (e) => e.preventDefault());
      parts.push(b);
    }
    if (this.error) parts.push(this.el("p", "share-error", this.error));
    else if (this.shares.length === 0) {
      parts.push(
        this.el(
          "p",
          "share-empty",
          this.loading && this.loaded === 0
            ? uiText("Henter delinger …", "Loading shares …")
            : uiText(
                "Du har ikke delt noget endnu. Brug knappen ovenfor, eller markér et stykke og højreklik.",
                "You haven't shared anything yet. Use the button above, or select a passage and right-click.",
              ),
        ),
      );
    }
    for (const s of this.shares) parts.push(this.card(s));
    container.replaceChildren(...parts);
  }

  preload() {
    return this.load();
  }

  async load() {
    this.loading = true;
    try {
      const list = await this.invoke("share_list");
      this.shares = Array.isArray(list) ? list : [];
      this.error = null;
    } catch (err) {
      this.error = errorText(err);
    }
    this.loaded = this.now();
    this.loading = false;
    this.redraw();
  }

  card(share) {
    const now = this.now();
    const live = isLive(share, now);
    const card = this.el("div", "rp-card share-card");
    card.dataset.share = String(share.id);
    card.append(this.el("strong", "share-title", share.title ? String(share.title) : uiText("Uden titel", "Untitled")));
    const state = shareState(share, now);
    card.append(this.el("p", "share-sub", share.path ? `${fileTitle(share.path)} · ${state}` : state));
    for (const link of share.links ?? []) card.append(this.person(share, link, live));
    const actions = this.el("div", "share-actions");
    if (live) actions.append(this.action(uiText("Stop deling", "Stop sharing"), () => this.end(share, false)));
    actions.append(this.confirmed(uiText("Slet", "Delete"), uiText("Slet alligevel?", "Delete anyway?"), () => this.end(share, true)));
    card.append(actions);
    return card;
  }

  person(share, link, live) {
    const row = this.el("div", "share-person");
    row.dataset.link = String(link.id);
    row.append(this.el("span", "share-name", String(link.name ?? "")));
    const fresh = hasNew(link);
    row.append(this.el("span", fresh ? "share-status share-fresh" : "share-status", personStatus(link)));
    if (share.path && fresh) {
      row.append(
        this.button("rp-btn rp-btn-primary share-get", uiText("Hent forslag", "Fetch suggestions"), () =>
          this.fetch(share, link).catch((err) => this.showBanner(errorText(err))),
        ),
      );
    }
    if (link.url && live) {
      row.append(
        this.action(uiText("Kopiér link", "Copy link"), async () => {
          await this.copy(link.url);
          this.notice(uiText(`${possessiveDa(link.name)} link er kopieret.`, `${link.name}'s link is copied.`));
        }),
      );
    }
    return row;
  }

  confirmed(label, armedLabel, run) {
    const b = this.el("button", "rp-link share-action", label);
    b.type = "button";
    let timer = null;
    const disarm = () => {
      timer = null;
      b.textContent = label;
      b.classList.remove("share-armed");
    };
    b.addEventListener("click", async () => {
      if (timer === null) {
        b.textContent = armedLabel;
        b.classList.add("share-armed");
        timer = this.setTimer(disarm, ARMED_MS);
        return;
      }
      this.clearTimer(timer);
      disarm();
      await this.runDisabled(b, run);
    });
    return b;
  }

  action(label, run) {
    const b = this.button("rp-link share-action", label, async () => {
      if (b.disabled) return;
      await this.runDisabled(b, run);
    });
    return b;
  }

  // The button takes no second click while its action runs; a failure is shown.
  async runDisabled(b, run) {
    b.disabled = true;
    try {
      await run();
    } catch (err) {
      this.showBanner(errorText(err));
    } finally {
      b.disabled = false;
    }
  }

  async end(share, remove) {
    await this.invoke("share_end", { id: share.id, delete: remove });
    this.notice(
      remove
        ? uiText("Delingen er slettet, også på serveren.", "The share is deleted, also on the server.")
        : uiText("Delingen er stoppet. Linkene virker ikke længere.", "Sharing stopped. The links no longer work."),
    );
    this.loaded = 0;
    await this.load();
  }

  // ---- fetching suggestions ----------------------------------------------------

  async fetch(share, link, force = false) {
    if (!share.path) return;
    const name = String(link.name ?? "");
    // Compared exactly: on Linux two names that differ in case are two files.
    if (this.path() !== share.path) {
      try {
        await this.host.open(share.path);
      } catch (err) {
        this.showBanner(errorText(err));
        return;
      }
      // Opening may instead bring forward another window that has the text,
      // or fail on its own: never merge into a different text.
      if (this.path() !== share.path) {
        this.showBanner(
          uiText(
            "Den delte tekst er ikke åben i dette vindue, så forslagene er ikke hentet.",
            "The shared text isn't open in this window, so the suggestions weren't fetched.",
          ),
        );
        return;
      }
    }
    const view = this.view();
    if (!view) return;
    const current = view.state.doc.toString();
    let answer;
    try {
      answer = await this.invoke("share_merge", { id: share.id, link: link.id, current });
    } catch (err) {
      this.showBanner(errorText(err));
      return;
    }
    if (!force && resolvePending(answer.guest) !== resolvePending(answer.base)) {
      this.showBanner(
        uiText(
          `${name} har ændret teksten uden for forslagene. Ændringerne vil stå direkte i din tekst.`,
          `${name} changed the text outside the suggestions. The changes would go straight into your text.`,
        ),
        [
          {
            label: uiText("Hent alligevel", "Fetch anyway"),
            run: () => this.fetch(share, link, true).catch((err) => this.showBanner(errorText(err))),
          },
        ],
        { closable: true },
      );
      return;
    }
    const now = this.view();
    if (!now || now.state.doc.toString() !== current) {
      this.showBanner(uiText("Du skrev videre, mens forslagene blev hentet. Prøv igen.", "You kept writing while the suggestions loaded. Try again."));
      return;
    }
    const outcome = answer.outcome ?? {};
    if (outcome.kind === "nothing") {
      this.notice(uiText(`Ingen nye forslag fra ${name}.`, `No new suggestions from ${name}.`));
    } else if (outcome.kind === "changes") {
      const changes = (outcome.changes ?? []).map((c) => ({ from: c.from, to: c.to, insert: c.insert }));
      const at = changes.length > 0 ? changes[0].from : 0;
      now.dispatch({ changes, userEvent: "input.external", effects: EditorView.scrollIntoView(at, { y: "center" }) });
      try {
        await this.invoke("share_fetched", { id: share.id, link: link.id, shadow: outcome.shadow, rev: answer.rev });
        this.notice(
          uiText(
            `${possessiveDa(name)} forslag er hentet ind. Godtag eller afvis dem ét ad gangen.`,
            `${name}'s suggestions are in. Accept or reject them one at a time.`,
          ),
        );
      } catch (err) {
        this.showBanner(errorText(err));
      }
    } else if (outcome.kind === "conflict") {
      const part = String(outcome.part ?? "");
      // The web view may refuse a copy that no click started; the banner's
      // button then copies within its own click.
      let copied = true;
      try {
        await this.copy(part);
      } catch {
        copied = false;
      }
      const copyAgain = {
        label: uiText("Kopiér delen", "Copy the part"),
        run: () => this.copy(part).catch((err) => this.showBanner(errorText(err))),
      };
      this.showBanner(
        uiText(
          `Du har rettet de samme steder, som ${name} har forslag til, så de kan ikke flettes ind af sig selv. ${possessiveDa(name)} udgave af delen ligger på udklipsholderen, så du kan sætte den ind, hvor du vil.`,
          `You changed the same places ${name} has suggestions for, so they can't be merged automatically. ${name}'s version of the part is on the clipboard, so you can paste it where you like.`,
        ),
        copied ? [] : [copyAgain],
        { closable: true },
      );
    }
    this.loaded = 0;
    await this.load();
  }
}
