// What the settings panel shares with the rest of the interface: the writing
// fonts, the line width, the library statuses with their dots and menus, and
// the deadline text of a goal.

import { uiText } from "./i18n.js";
import { BULLET_GLYPHS, accountName, currentSettings, patchSettings } from "./settings.js";
import { invoke as bridgeInvoke } from "./ipc.js";
import { errorText, showBanner } from "./banner.js";
import { isTabKey, rememberFocus, rememberFocusWithin, trapTab } from "./focus.js";
import { iconButton } from "./icons.js";
import { applyLineLength as setLineLength, editorFont as fontOf, editorFontStack as stackOf, themeSetting } from "./theme.js";
import { askAiStatus } from "./aistatus.js";
import { daysUntil, deadlinePassed, timeOfDay } from "./deadline.js";
import { MAKER_LABEL, MAKER_URL } from "./maker.js";

export { applyLineLength, editorFont, editorFontStack } from "./theme.js";

/** The writing fonts in the order the panel offers them, with their choice labels. */
export const FONT_CHOICES = [
  { font: "Recursive Halvmono", da: "Halvmono", en: "Semi-mono" },
  { font: "IBM Plex Mono", da: "Mono", en: "Mono" },
  { font: "Literata", da: "Serif", en: "Serif" },
  { font: "Schibsted Grotesk", da: "Sans", en: "Sans" },
];

const STATUS_COLOURS = ["var(--dæmpet)", "var(--status-a)", "var(--status-b)", "var(--status-c)"];

