// The settings' commands tab: the writer's and the built-in slash commands
// in a list with their switches, a form to build or change one with a live
// check and a trial run, a proposal to look at before it is saved, and a
// description the language model turns into a proposal. Nothing here runs a
// command on the text.

import { uiLang, uiText } from "../shared/i18n.js";
import { shownText } from "../shared/shownText.js";
import { invoke as bridgeInvoke } from "../shared/ipc.js";
import { errorText, notify as bannerNotice } from "../shared/banner.js";
import { askAiStatus } from "../shared/aistatus.js";
import { count } from "../editor/count.js";
import { withoutParked } from "../editor/parked.js";
import { BLOCKS, blockNamed } from "./blocks.js";
import { templateFields } from "./template.js";
import {
  broken_commands,
  check_command,
  command_entries,
  delete_command,
  onCommandsChanged,
  save_command,
  set_command_enabled,
} from "./store.js";
import {
  KINDS,
  MAX_SHOWN_ERRORS,
  MAX_STEPS,
  catalogText,
  commandOf,
  draftOf,
  formErrors,
  freeName,
  newDraft,
  newStep,
  nextFillIn,
  scopeForKind,
  selectionTemplate,
  shortcutOwner,
  takenNames,
  trialRun,
  typedName,
} from "./draft.js";

export const TAB_ID = "kommandoer";
const SHORTCUTS = ["F5", "F6", "F8", "F9"];
const CONSENT = "kx-ai-ok-";
const DESCRIBE_CONSENT = "kx-ai-describe-ok-";

const KIND_LABEL = {
  template: ["Skabelon", "Template"],
  transform: ["Omformning", "Transform"],
  check: ["Tjek", "Check"],
  ai: ["AI", "AI"],
};
const KIND_GROUP = {
  template: ["Skabeloner", "Templates"],
  transform: ["Omformninger", "Transforms"],
  check: ["Tjek", "Checks"],
  ai: ["AI", "AI"],
};
const KIND_EXPLAINED = {
  template: ["Sætter en tekst ind ved markøren. Felterne udfyldes, når du bruger den.", "Inserts a text at the cursor. The fields are filled in when you use it."],
  transform: ["Laver det markerede om i faste trin. Ét Ctrl+Z fortryder det hele.", "Changes the selection in fixed steps. One Ctrl+Z undoes it all."],
  check: ["Læser kun. Peger på de ord, du vil undgå.", "Only reads. Points to the words you want to avoid."],
  ai: ["Sender teksten med din instruks. Svaret peger og spørger, det skriver aldrig tekst.", "Sends the text with your instruction. The answer points and asks, it never writes text."],
};
const OPTION_LABEL = {
  word: ["kun hele ord", "whole words only"],
  case: ["forskel på store og små bogstaver", "match upper and lower case"],
  da: ["danske »«", "Danish »«"],
  en: ["engelske “ ”", "English “ ”"],
  around: ["sæt citationstegn om teksten", "put quotation marks around the text"],
  desc: ["omvendt rækkefølge", "descending"],
  upper: ["STORE BOGSTAVER", "UPPER CASE"],
  lower: ["små bogstaver", "lower case"],
  sentence: ["Stort begyndelsesbogstav", "Sentence case"],
  bullets: ["punkter", "bullets"],
  numbered: ["tal", "numbers"],
  tasks: ["tjekliste", "task list"],
  none: ["ingen liste", "no list"],
  format: ["formatering", "formatting"],
  links: ["links", "links"],
  0: ["brødtekst", "body text"],
  1: ["overskrift 1", "heading 1"],
  2: ["overskrift 2", "heading 2"],
  3: ["overskrift 3", "heading 3"],
  4: ["overskrift 4", "heading 4"],
};
const t2 = (pair) => uiText(pair[0], pair[1]);

/** One commands tab per text window. */
export class CommandsPanel {
  /**
   * `view`: the window's editor view (or a function giving it). `hooks`:
   * notice, fileContext, focusEditor, closeSettings, and for tests invoke,
   * storage (a function giving the local storage), doc.
   */
  constructor(view, hooks = {}) {
    this.viewOf = typeof view === "function" ? view : () => view;
    this.hooks = hooks;
    this.doc = hooks.doc ?? globalThis.document;
    this.win = this.doc.defaultView ?? globalThis.window;
    this.invoke = hooks.invoke ?? bridgeInvoke;
    this.mode = "list";
    this.ai = null;
    this.confirmDelete = null;
    this.form = null;
    this.proposal = null;
    this.describe = { text: "", busy: false, message: "", asking: false, runs: 0 };
    // "Send" answers that could not be stored hold for this panel's life.
    this.consented = new Set();
    this.root = this.doc.createElement("div");
    this.root.className = "cx";
    this.root.addEventListener("keydown", (e) => this.onKey(e));
    this.stopListening = onCommandsChanged(() => this.refresh());
    this.onAiChanged = () => this.askAi(true);
    this.win?.addEventListener("kx-ai-changed", this.onAiChanged);
    this.askAi(false);
    this.render();
  }

  /** Puts the tab's content into `parent` (the settings build a fresh one each time). */
  mount(parent) {
    parent.append(this.root);
    this.render();
  }

  destroy() {
    this.stopListening();
    this.win?.removeEventListener("kx-ai-changed", this.onAiChanged);
  }