/** The statuses of the cached settings, or an empty list. */
export function statusList() {
  try {
    const list = currentSettings().statuses;
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

function indexOfStatus(id) {
  return statusList().findIndex((s) => s && s.id === id);
}

/** The colour a status is drawn in, by its place in the list; the last one means done. */
export function statusColor(id) {
  const list = statusList();
  const i = indexOfStatus(id);
  if (i < 0) return "var(--dæmpet)";
  if (i === list.length - 1) return "var(--ok)";
  return STATUS_COLOURS[i] ?? "var(--status-d)";
}

/** The status's name, or the identifier itself when it is not in the list. */
export function statusName(id) {
  const found = statusList().find((s) => s && s.id === id);
  return found ? found.name : String(id ?? "");
}

/** A status that is set, known and not the last (done) one. */
export function isUnfinishedStatus(id) {
  if (!id) return false;
  const i = indexOfStatus(id);
  return i >= 0 && i !== statusList().length - 1;
}

/** The dot of a status (or of none), with its tooltip; a click goes to `onClick` only. */
export function statusDot(id, onClick, doc = document) {
  const dot = doc.createElement("span");
  dot.className = "lib-dot";
  if (id) {
    dot.dataset.first = String(indexOfStatus(id) === 0);
    dot.style.setProperty("--dot", statusColor(id));
    dot.title = statusName(id) + uiText(". Klik for at skifte", ". Click to change");
  } else {
    dot.dataset.none = "true";
    dot.title = uiText("Ingen status. Klik for at sætte en", "No status. Click to set one");
  }
  if (typeof onClick === "function") {
    dot.addEventListener("click", (event) => {
      event.stopPropagation();
      onClick(dot);
    });
  }
  return dot;
}

/** Menu items to choose a status: one per status, a separator, and "No status". */
export function statusMenuItems(current, choose) {
  const items = statusList().map((s) => ({ label: s.name, checked: s.id === current, run: () => choose(s.id) }));
  items.push("-");
  items.push({ label: uiText("Ingen status", "No status"), checked: !current, run: () => choose(null) });
  return items;
}

/**
 * The text of a deadline "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM" seen from `now`:
 * {text, late}. Days count in local calendar days.
 */
export function deadlineText(deadline, now = new Date()) {
  const days = daysUntil(deadline, now);
  if (days === null) return { text: String(deadline ?? ""), late: false };
  const time = timeOfDay(deadline);
  if (days === 0) {
    if (time !== null) {
      if (deadlinePassed(deadline, now)) return { text: uiText(`over kl. ${time}`, `overdue ${time}`), late: true };
      return { text: uiText(`i dag kl. ${time}`, `today ${time}`), late: false };
    }
    return { text: uiText("i dag", "today"), late: false };
  }
  if (days === 1) {
    return {
      text: time !== null ? uiText(`i morgen kl. ${time}`, `tomorrow ${time}`) : uiText("i morgen", "tomorrow"),
      late: false,
    };
  }
  if (days >= 2) return { text: uiText(`${days} dage`, `${days} days`), late: false };
  if (days === -1) return { text: uiText("1 dag over", "1 day late"), late: true };
  return { text: uiText(`${-days} dage over`, `${-days} days late`), late: true };
}


// ---------------------------------------------------------------- the panel


const HIDE_AFTER_MS = 220;

// Where the "get" link of a provider that is not ready leads.
const PROVIDER_PAGES = {
  claude: { url: "https://claude.com/product/claude-code", da: "Hent Claude", en: "Get Claude" },
  codex: { url: "https://developers.openai.com/codex/cli", da: "Hent Codex", en: "Get Codex" },
  gemini: { url: "https://aistudio.google.com/apikey", da: "Hent en nøgle", en: "Get a key" },
  mistral: { url: "https://console.mistral.ai/api-keys", da: "Hent en nøgle", en: "Get a key" },
};
const KEY_PROVIDERS = new Set(["gemini", "mistral"]);

const BUILT_IN_TABS = [
  { id: "generelt", da: "Generelt", en: "General" },
  { id: "tekst", da: "Tekst", en: "Text" },
  { id: "ai", da: "AI-hjælp", en: "AI help" },
  { id: "tags", da: "Tags", en: "Tags" },
];

function element(doc, tag, className, text) {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function appendAll(parent, children) {
  for (const child of [children].flat()) if (child) parent.append(child);
  return parent;
}

/** A tab's panel: a div of class `st-panel` with role "tabpanel". */
export function settingsTabPanel(children = [], doc = document) {
  const panel = element(doc, "div", "st-panel");
  panel.setAttribute("role", "tabpanel");
  return appendAll(panel, children);
}

/** A group of rows, with its title as an h3 when it has one. */
export function settingsGroup(title, children = [], doc = document) {
  const group = element(doc, "div", "st-group");
  if (title) group.append(element(doc, "h3", "", title));
  return appendAll(group, children);
}

/** A row: the label (text or element, with an optional hint) and the control. */
export function settingsRow(label, control, options = {}, doc = document) {
  const row = element(doc, "div", options.wide ? "st-row st-wide" : "st-row");
  const labelBox = element(doc, "div", "st-label");
  if (typeof label === "string") labelBox.append(element(doc, "span", "", label));
  else if (label) labelBox.append(label);
  if (options.hint) labelBox.append(element(doc, "p", "st-hint", options.hint));
  row.append(labelBox);
  if (control) {
    control.classList.add("st-control");
    row.append(control);
  }
  return row;
}

/** A button that looks like a link. */
export function settingsLink(text, onClick, doc = document) {
  const button = element(doc, "button", "settings-link", text);
  button.type = "button";
  if (onClick) button.addEventListener("click", onClick);
  return button;
}

/** The name of a radio list's inputs: "st-radio-" and its name, lower-cased, non-word runs as "-". */
export function radioGroupName(name) {
  return "st-radio-" + String(name).toLowerCase().replace(/\W+/gu, "-");
}

/** The theme the Text tab shows as chosen. */
function shownTheme(s) {
  return themeSetting(s);
}

/** The mark mode shown: the stored one, else "skjul" for the older `hideMarks`, else "markoer". */
export function shownMarkMode(s) {
  if (typeof s?.markMode === "string" && s.markMode) return s.markMode;
  return s?.hideMarks === true ? "skjul" : "markoer";
}

/** The statuses with the entry at `index` renamed; null when the new name is empty. */
export function renamedStatuses(list, index, name) {
  const trimmed = String(name ?? "").trim();
  if (!trimmed) return null;
  return list.map((s, i) => (i === index ? { ...s, name: trimmed } : s));
}

/** A new status for the list, named for the language, with an identifier from the clock. */
export function newStatus(now = Date.now()) {
  return { id: "s" + now.toString(36), name: uiText("Ny status", "New status") };
}

/**
 * The settings sheet of the text page. `options` (tests): doc, invoke,
 * showBanner, now, raf, setTimeout, clearTimeout.
 */
export class SettingsPanel {
  constructor(options = {}) {
    const doc = options.doc ?? document;
    this.doc = doc;
    this.win = doc.defaultView;
    this.invoke = options.invoke ?? bridgeInvoke;
    this.banner = options.showBanner ?? showBanner;
    this.now = options.now ?? (() => Date.now());
    this.raf = options.raf ?? ((fn) => this.win.requestAnimationFrame(fn));
    this.setTimer = options.setTimeout ?? ((fn, ms) => this.win.setTimeout(fn, ms));
    this.clearTimer = options.clearTimeout ?? ((id) => this.win.clearTimeout(id));
    this.extraTabs = [];
    this.tab = "generelt";
    this.portable = false;
    this.ai = null;
    this.aiNote = null;
    this.giveBack = null;
    this.hideTimer = null;
    this.opened = false;
    this.aiList = null;

    const sheet = element(doc, "div", "settings");
    sheet.setAttribute("role", "dialog");
    sheet.setAttribute("aria-modal", "true");
    sheet.setAttribute("aria-label", uiText("Indstillinger", "Settings"));
    sheet.hidden = true;
    // A press on what takes no focus (a greyed switch, a label) leaves the
    // focus in the sheet, where its keys (Escape, Tab) are heard.
    sheet.tabIndex = -1;
    sheet.addEventListener("keydown", (e) => this.onKey(e));
    sheet.addEventListener("mousedown", (e) => {
      if (e.target === sheet) this.close();
    });
    this.sheet = sheet;
    doc.body.append(sheet);

    // Which settings can act in this copy; until it answers (and when it
    // fails) every switch acts.
    this.acts = null;
    Promise.resolve()
      .then(() => this.invoke("app_info"))
      .then(
        (info) => {
          if (!info || typeof info !== "object") return;
          this.acts = { edition: info.edition, autostart: info.autostart !== false, updates: info.updates !== false };
          if (this.isOpen()) this.build();
        },
        () => {},
      );
    Promise.resolve()
      .then(() => this.invoke("portable"))
      .then(
        (answer) => {
          this.portable = answer === true;
          if (this.isOpen()) this.build();
        },
        () => {
          this.portable = false;
        },
      );
  }

  isOpen() {
    return this.opened;
  }

  allTabs() {
    return [
      ...BUILT_IN_TABS.map((t) => ({ id: t.id, label: uiText(t.da, t.en) })),
      ...this.extraTabs.map((t) => ({ id: t.id, label: t.label, mount: t.mount })),
    ];
  }

  /** Adds a tab after the built-in ones; `mount` fills a fresh panel at every build. */
  addTab(tab) {
    if (!tab || typeof tab.id !== "string" || typeof tab.mount !== "function") return;
    this.extraTabs.push({ id: tab.id, label: String(tab.label ?? tab.id), mount: tab.mount });
    if (this.isOpen()) this.build();
  }

  open(tabId = "generelt") {
    const doc = this.doc;
    if (!this.opened) this.giveBack = rememberFocus(doc);
    this.opened = true;
    this.selectTabId(tabId);
    if (this.hideTimer !== null) {
      this.clearTimer(this.hideTimer);
      this.hideTimer = null;
    }
    this.build();
    this.sheet.hidden = false;
    this.setTimer(() => this.focusSelectedTab(), 0);
    this.raf(() => {
      if (this.opened) this.sheet.classList.add("open");
    });
    this.doc.body.classList.add("settings-open");
  }

  close() {
    if (!this.opened) return;
    this.opened = false;
    const giveBack = this.giveBack;
    this.giveBack = null;
    this.sheet.classList.remove("open");
    this.doc.body.classList.remove("settings-open");
    if (giveBack) giveBack();
    this.hideTimer = this.setTimer(() => {
      this.hideTimer = null;
      if (!this.opened) this.sheet.hidden = true;
    }, HIDE_AFTER_MS);
  }

  toggle(tabId) {
    if (this.opened) this.close();
    else this.open(tabId);
  }

  selectTabId(id) {
    const tabs = this.allTabs();
    this.tab = tabs.some((t) => t.id === id) ? id : tabs[0].id;
  }

  byId(id) {
    for (const el of this.sheet.querySelectorAll("[id]")) if (el.id === id) return el;
    return null;
  }

  tabButton(id) {
    return this.byId(`st-tab-${id}`);
  }

  focusSelectedTab() {
    if (!this.opened) return;
    this.tabButton(this.tab)?.focus();
  }

  onKey(e) {
    if (e.key === "Escape" && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      e.stopPropagation();
      this.close();
      return;
    }
    if (isTabKey(e)) {
      trapTab(this.sheet, e);
      e.stopPropagation();
      return;
    }
    const onTab = e.target?.getAttribute?.("role") === "tab" && this.sheet.contains(e.target);
    if (onTab && (e.key === "ArrowRight" || e.key === "ArrowLeft") && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      e.stopPropagation();
      const tabs = this.allTabs();
      const at = tabs.findIndex((t) => t.id === this.tab);
      const step = e.key === "ArrowRight" ? 1 : tabs.length - 1;
      this.showTab(tabs[(at + step) % tabs.length].id);
      this.tabButton(this.tab)?.focus();
    }
  }

  showTab(id) {
    this.selectTabId(id);
    for (const t of this.allTabs()) {
      const button = this.tabButton(t.id);
      const panel = this.byId(`st-panel-${t.id}`);
      const on = t.id === this.tab;
      if (button) {
        button.setAttribute("aria-selected", on ? "true" : "false");
        button.tabIndex = on ? 0 : -1;
      }
      if (panel) panel.hidden = !on;
    }
  }

  // Saves a change and rebuilds once the save has answered.
  async save(changes) {
    await patchSettings(changes);
    if (this.opened) this.build();
  }

  /** Replaces the sheet's content from the cached record; the focused control keeps the focus. */
  build() {
    const doc = this.doc;
    const keepFocus = rememberFocusWithin(this.sheet);
    // A sheet on screen is drawn anew where it was scrolled to: the choice
    // just made stays in view.
    const scrolled = new Map();
    if (!this.sheet.hidden) {
      for (const p of this.sheet.querySelectorAll("[role=tabpanel]")) if (p.scrollTop > 0) scrolled.set(p.id, p.scrollTop);
    }
    let s;
    try {
      s = currentSettings();
    } catch {
      s = {};
    }
    const box = element(doc, "div", "settings-box st");
    const head = element(doc, "div", "settings-head");
    head.append(element(doc, "span", "", uiText("Indstillinger", "Settings")));
    head.append(iconButton("close", uiText("Luk (Esc)", "Close (Esc)"), () => this.close(), doc));
    box.append(head);

    const bar = element(doc, "div", "st-tabs");
    bar.setAttribute("role", "tablist");
    bar.setAttribute("aria-label", uiText("Indstillinger", "Settings"));
    box.append(bar);
    for (const t of this.allTabs()) {
      const button = element(doc, "button", "", t.label);
      button.type = "button";
      button.id = `st-tab-${t.id}`;
      button.setAttribute("role", "tab");
      button.setAttribute("aria-controls", `st-panel-${t.id}`);
      button.addEventListener("click", () => this.showTab(t.id));
      bar.append(button);
      let panel;
      if (t.mount) {
        panel = element(doc, "div", "st-panel st-panel-flush");
        panel.setAttribute("role", "tabpanel");
        try {
          t.mount(panel);
        } catch (err) {
          console.error(err);
        }
      } else {
        panel = this.builtInPanel(t.id, s);
      }
      panel.id = `st-panel-${t.id}`;
      panel.setAttribute("aria-labelledby", button.id);
      box.append(panel);
    }
    this.sheet.replaceChildren(box);
    this.showTab(this.tab);
    for (const [id, top] of scrolled) {
      const panel = this.byId(id);
      if (panel) panel.scrollTop = top;
    }
    keepFocus();
  }

  builtInPanel(id, s) {
    if (id === "generelt") return this.generalTab(s);
    if (id === "tekst") return this.textTab(s);
    if (id === "ai") return this.aiTab();
    return this.tagsTab(s);
  }

  // ---- controls

  choices(name, options, current, onPick, className = "") {
    const doc = this.doc;
    const group = element(doc, "div", className ? `st-choices ${className}` : "st-choices");
    group.setAttribute("role", "radiogroup");
    group.setAttribute("aria-label", name);
    for (const option of options) {
      const button = element(doc, "button", "", option.label);
      button.type = "button";
      button.setAttribute("role", "radio");
      button.setAttribute("aria-checked", option.value === current ? "true" : "false");
      button.dataset.value = String(option.value);
      if (option.title) {
        button.title = option.title;
        if (option.title !== option.label) button.setAttribute("aria-label", option.title);
      }
      if (option.font) button.style.fontFamily = option.font;
      button.addEventListener("click", () => onPick(option.value));
      group.append(button);
    }
    return group;
  }

  choiceRow(label, name, key, options, current, extra = {}) {
    const control = this.choices(name, options, current, (value) => this.save({ [key]: value }), extra.className);
    return settingsRow(label, control, { wide: extra.wide, hint: extra.hint }, this.doc);
  }

  // `idle`: why the setting cannot act in this copy; it then shows off and
  // cannot be changed, whatever is stored.
  switchRow(label, key, on, shortcut, idle = null) {
    const doc = this.doc;
    const input = doc.createElement("input");
    input.type = "checkbox";
    input.setAttribute("role", "switch");
    input.checked = !idle && on === true;
    input.disabled = !!idle;
    input.setAttribute("aria-label", label);
    input.addEventListener("change", () => this.save({ [key]: input.checked }));
    const text = element(doc, "label", "");
    text.append(doc.createTextNode(label));
    if (shortcut) text.append(element(doc, "kbd", "", shortcut));
    text.addEventListener("click", () => input.click());
    const row = settingsRow(text, input, { hint: idle ?? undefined }, doc);
    row.classList.add("st-switch");
    if (idle) row.classList.add("st-idle");
    row.dataset.key = key;
    return row;
  }

  radioList(name, options, current, onPick) {
    const doc = this.doc;
    const list = element(doc, "div", "st-radios");
    list.setAttribute("role", "radiogroup");
    list.setAttribute("aria-label", name);
    const group = radioGroupName(name);
    for (const option of options) {
      const label = doc.createElement("label");
      const input = doc.createElement("input");
      input.type = "radio";
      input.name = group;
      input.value = option.value;
      input.checked = option.value === current;
      input.addEventListener("change", () => {
        if (input.checked) onPick(option.value);
      });
      label.append(input, doc.createTextNode(option.label));
      list.append(label);
    }
    return list;
  }

  // ---- General

  generalTab(s) {
    const doc = this.doc;
    const name = doc.createElement("input");
    name.type = "text";
    name.className = "st-input";
    name.value = typeof s.authorName === "string" ? s.authorName : "";
    // An empty field stands for the account's name, shown in its place.
    name.placeholder = accountName();
    name.setAttribute("aria-label", uiText("Dit navn", "Your name"));
    name.addEventListener("change", () => {
      patchSettings({ authorName: name.value.trim() });
    });
    const language = typeof s.language === "string" && s.language ? s.language : "auto";
    const rows = [
      settingsRow(uiText("Dit navn", "Your name"), name, {
        hint: uiText("Bruges i byline og forfatterskab.", "Used for the byline and authorship."),
      }, doc),
      this.choiceRow(
        "Sprog · Language",
        "Sprog · Language",
        "language",
        [
          { value: "auto", label: uiText("Som computeren", "As the computer") },
          { value: "da", label: "Dansk" },
          { value: "en", label: "English" },
        ],
        language,
        { hint: language === "en" ? "Word classes and the style check are only available in Danish." : undefined },
      ),
    ];
    if (!this.portable) {
      rows.push(
        this.switchRow(uiText("Start med computeren", "Start with the computer"), "startWithWindows", s.startWithWindows, null, this.idleReason("autostart")),
      );
    }
    rows.push(
      this.switchRow(
        uiText("Automatiske opdateringer i baggrunden", "Automatic updates in the background"),
        "checkUpdates",
        s.checkUpdates,
        null,
        this.idleReason("updates"),
      ),
    );
    const about = element(doc, "div", "st-about");
    const product = element(doc, "span", "st-product", "Penvik");
    Promise.resolve()
      .then(() => this.invoke("app_info"))
      .then(
        (info) => {
          if (info && typeof info.version === "string") product.textContent = `Penvik ${info.version}`;
          if (info && typeof info.account === "string") name.placeholder = info.account.trim();
        },
        () => {},
      );
    about.append(
      product,
      settingsLink(MAKER_LABEL, () => this.run("open_url", { url: MAKER_URL }), doc),
      settingsLink(uiText("Skriv til Morvela", "Write to Morvela"), () =>
        this.run("write_feedback_mail", { subject: "Penvik" }),
      doc),
      settingsLink(uiText("Licenser", "Licenses"), () => this.run("open_licenses"), doc),
    );
    return settingsTabPanel([settingsGroup(null, rows, doc), about], doc);
  }

  // Why the setting `what` ("autostart" or "updates") cannot act in this
  // copy, in one line; null when it can.
  idleReason(what) {
    const acts = this.acts;
    if (!acts || acts[what]) return null;
    if (what === "autostart") {
      return uiText("Virker kun i den installerede udgave, ikke i en udviklingsudgave.", "Works only in the installed edition, not in a development build.");
    }
    if (acts.edition === "build") return uiText("En udviklingsudgave tjekker ikke for opdateringer.", "A development build does not check for updates.");
    if (acts.edition === "installed") {
      return uiText("Den installerede udgave opdateres, som den blev installeret.", "The installed edition is updated the way it was installed.");
    }
    return uiText("Denne udgave kan ikke tjekke for opdateringer.", "This edition cannot check for updates.");
  }

  // A command whose failure goes to the banner.
  run(name, args = {}) {
    return Promise.resolve()
      .then(() => this.invoke(name, args))
      .catch((err) => this.banner(errorText(err)));
  }

  // ---- Text

  textTab(s) {
    const doc = this.doc;
    const t = (da, en) => uiText(da, en);
    const font = fontOf(s.font);
    const fonts = FONT_CHOICES.map((f) => ({
      value: f.font,
      label: t(f.da, f.en),
      title: f.font,
      font: stackOf(f.font),
    }));

    const range = doc.createElement("input");
    range.type = "range";
    range.min = "50";
    range.max = "90";
    range.step = "2";
    const length = Number.isInteger(s.lineLength) ? s.lineLength : 72;
    range.value = String(length);
    range.setAttribute("aria-label", t("Linjebredde", "Line width"));
    const value = element(doc, "span", "st-range-value");
    const showValue = () => (value.textContent = range.value + t(" tegn", " chars"));
    showValue();
    range.addEventListener("input", () => {
      showValue();
      setLineLength(Number(range.value), stackOf(font));
    });
    range.addEventListener("change", () => this.save({ lineLength: Number(range.value) }));
    const rangeBox = element(doc, "div", "st-range");
    rangeBox.append(range, value);

    const bullets = Object.entries(BULLET_GLYPHS).map(([key, b]) => ({ value: key, label: b.glyph, title: t(b.da, b.en) }));
    const bullet = Object.hasOwn(BULLET_GLYPHS, s.bulletStyle ?? "") ? s.bulletStyle : "streg";

    const first = settingsGroup(null, [
      this.choiceRow(t("Skrift", "Font"), t("Skrift", "Font"), "font", fonts, font, { wide: true, className: "st-fonts" }),
      settingsRow(t("Linjebredde", "Line width"), rangeBox, {}, doc),
      this.choiceRow(t("Afsnit", "Paragraphs"), t("Afsnit", "Paragraphs"), "paragraphs", [
        { value: "luft", label: t("Luft", "Space"), title: t("Afstand mellem afsnit", "Space between paragraphs") },
        {
          value: "indryk",
          label: t("Indryk", "Indent"),
          title: t(
            "Indrykning af første linje. En ekstra tom linje giver afstand mellem to afsnit.",
            "First-line indent. An extra blank line adds space between two paragraphs.",
          ),
        },
      ], s.paragraphs ?? "luft"),
      this.choiceRow(t("Anførselstegn", "Quotation marks"), t("Anførselstegn", "Quotation marks"), "quotes", [
        { value: "guillemets", label: t("»citat«", "»quote«") },
        { value: "curly", label: t("”citat”", "”quote”") },
        { value: "low", label: t("„citat“", "„quote“"), title: t("Hævede og sænkede, som i traditionel dansk", "Low and high, as in traditional Danish") },
      ], s.quotes),
      this.choiceRow(t("Punkttegn", "Bullet"), t("Punkttegn", "Bullet"), "bulletStyle", bullets, bullet, { className: "st-glyphs" }),
      this.choiceRow(t("Komma i stiltjekket", "Commas in the style check"), t("Komma", "Commas"), "commaStyle", [
        {
          value: "start",
          label: t("Startkomma", "Start comma"),
          title: t("Komma foran ledsætninger: »Han sagde, at …«", "Comma before subordinate clauses"),
        },
        {
          value: "uden",
          label: t("Uden startkomma", "No start comma"),
          title: t("Intet komma foran ledsætninger: »Han sagde at …«", "No comma before subordinate clauses"),
        },
        { value: "fra", label: t("Fra", "Off"), title: t("Stiltjekket ser ikke på komma", "The style check ignores commas") },
      ], s.commaStyle ?? "start"),
      settingsRow(
        t("Stiltjekket viser", "The style check shows"),
        this.choices(t("Stiltjek", "Style check"), [
          {
            value: "sikre",
            label: t("Sikre fund", "Reliable"),
            title: t(
              "Kun regler, der sjældent tager fejl: grammatik, komma, tegnsætning, floskler og kilder uden navn",
              "Only rules that are rarely wrong: grammar, commas, punctuation, clichés and unnamed sources",
            ),
          },
          {
            value: "alle",
            label: t("Alle forslag", "All suggestions"),
            title: t(
              "Også lange sætninger, passiv, gentagelser og ordvalg. De rammer oftere god dansk",
              "Also long sentences, passive voice, repetition and word choice. These hit good Danish more often",
            ),
          },
        ], s.strictStyle === true ? "alle" : "sikre", (v) => this.save({ strictStyle: v === "alle" })),
        {},
        doc,
      ),
      this.choiceRow(t("Udseende", "Appearance"), t("Udseende", "Appearance"), "theme", [
        { value: "lys", label: t("Lys", "Light") },
        { value: "moerk", label: t("Mørk", "Dark") },
        { value: "aften", label: t("Aften", "Evening"), title: t("Ravgult lys på mørk bund", "Amber light on a dark ground") },
        {
          value: "auto",
          label: t("Skifter selv", "Automatic"),
          title: t("Lys om dagen, aften fra solnedgang til solopgang", "Light by day, evening from sunset to sunrise"),
        },
      ], shownTheme(s)),
    ], doc);

    const marks = settingsGroup("Markdown", [
      this.radioList("Markdown", [
        { value: "skjul", label: t("Skjul helt", "Hide completely") },
        { value: "markoer", label: t("Vis tegn ved markør", "Show marks at the cursor") },
        { value: "alle", label: t("Vis tegn og formatering", "Show marks and formatting") },
        { value: "raa", label: t("Vis kun ren markdown", "Plain markdown only") },
      ], shownMarkMode(s), (v) => this.save({ markMode: v })),
    ], doc);

    const writing = settingsGroup(t("Mens du skriver", "While you write"), [
      this.switchRow(t("Fokus på afsnittet", "Focus on paragraph"), "focusMode", s.focusMode, "Ctrl+D"),
      this.switchRow(t("Teksten ruller som på en skrivemaskine", "Typewriter scrolling"), "typewriter", s.typewriter, "Ctrl+T"),
      this.switchRow(t("Ordoptælling altid synlig", "Always show word count"), "alwaysShowCount", s.alwaysShowCount),
      this.switchRow(t("Sluk wifi i Ro på", "Turn off Wi-Fi in Quiet mode"), "roWifi", s.roWifi === true, "F11"),
    ], doc);

    return settingsTabPanel([first, marks, writing], doc);
  }

  // ---- AI help

  aiTab() {
    const doc = this.doc;
    const group = element(doc, "div", "st-group st-ai");
    const body = element(doc, "div", "st-ai-list");
    group.append(body);
    this.drawAi(body);
    const note = element(
      doc,
      "p",
      "st-note",
      uiText(
        "Teksten sendes til den udbyder, du vælger, via din egen konto. Morvela ser hverken tekst eller nøgler.",
        "Your text is sent to the provider you choose, through your own account. Morvela never sees your text or keys.",
      ) + " ",
    );
    const again = settingsLink(uiText("Tjek igen", "Check again"), () => {
      again.textContent = uiText("Tjekker igen …", "Checking again …");
      this.askAi(true);
    }, doc);
    note.append(again);
    group.append(note);
    this.aiList = body;
    this.askAi(false);
    return settingsTabPanel([group], doc);
  }

  // Asks "ai_status"; its answer, or its failure as the note, replaces the provider list.
  askAi(refresh) {
    return askAiStatus(refresh, this.invoke)
      .then(
        (answer) => {
          this.ai = answer && typeof answer === "object" ? answer : { chosen: null, providers: [] };
          this.aiNote = null;
        },
        (err) => {
          this.aiNote = errorText(err);
        },
      )
      .finally(() => {
        const list = this.aiList;
        if (!this.opened || !list || !list.isConnected) return;
        const keep = rememberFocusWithin(list);
        this.drawAi(list);
        keep();
        const again = list.parentElement?.querySelector(".st-note .settings-link");
        if (again) again.textContent = uiText("Tjek igen", "Check again");
      });
  }

  drawAi(body) {
    const doc = this.doc;
    body.replaceChildren();
    if (this.aiNote !== null) {
      body.append(element(doc, "p", "st-note st-ai-error", this.aiNote));
      return;
    }
    if (!this.ai) {
      body.append(element(doc, "p", "st-note", uiText("Tjekker, hvad der er installeret …", "Checking what is installed …")));
      return;
    }
    const providers = Array.isArray(this.ai.providers) ? this.ai.providers : [];
    for (const p of providers) {
      if (!p || typeof p.id !== "string") continue;
      const label = doc.createElement("label");
      label.className = "st-provider";
      // A provider that is not ready cannot be chosen: no radio button that
      // chooses nothing, only a place of the same width (the chosen one keeps its mark).
      let radio;
      if (p.ready === true || this.ai.chosen === p.id) {
        radio = doc.createElement("input");
        radio.type = "radio";
        radio.name = "ai";
        radio.value = p.id;
        radio.checked = this.ai.chosen === p.id;
        radio.disabled = p.ready !== true;
        radio.addEventListener("change", () => {
          if (!radio.checked) return;
          this.ai = { ...this.ai, chosen: p.id };
          patchSettings({ aiProvider: p.id }).then(() => this.win.dispatchEvent(new this.win.CustomEvent("kx-ai-changed")));
        });
      } else {
        radio = element(doc, "span", "st-provider-off");
        radio.setAttribute("aria-hidden", "true");
      }
      label.append(radio, doc.createTextNode(String(p.name ?? p.id)));
      const controls = element(doc, "div", "st-provider-actions");
      if (KEY_PROVIDERS.has(p.id) && p.ready !== true) controls.append(this.keyForm(p));
      if (KEY_PROVIDERS.has(p.id) && p.ready === true) {
        controls.append(
          settingsLink(uiText("Fjern nøglen", "Remove the key"), () => {
            this.run(`${p.id}_clear_key`).then(() => this.askAi(true));
          }, doc),
        );
      }
      if (p.ready !== true && PROVIDER_PAGES[p.id]) {
        const page = PROVIDER_PAGES[p.id];
        const get = settingsLink(uiText(page.da, page.en), () => this.run("open_url", { url: page.url }), doc);
        get.classList.add("st-get");
        controls.append(get);
      }
      const row = settingsRow(label, controls.childElementCount ? controls : null, {
        hint: typeof p.detail === "string" ? p.detail : "",
        wide: true,
      }, doc);
      row.dataset.provider = p.id;
      body.append(row);
    }
  }

  keyForm(p) {
    const doc = this.doc;
    const form = element(doc, "div", "st-keyform");
    const input = doc.createElement("input");
    input.type = "password";
    input.className = "st-input st-key";
    input.placeholder = uiText("Nøgle", "Key");
    input.setAttribute("aria-label", uiText(`Nøgle til ${p.name}`, `${p.name} key`));
    input.autocomplete = "off";
    const button = element(doc, "button", "", uiText("Gem", "Save"));
    button.type = "button";
    button.addEventListener("click", async () => {
      button.textContent = uiText("Prøver …", "Trying …");
      button.disabled = true;
      try {
        await this.invoke(`${p.id}_set_key`, { key: input.value });
      } catch (err) {
        button.textContent = uiText("Gem", "Save");
        button.disabled = false;
        this.banner(errorText(err));
        return;
      }
      input.value = "";
      await patchSettings({ aiProvider: p.id });
      this.win.dispatchEvent(new this.win.CustomEvent("kx-ai-changed"));
      this.askAi(false);
    });
    form.append(input, button);
    return form;
  }

  // ---- Tags

  tagsTab(s) {
    const doc = this.doc;
    const list = Array.isArray(s.statuses) ? s.statuses : [];
    const group = element(doc, "div", "st-group st-statuses");
    group.append(element(doc, "h3", "", uiText("Status i biblioteket", "Status in the library")));
    list.forEach((status, index) => {
      const row = element(doc, "div", "st-status");
      const input = doc.createElement("input");
      input.type = "text";
      input.className = "st-input";
      input.value = String(status?.name ?? "");
      input.setAttribute("aria-label", `Status ${index + 1}`);
      input.addEventListener("change", () => {
        const next = renamedStatuses(list, index, input.value);
        if (next === null) {
          input.value = String(status?.name ?? "");
          return;
        }
        this.save({ statuses: next });
      });
      const remove = iconButton(
        "close",
        uiText("Fjern status (teksterne beholder deres tekst)", "Remove status (the texts keep their text)"),
        () => this.save({ statuses: list.filter((_, i) => i !== index) }),
        doc,
      );
      remove.disabled = list.length <= 2;
      row.append(statusDot(status?.id, null, doc), input, remove);
      group.append(row);
    });
    group.append(
      settingsLink(uiText("Tilføj status", "Add status"), () => this.save({ statuses: [...list, newStatus(this.now())] }), doc),
      element(
        doc,
        "p",
        "st-hint",
        uiText(
          "Den sidste betyder færdig. Klik på prikken ved en tekst i biblioteket for at give den en status.",
          "The last one means done. Click the dot next to a text in the library to give it a status.",
        ),
      ),
    );
    return settingsTabPanel([group], doc);
  }
}