  refresh() {
    if (this.mode === "list" || this.mode === "form") this.render();
  }

  async askAi(refresh) {
    try {
      const status = await askAiStatus(refresh, (name, args) => this.invoke(name, args));
      const chosen = status?.providers?.find((p) => p?.id === status?.chosen) ?? null;
      this.ai = chosen && chosen.ready ? { id: String(chosen.id), name: String(chosen.name ?? chosen.id) } : null;
    } catch {
      this.ai = null;
    }
    this.render();
  }

  notice(message) {
    (this.hooks.notice ?? bannerNotice)(message);
  }

  view() {
    return this.viewOf() ?? null;
  }

  onKey(e) {
    if (e.key !== "Escape" || e.ctrlKey || e.altKey || e.metaKey) return;
    e.preventDefault();
    e.stopPropagation();
    if (this.hooks.focusEditor) this.hooks.focusEditor();
    else this.view()?.focus();
  }

  entries() {
    return command_entries(uiLang());
  }

  // ---- drawing

  el(tag, className, text, attrs = {}) {
    const node = this.doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    for (const [k, v] of Object.entries(attrs)) {
      if (k === "key") node.dataset.key = v;
      else if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? "" : String(v));
    }
    return node;
  }

  button(text, key, onClick, className = "cx-btn") {
    const b = this.el("button", className, text, { key, type: "button" });
    b.addEventListener("click", onClick);
    return b;
  }

  link(text, key, onClick) {
    return this.button(text, key, onClick, "settings-link");
  }

  head(title, onBack) {
    const head = this.el("div", "cx-head");
    head.append(this.el("h3", "cx-title", title), this.link(uiText("Tilbage", "Back"), "back", onBack));
    return head;
  }

  /** Draws the mode again; the focused control (by its key) and the scroll position survive. */
  render() {
    const active = this.doc.activeElement;
    const focusKey = active && this.root.contains(active) ? active.dataset?.key ?? null : null;
    const caret = focusKey && typeof active.selectionStart === "number" ? [active.selectionStart, active.selectionEnd, active.scrollTop] : null;
    const scrolled = [];
    for (let p = this.root.parentElement; p; p = p.parentElement) if (p.scrollTop) scrolled.push([p, p.scrollTop]);
    const parts = this.mode === "form" ? this.formView() : this.mode === "proposal" ? this.proposalView() : this.mode === "describe" ? this.describeView() : this.listView();
    this.root.dataset.mode = this.mode;
    this.root.replaceChildren(...parts);
    for (const [p, top] of scrolled) p.scrollTop = top;
    if (focusKey) this.focusKey(focusKey, caret);
  }

  focusKey(key, caret = null) {
    const target = [...this.root.querySelectorAll("[data-key]")].find((n) => n.dataset.key === key && !n.disabled);
    if (!target) return false;
    target.focus();
    if (caret && typeof target.setSelectionRange === "function") {
      try {
        target.setSelectionRange(caret[0], caret[1]);
        target.scrollTop = caret[2];
      } catch {
        // not a text field
      }
    }
    return true;
  }

  // ---- the list

  listView() {
    const out = [this.newBox()];
    const broken = broken_commands(uiLang());
    if (broken.length > 0) {
      const group = this.el("div", "cx-group cx-broken");
      group.append(this.el("h3", "", uiText("Kan ikke læses", "Can't be read")));
      for (const b of broken) group.append(this.brokenRow(b));
      out.push(group);
    }
    const entries = this.entries();
    const own = entries.filter((e) => e.command.source === "user");
    const mine = this.el("div", "cx-group cx-own");
    mine.append(this.el("h3", "", uiText("Egne", "Your own")));
    if (own.length === 0) {
      // Describing needs AI help; without it the box above offers only "Byg selv".
      const none = this.ai
        ? uiText("Du har ingen endnu. Beskriv en ovenfor, eller tilpas en af dem herunder.", "You have none yet. Describe one above, or customize one of those below.")
        : uiText("Du har ingen endnu. Byg en selv ovenfor, eller tilpas en af dem herunder.", "You have none yet. Build one yourself above, or customize one of those below.");
      mine.append(this.el("p", "cx-empty", none));
    }
    for (const e of own) mine.append(this.row(e));
    out.push(mine);
    for (const kind of KINDS) {
      const list = entries.filter((e) => e.command.source !== "user" && e.command.kind === kind);
      if (list.length === 0) continue;
      const group = this.el("div", "cx-group cx-builtin");
      group.dataset.kind = kind;
      group.append(this.el("h3", "", t2(KIND_GROUP[kind])));
      for (const e of list) group.append(this.row(e));
      out.push(group);
    }
    return out;
  }

  newBox() {
    const box = this.el("div", "cx-group cx-new");
    if (this.ai) {
      const label = this.el("label", "cx-label", uiText("Ny kommando: hvad skal den gøre?", "New command: what should it do?"));
      const area = this.el("textarea", "cx-describe", null, {
        key: "describe",
        rows: 3,
        maxlength: 1000,
        placeholder: uiText(
          "Fx: sæt en tom tjekliste ind, find ordene måske og nok, eller gør linjerne til en nummereret liste",
          "E.g. insert an empty checklist, find the words maybe and quite, or turn the lines into a numbered list",
        ),
      });
      area.value = this.describe.text;
      area.addEventListener("input", () => (this.describe.text = area.value));
      area.addEventListener("keydown", (e) => {
        if (e.key === "Enter" && e.ctrlKey) {
          e.preventDefault();
          this.startDescribe();
        }
      });
      label.append(area);
      box.append(label, this.button(uiText("Lav kommandoen", "Make the command"), "suggest", () => this.startDescribe()));
    } else {
      box.append(
        this.el("h3", "", uiText("Ny kommando", "New command")),
        this.el("p", "cx-hint", uiText("Sæt AI-hjælp op på fanen AI-hjælp ovenfor, så kan du beskrive en ny kommando med dine egne ord.", "Set up AI help on the AI help tab above, and you can describe a new command in your own words.")),
      );
    }
    box.append(this.link(uiText("Byg selv", "Build it yourself"), "new", () => this.openForm(newDraft(), uiText("Ny kommando", "New command"), "", null)));
    return box;
  }

  // The question that replaces a row's tools while a deletion is asked about.
  deleteQuestion(path, label) {
    const ask = this.el("div", "cx-confirm");
    ask.append(
      this.el("span", "", uiText(`Læg ${label} i papirkurven?`, `Move ${label} to the Trash?`)),
      this.button(uiText("Slet", "Delete"), "delete-yes", () => this.remove(path, label), "cx-btn cx-danger"),
      this.button(uiText("Behold", "Keep"), "delete-no", () => {
        this.confirmDelete = null;
        this.render();
        this.focusKey(`delete:${path}`);
      }),
    );
    return ask;
  }

  fileTools(path, label) {
    if (this.confirmDelete === path) return this.deleteQuestion(path, label);
    const tools = this.el("div", "cx-tools");
    tools.append(
      this.link(uiText("Åbn som fil", "Open as file"), `file:${path}`, () => this.openFile(path)),
      this.link(uiText("Slet", "Delete"), `delete:${path}`, () => {
        this.confirmDelete = path;
        this.render();
        this.focusKey("delete-no");
      }),
    );
    return tools;
  }

  brokenRow(b) {
    const row = this.el("div", "cx-row cx-broken-row");
    row.append(this.el("div", "cx-file", shownText(b.fileName)));
    const list = this.el("ul", "cx-errors");
    for (const e of (b.errors ?? []).slice(0, 5)) list.append(this.el("li", "", (e.line > 0 ? uiText(`Linje ${e.line}: `, `Line ${e.line}: `) : "") + e.message));
    row.append(list, this.fileTools(b.path, shownText(b.fileName)));
    return row;
  }

  row({ command: c, enabled }) {
    const row = this.el("div", enabled ? "cx-row" : "cx-row cx-off");
    const user = c.source === "user";
    const sw = this.el("input", "cx-switch", null, {
      key: `switch:${user ? "user" : "builtin"}:${c.name}`,
      type: "checkbox",
      role: "switch",
      title: enabled ? uiText("Slå fra", "Turn off") : uiText("Slå til", "Turn on"),
      "aria-label": `/${c.name}`,
    });
    sw.checked = enabled;
    sw.addEventListener("change", () => set_command_enabled(c.name, sw.checked).catch((err) => this.notice(errorText(err))));
    const main = this.el("div", "cx-main");
    const line = this.el("div", "cx-line");
    line.append(this.el("span", "cx-name", shownText(`/${c.name}`)), this.el("span", "cx-kind", t2(KIND_LABEL[c.kind] ?? [c.kind, c.kind])));
    if (c.lang && c.lang !== uiLang()) line.append(this.el("span", "cx-lang", c.lang === "da" ? uiText("kun dansk", "Danish only") : uiText("kun engelsk", "English only")));
    if (c.shortcut) line.append(this.el("kbd", "cx-key", c.shortcut));
    main.append(line, this.el("div", "cx-desc", shownText(c.description)));
    row.append(sw, main);
    if (user) {
      const tools = this.fileTools(c.path, `/${c.name}`);
      if (this.confirmDelete !== c.path) {
        tools.prepend(this.link(uiText("Ret", "Edit"), `edit:user:${c.name}`, () => this.openForm(draftOf(c), uiText(`Ret /${c.name}`, `Edit /${c.name}`), "", c.path)));
      }
      row.append(tools);
    } else {
      const tools = this.el("div", "cx-tools");
      tools.append(
        this.link(uiText("Tilpas", "Customize"), `edit:builtin:${c.name}`, () =>
          this.openForm(
            draftOf({ ...c, source: "user" }),
            uiText(`Tilpas /${c.name}`, `Customize /${c.name}`),
            uiText("Du retter i din egen kopi. Den går forud for den indbyggede, så længe den har samme navn.", "You are editing your own copy. It replaces the built-in one as long as it has the same name."),
            null,
          ),
        ),
      );
      row.append(tools);
    }
    return row;
  }

  openFile(path) {
    this.win?.dispatchEvent(new this.win.CustomEvent("kx-open-link", { detail: String(path).replaceAll("%", "%25") }));
    this.hooks.closeSettings?.();
  }

  async remove(path, label) {
    this.confirmDelete = null;
    try {
      await delete_command(path);
      this.notice(uiText(`${label} ligger i papirkurven.`, `${label} is in the Trash.`));
    } catch (err) {
      this.notice(errorText(err));
    }
    this.render();
  }

  toList(focus = null) {
    this.mode = "list";
    this.form = null;
    this.proposal = null;
    this.confirmDelete = null;
    this.render();
    if (!focus || !this.focusKey(focus)) this.focusKey("new");
  }

  // ---- the form

  openForm(draft, title, hint, path) {
    this.form = { title, hint, draft, path, touched: new Set(), failure: "", trial: null };
    this.mode = "form";
    this.render();
    this.focusKey("name");
  }

  // A change of the draft: the trial is stale, and the group is now touched.
  changed(group, redraw = true) {
    if (group) this.form.touched.add(group);
    this.form.trial = null;
    if (redraw) this.render();
  }

  errorList(messages, className = "cx-errors") {
    const list = this.el("ul", className);
    list.setAttribute("role", "alert");
    for (const m of messages.slice(0, MAX_SHOWN_ERRORS)) list.append(this.el("li", "", m));
    return list;
  }

  field(labelText, control, errors, touched) {
    const box = this.el("div", "cx-field");
    const label = this.el("label", "cx-label", labelText);
    box.append(label, control);
    if (touched && errors.length > 0) box.append(this.errorList(errors));
    return box;
  }

  choiceButtons(name, options, current, onPick) {
    const group = this.el("div", "st-choices");
    group.setAttribute("role", "radiogroup");
    group.setAttribute("aria-label", name);
    for (const o of options) {
      const b = this.button(o.label, o.key, () => onPick(o.value), "");
      b.setAttribute("role", "radio");
      b.setAttribute("aria-checked", o.value === current ? "true" : "false");
      group.append(b);
    }
    return group;
  }

  formView() {
    const f = this.form;
    const d = f.draft;
    const entries = this.entries();
    const errs = formErrors(d, entries, f.path, uiLang());
    const out = [this.head(f.title, () => this.toList())];
    if (f.hint) out.push(this.el("p", "cx-hint", f.hint));

    const kindBox = this.el("div", "cx-field");
    kindBox.append(
      this.el("div", "cx-label", uiText("Slags", "Kind")),
      this.choiceButtons(
        uiText("Slags", "Kind"),
        KINDS.map((k) => ({ label: t2(KIND_LABEL[k]), key: `cmd-kind:${k}`, value: k })),
        d.kind,
        (k) => {
          d.kind = k;
          if (!d.scopeChosen) d.scope = scopeForKind(k);
          this.changed(null);
        },
      ),
      this.el("p", "cx-hint", t2(KIND_EXPLAINED[d.kind])),
    );
    out.push(kindBox);

    const nameWrap = this.el("div", "cx-name-field");
    const name = this.el("input", "cx-input", null, { key: "name", maxlength: 24, spellcheck: "false", "aria-label": uiText("Navn", "Name") });
    name.value = d.name;
    name.addEventListener("input", () => {
      const kept = typedName(name.value);
      if (kept !== name.value) {
        const at = Math.max(0, (name.selectionStart ?? kept.length) - (name.value.length - kept.length));
        name.value = kept;
        name.setSelectionRange(at, at);
      }
      d.name = kept;
      this.changed("name");
    });
    nameWrap.append(this.el("span", "cx-slash", "/"), name);
    out.push(this.field(uiText("Navn", "Name"), nameWrap, errs.name, f.touched.has("name")));

    const desc = this.el("input", "cx-input", null, { key: "description", maxlength: 80, "aria-label": uiText("Beskrivelse", "Description") });
    desc.value = d.description;
    desc.addEventListener("input", () => {
      d.description = desc.value;
      this.changed("description");
    });
    out.push(this.field(uiText("Beskrivelse", "Description"), desc, errs.description, f.touched.has("description")));

    out.push(this.bodyField(d, errs));

    if (d.kind !== "template") {
      const scope = this.el("div", "cx-field");
      scope.append(
        this.el("div", "cx-label", uiText("Gælder", "Applies to")),
        this.choiceButtons(
          uiText("Gælder", "Applies to"),
          [
            { label: uiText("Markeringen, ellers afsnittet", "The selection, otherwise the paragraph"), key: "cmd-scope:selection", value: "selection" },
            { label: uiText("Hele teksten", "The whole text"), key: "cmd-scope:document", value: "document" },
          ],
          d.scope,
          (s) => {
            d.scope = s;
            d.scopeChosen = true;
            this.changed("other");
          },
        ),
      );
      out.push(scope);
    }

    const key = this.el("select", "cx-select", null, { key: "shortcut", "aria-label": uiText("Genvej", "Shortcut") });
    key.append(this.el("option", "", uiText("Ingen", "None"), { value: "" }));
    for (const k of SHORTCUTS) {
      const owner = shortcutOwner(k, entries, f.path, d.name.trim());
      const option = this.el("option", "", owner ? uiText(`${k} (bruges af /${owner.name})`, `${k} (used by /${owner.name})`) : k, { value: k });
      option.disabled = !!owner && d.shortcut !== k;
      key.append(option);
    }
    key.value = d.shortcut ?? "";
    key.addEventListener("change", () => {
      d.shortcut = key.value || null;
      this.changed("other");
    });
    out.push(this.field(uiText("Genvej", "Shortcut"), key, [], false));

    const other = [...errs.other];
    if (f.failure) other.push(f.failure);
    if (f.touched.has("other") && other.length > 0) out.push(this.errorList(other, "cx-errors cx-other"));

    const actions = this.el("div", "cx-actions");
    actions.append(this.button(uiText("Gem", "Save"), "save", () => this.saveForm(), "cx-btn cx-primary"));
    if (d.kind !== "ai") actions.append(this.button(uiText("Prøv", "Try"), "try", () => this.tryForm()));
    actions.append(this.button(uiText("Annullér", "Cancel"), "cancel", () => this.toList()));
    out.push(actions);
    if (f.trial) out.push(this.trialBox(f.trial));
    return out;
  }

  bodyField(d, errs) {
    const f = this.form;
    const touched = f.touched.has("body");
    const box = this.el("div", "cx-field cx-body");
    if (d.kind === "template") {
      const area = this.el("textarea", "cx-area", null, { key: "body", rows: 9, "aria-label": uiText("Tekst", "Text") });
      area.value = d.template;
      area.addEventListener("input", () => {
        d.template = area.value;
        this.changed("body");
      });
      box.append(this.el("label", "cx-label", uiText("Tekst", "Text")), area);
      box.append(this.el("div", "cx-hint", uiText("Sæt et felt ind, hvor markøren står:", "Insert a field at the caret:")));
      const fields = this.el("div", "cx-fields");
      const fill = nextFillIn(d.template);
      for (const field of templateFields(uiLang())) {
        const written = /^1:/.test(field) ? `${fill}:${field.slice(2)}` : field;
        fields.append(this.button(`{{${written}}}`, `field:${field}`, () => this.insertField(`{{${written}}}`), "cx-chip"));
      }
      box.append(fields);
      const nf = this.el("label", "cx-check");
      const check = this.el("input", "", null, { key: "newfile", type: "checkbox" });
      check.checked = d.newfile;
      check.addEventListener("change", () => {
        d.newfile = check.checked;
        this.changed("other");
      });
      nf.append(check, this.doc.createTextNode(" " + uiText("Opret som ny tekst", "Create as a new text")));
      box.append(nf);
    } else if (d.kind === "transform") {
      box.append(this.el("div", "cx-label", uiText("Trin", "Steps")));
      const list = this.el("ol", "cx-steps", null, { key: "steps", tabindex: -1 });
      d.steps.forEach((s, i) => list.append(this.stepView(s, i, d, errs.steps.get(i) ?? [], touched)));
      box.append(list);
      const add = this.el("select", "cx-select", null, { key: "add-step", "aria-label": uiText("Tilføj et trin …", "Add a step …") });
      add.append(this.el("option", "", uiText("Tilføj et trin …", "Add a step …"), { value: "" }));
      for (const b of BLOCKS) add.append(this.el("option", "", uiText(b.da, b.en), { value: b.name }));
      add.disabled = d.steps.length >= MAX_STEPS;
      add.addEventListener("change", () => {
        if (!add.value) return;
        d.steps.push(newStep(add.value));
        this.changed("body");
      });
      box.append(add);
      if (d.steps.length >= MAX_STEPS) box.append(this.el("p", "cx-hint", uiText("En omformning kan højst have 8 trin.", "A transform can have at most 8 steps.")));
    } else if (d.kind === "check") {
      const area = this.el("textarea", "cx-area", null, {
        key: "body",
        rows: 8,
        "aria-label": uiText("Ordliste", "Word list"),
        placeholder: uiText("pct. => procent\nimplementere => indføre", "utilize => use\nin order to => to"),
      });
      area.value = d.check;
      area.addEventListener("input", () => {
        d.check = area.value;
        this.changed("body");
      });
      box.append(
        this.el("label", "cx-label", uiText("Ordliste", "Word list")),
        area,
        this.el("p", "cx-hint", uiText("Én regel pr. linje: først ordet, du vil undgå, så => og det, du hellere vil skrive.", "One rule per line: first the word you want to avoid, then => and what you would rather write.")),
      );
    } else {
      const area = this.el("textarea", "cx-area", null, { key: "body", rows: 7, "aria-label": uiText("Instruks", "Instruction") });
      area.value = d.ai;
      const counter = () => {
        const n = [...area.value].length.toLocaleString(uiLang() === "en" ? "en-GB" : "da-DK");
        return uiText(`${n} af 2.000 tegn.`, `${n} of 2,000 characters.`);
      };
      const shown = this.el("p", "cx-hint cx-counter", counter());
      area.addEventListener("input", () => {
        d.ai = area.value;
        this.changed("body");
      });
      box.append(this.el("label", "cx-label", uiText("Instruks", "Instruction")), area, shown);
      box.append(
        this.el("div", "cx-label", uiText("Svaret er", "The answer is")),
        this.choiceButtons(
          uiText("Svaret er", "The answer is"),
          [
            { label: uiText("Fund: steder i teksten med en kommentar", "Findings: places in the text with a comment"), key: "cmd-output:findings", value: "findings" },
            { label: uiText("Spørgsmål til teksten", "Questions about the text"), key: "cmd-output:questions", value: "questions" },
          ],
          d.output,
          (o) => {
            d.output = o;
            this.changed("other");
          },
        ),
      );
    }
    if (touched && errs.body.length > 0) box.append(this.errorList(errs.body, "cx-errors cx-body-errors"));
    return box;
  }

  stepView(step, i, d, errors, touched) {
    const b = blockNamed(step.block);
    const li = this.el("li", "cx-step");
    const top = this.el("div", "cx-step-head");
    top.append(this.el("span", "cx-step-label", b ? uiText(b.da, b.en) : step.block));
    const move = (to) => {
      const [s] = d.steps.splice(i, 1);
      d.steps.splice(to, 0, s);
      this.changed("body");
    };
    const up = this.button("↑", `step:${i}:up`, () => move(i - 1), "cx-icon");
    up.title = uiText("Flyt op", "Move up");
    up.disabled = i === 0;
    const down = this.button("↓", `step:${i}:down`, () => move(i + 1), "cx-icon");
    down.title = uiText("Flyt ned", "Move down");
    down.disabled = i === d.steps.length - 1;
    const remove = this.button("×", `step:${i}:remove`, () => {
      d.steps.splice(i, 1);
      this.changed("body");
    }, "cx-icon");
    remove.title = uiText("Fjern", "Remove");
    for (const btn of [up, down, remove]) btn.setAttribute("aria-label", btn.title);
    top.append(up, down, remove);
    li.append(top);
    const holders =
      step.block === "replace" ? [uiText("Find", "Find"), uiText("Erstat med", "Replace with")] : step.block === "wrap" ? [uiText("Før", "Before"), uiText("Efter", "After")] : [];
    step.texts.forEach((text, j) => {
      const input = this.el("input", "cx-input", null, {
        key: `step:${i}:text:${j}`,
        maxlength: 200,
        "aria-label": uiText(`Tekst ${j + 1}`, `Text ${j + 1}`),
        placeholder: holders[j] ?? uiText("Tekst", "Text"),
      });
      input.value = text;
      input.addEventListener("input", () => {
        step.texts[j] = input.value;
        this.changed("body");
      });
      li.append(input);
    });
    if (b && b.options.length > 0) {
      if (b.min === 1 && b.max === 1) {
        const pick = this.el("select", "cx-select", null, { key: `step:${i}:option`, "aria-label": uiText("Valg", "Option") });
        for (const o of b.options) pick.append(this.el("option", "", t2(OPTION_LABEL[o] ?? [o, o]), { value: o }));
        pick.value = step.options[0] ?? b.options[0];
        pick.addEventListener("change", () => {
          step.options = [pick.value];
          this.changed("body");
        });
        li.append(pick);
      } else {
        const opts = this.el("div", "cx-options");
        for (const o of b.options) {
          const label = this.el("label", "cx-check");
          const box = this.el("input", "", null, { key: `step:${i}:opt:${o}`, type: "checkbox" });
          box.checked = step.options.includes(o);
          box.addEventListener("change", () => {
            step.options = b.options.filter((x) => (x === o ? box.checked : step.options.includes(x)));
            this.changed("body");
          });
          label.append(box, this.doc.createTextNode(" " + t2(OPTION_LABEL[o] ?? [o, o])));
          opts.append(label);
        }
        li.append(opts);
      }
    }
    if (touched && errors.length > 0) li.append(this.errorList(errors, "cx-errors cx-step-errors"));
    return li;
  }

  insertField(text) {
    const area = [...this.root.querySelectorAll("[data-key]")].find((n) => n.dataset.key === "body");
    const d = this.form.draft;
    const value = d.template;
    const from = area ? area.selectionStart ?? value.length : value.length;
    const to = area ? area.selectionEnd ?? from : from;
    d.template = value.slice(0, from) + text + value.slice(to);
    this.changed("body");
    const at = from + text.length;
    this.focusKey("body", [at, at, 0]);
  }

  // Where the focus goes when a save finds errors: the first group that has them.
  firstErrorKey(errs, d) {
    if (errs.name.length) return "name";
    if (errs.description.length) return "description";
    const steps = [...errs.steps.values()].some((l) => l.length > 0);
    if (errs.body.length || steps) return d.kind === "transform" ? (steps ? "steps" : "add-step") : "body";
    if (errs.other.length) return "shortcut";
    return null;
  }

  async saveForm() {
    const f = this.form;
    for (const g of ["name", "description", "body", "other"]) f.touched.add(g);
    f.failure = "";
    const errs = formErrors(f.draft, this.entries(), f.path, uiLang());
    const first = this.firstErrorKey(errs, f.draft);
    if (first) {
      this.render();
      this.focusKey(first);
      return;
    }
    const command = commandOf(f.draft);
    try {
      await save_command(command, f.path);
    } catch (err) {
      if (this.form === f) {
        f.failure = errorText(err);
        this.render();
        this.focusKey("save");
      }
      return;
    }
    this.notice(uiText(`/${command.name} er gemt.`, `/${command.name} is saved.`));
    if (this.form === f) this.toList(`edit:user:${command.name}`);
  }

  // What the trial run needs of the window: the selection, the text, its counts, the file.
  context() {
    const v = this.view();
    const text = v?.state?.doc?.toString() ?? "";
    const sel = v?.state?.selection?.main;
    const selection = sel && sel.to > sel.from ? v.state.sliceDoc(sel.from, sel.to) : "";
    const c = count(text);
    const file = typeof this.hooks.fileContext === "function" ? this.hooks.fileContext() : (this.hooks.fileContext ?? {});
    return {
      now: new Date(),
      selection,
      clean: withoutParked(text),
      counts: { words: c.words, characters: c.chars, readingMinutes: c.minutes },
      file,
    };
  }

  tryForm() {
    const f = this.form;
    f.trial = trialRun(f.draft, formErrors(f.draft, this.entries(), f.path, uiLang()), this.context(), uiLang());
    this.render();
  }

  trialBox(lines) {
    const box = this.el("div", "cx-trial");
    box.setAttribute("aria-live", "polite");
    for (const l of lines) {
      if (l.kind === "text") box.append(this.el("pre", "cx-preview", l.text));
      else if (l.kind === "title") box.append(this.el("div", "cx-label", l.text));
      else box.append(this.el("p", l.kind === "error" ? "cx-error" : "cx-hint", l.text));
    }
    return box;
  }

  // ---- the proposal

  /** Makes the selection into a template proposal; false when nothing is selected. */
  selectionAsTemplate() {
    const v = this.view();
    const sel = v?.state?.selection?.main;
    const text = sel && sel.to > sel.from ? v.state.sliceDoc(sel.from, sel.to) : "";
    const command = selectionTemplate(text, takenNames(this.entries()), uiLang());
    if (!command) {
      this.notice(uiText("Markér først den tekst, der skal blive en skabelon.", "First select the text that should become a template."));
      return false;
    }
    this.showProposal(command, "selection");
    return true;
  }

  showProposal(command, from) {
    this.proposal = { command, from, message: "" };
    this.mode = "proposal";
    this.render();
    this.focusKey("proposal-save");
  }

  proposalView() {
    const p = this.proposal;
    const c = p.command;
    const out = [this.head(p.from === "ai" ? uiText("Forslag", "Suggestion") : uiText("Ny skabelon", "New template"), () => this.leaveProposal())];
    const nameWrap = this.el("div", "cx-name-field");
    const name = this.el("input", "cx-input", null, { key: "proposal-name", maxlength: 24, spellcheck: "false", "aria-label": uiText("Du skriver", "You type") });
    name.value = c.name;
    name.addEventListener("input", () => {
      const kept = typedName(name.value);
      if (kept !== name.value) name.value = kept;
      c.name = kept;
      p.message = "";
    });
    nameWrap.append(this.el("span", "cx-slash", "/"), name);
    out.push(this.field(uiText("Du skriver", "You type"), nameWrap, [], false));
    out.push(this.el("p", "cx-desc", c.description));
    out.push(this.el("p", "cx-hint", t2(KIND_EXPLAINED[c.kind] ?? KIND_EXPLAINED.template)));
    const draft = draftOf(c);
    out.push(this.trialBox(trialRun(draft, formErrors(draft, [], null, uiLang()), this.context(), uiLang())));
    if (p.message) out.push(this.errorList([p.message]));
    const actions = this.el("div", "cx-actions");
    actions.append(
      this.button(uiText("Gem", "Save"), "proposal-save", () => this.saveProposal(), "cx-btn cx-primary"),
      this.button(uiText("Ret selv", "Edit it yourself"), "proposal-edit", () =>
        this.openForm(
          draftOf(c),
          uiText(`Ret /${c.name}`, `Edit /${c.name}`),
          uiText("Den er ikke gemt endnu. Tryk Gem, når den er, som du vil have den.", "It isn't saved yet. Press Save when it is the way you want it."),
          null,
        ),
      ),
    );
    if (p.from === "ai") actions.append(this.button(uiText("Beskriv igen", "Describe again"), "proposal-again", () => this.openDescribe()));
    out.push(actions);
    return out;
  }

  leaveProposal() {
    this.toList();
  }

  async saveProposal() {
    const p = this.proposal;
    const c = { ...p.command, name: p.command.name.trim() };
    const errors = check_command(c, uiLang());
    if (errors.length > 0) {
      p.message = errors[0].message;
      this.render();
      return;
    }
    if (takenNames(this.entries()).has(c.name)) {
      p.message = uiText(`/${c.name} findes allerede. Vælg et andet navn.`, `/${c.name} already exists. Choose another name.`);
      this.render();
      this.focusKey("proposal-name");
      return;
    }
    try {
      await save_command(c, null);
    } catch (err) {
      if (this.proposal === p) {
        p.message = errorText(err);
        this.render();
      }
      return;
    }
    this.describe.text = "";
    this.notice(uiText(`/${c.name} er gemt. Skriv /${c.name} i teksten for at bruge den.`, `/${c.name} is saved. Type /${c.name} in the text to use it.`));
    if (this.proposal === p) this.toList(`edit:user:${c.name}`);
  }

  // ---- describing a command

  providerName() {
    return this.ai?.name ?? uiText("AI-hjælpen", "AI help");
  }

  openDescribe() {
    this.mode = "describe";
    this.proposal = null;
    this.describe.message = "";
    this.describe.asking = false;
    this.render();
    this.focusKey("describe-text");
  }

  /** From the list's box: the describe view, asking at once. */
  startDescribe() {
    this.openDescribe();
    this.ask();
  }

  // Abandons a running request: its answer, when it comes, changes nothing.
  abandon() {
    this.describe.runs += 1;
    this.describe.busy = false;
    this.describe.asking = false;
  }

  describeView() {
    const d = this.describe;
    const out = [
      this.head(uiText("Beskriv en kommando", "Describe a command"), () => {
        this.abandon();
        this.toList();
      }),
    ];
    const area = this.el("textarea", "cx-area", null, {
      key: "describe-text",
      rows: 6,
      maxlength: 1000,
      placeholder: uiText("For eksempel: en rettelsesnote med dagens dato", "For example: a correction note with today's date"),
      "aria-label": uiText("Hvad skal kommandoen kunne?", "What should the command do?"),
    });
    area.value = d.text;
    area.disabled = d.busy;
    area.addEventListener("input", () => (d.text = area.value));
    area.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && e.ctrlKey) {
        e.preventDefault();
        this.ask();
      }
    });
    out.push(this.field(uiText("Hvad skal kommandoen kunne?", "What should the command do?"), area, [], false));
    const n = this.providerName();
    out.push(
      this.el(
        "p",
        "cx-hint",
        uiText(
          `${n} foreslår en kommando ud fra beskrivelsen. Du ser forslaget, før noget gemmes. Kun beskrivelsen sendes, ikke din tekst.`,
          `${n} suggests a command from the description. You see the suggestion before anything is saved. Only the description is sent, not your text.`,
        ),
      ),
    );
    if (d.message) out.push(this.el("p", "cx-error cx-message", d.message, { role: "alert" }));
    if (d.asking) {
      const q = this.el("div", "cx-consent");
      q.append(
        this.el("p", "", uiText(`Beskrivelsen sendes til ${n} via din egen konto. Morvela ser den ikke.`, `The description is sent to ${n} through your own account. Morvela doesn't see it.`)),
        this.button("Send", "consent-yes", () => this.consent(true), "cx-btn cx-primary"),
        this.button(uiText("Annullér", "Cancel"), "consent-no", () => this.consent(false)),
      );
      out.push(q);
    } else if (d.busy) {
      const wait = this.el("div", "cx-busy");
      wait.append(this.el("span", "", uiText(`Spørger ${n}`, `Asking ${n}`)), this.button("Stop", "stop", () => this.stop()));
      out.push(wait);
    } else {
      const actions = this.el("div", "cx-actions");
      const go = this.button(uiText("Lav kommandoen", "Make the command"), "suggest", () => this.ask(), "cx-btn cx-primary");
      go.disabled = !this.ai;
      actions.append(go);
      out.push(actions);
    }
    return out;
  }

  storage() {
    return typeof this.hooks.storage === "function" ? this.hooks.storage() : this.win?.localStorage;
  }

  // Whether the writer has agreed to send descriptions to provider `id`. Storage
  // that cannot be read counts as no answer: the question is asked.
  hasConsent(id) {
    if (this.consented.has(id)) return true;
    try {
      const s = this.storage();
      return !!s && (s.getItem(CONSENT + id) !== null || s.getItem(DESCRIBE_CONSENT + id) !== null);
    } catch {
      return false;
    }
  }

  consent(yes) {
    const d = this.describe;
    d.asking = false;
    if (!yes || !this.ai) {
      this.render();
      this.focusKey("describe-text");
      return;
    }
    this.consented.add(this.ai.id);
    try {
      this.storage()?.setItem(DESCRIBE_CONSENT + this.ai.id, "1");
    } catch {
      // held for this panel's life
    }
    this.ask();
  }

  stop() {
    this.abandon();
    this.invoke("claude_cancel", {}).catch(() => {});
    this.render();
    this.focusKey("describe-text");
  }

  async ask() {
    const d = this.describe;
    if (d.busy || !this.ai) return;
    const description = d.text.trim();
    if (!description) {
      d.message = uiText("Skriv først, hvad kommandoen skal kunne.", "First write what the command should do.");
      this.render();
      return;
    }
    if (!this.hasConsent(this.ai.id)) {
      d.asking = true;
      this.render();
      this.focusKey("consent-yes");
      return;
    }
    d.message = "";
    d.busy = true;
    const run = ++d.runs;
    this.render();
    this.focusKey("stop");
    let answer;
    try {
      answer = await this.invoke("ai_design_command", { description, catalog: catalogText(uiLang()) });
    } catch (err) {
      if (run !== d.runs) return;
      d.busy = false;
      d.message = errorText(err);
      this.render();
      return;
    }
    if (run !== d.runs) return;
    d.busy = false;
    const result = this.fromAnswer(answer);
    if (result.command && this.mode === "describe") {
      this.showProposal(result.command, "ai");
      return;
    }
    d.message = result.message ?? "";
    this.render();
  }

  /** The proposal an answer gives, or the message that says why there is none. */
  fromAnswer(a) {
    if (!a || a.possible !== true) {
      const reason = String(a?.reason ?? "").trim();
      return { message: reason || uiText("Det kan ikke bygges af kommandoernes klodser.", "That can't be built from the command blocks.") };
    }
    const kind = String(a.kind ?? "");
    const command = {
      name: freeName(String(a.name ?? ""), takenNames(this.entries()), uiLang()),
      kind,
      description: String(a.description ?? ""),
      aliases: [],
      scope: a.scope === "document" ? "document" : "selection",
      newfile: false,
      output: kind === "ai" ? String(a.output ?? "") || null : null,
      shortcut: null,
      lang: null,
      body: String(a.body ?? ""),
      source: "user",
    };
    const errors = check_command(command, uiLang());
    if (errors.length > 0) {
      const first = errors.slice(0, 3).map((e) => e.message);
      return { message: [uiText("Forslaget kunne ikke bruges.", "The suggestion could not be used."), ...first].join(" ") };
    }
    return { command };
  }
}
