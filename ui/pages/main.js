// Entry of the text page (the window "main" and the windows "tekst-" and a
// number). Start order: language, the skeleton's texts, the settings and the
// look, the editor and the title bar, the settings in the editor, the panels
// and keys, the listeners, "test_mode", the start text, then "app_ready". The
// answers it waits for are all asked for first.

import "../shared/modulepreload.js";
import { EditorView } from "@codemirror/view";
import { invoke, listen } from "../shared/ipc.js";
import { Channel } from "../shared/ipc.js";
import { undo } from "@codemirror/commands";
import { countKeys, holdInput, keysCaughtUp } from "../shared/keycount.js";
import { loadUiLanguage, uiLang, uiText } from "../shared/i18n.js";
import {
  createEditorState,
  waitingEditorState,
  setAuthorshipShown,
  setCommandHooks,
  setCritic,
  setLibrarySearch,
  setLinkPicker,
  setModes,
  openFind,
  openFindAll,
  openReplace,
  setQuoteStyle,
  setLanguageTool,
  setSelectionHook,
  insertLinkToText,
  chapterTextsOf,
  resolveImage,
  getCommandHooks,
  openCommandPalette,
  runCommand,
} from "../editor/setup.js";
import { insertImageFromFile } from "../editor/images.js";
import { copyRich, setRichCopyRenderer } from "../editor/richCopy.js";
import { applyStyleSettings, currentDensity, currentFlags, currentLix, dismiss as dismissStyleFinding, flagAt as styleFindingAt, styleCheckExtension } from "../spelling/styleCheck.js";
import * as critic from "../history/critic.js";
import * as commandStore from "../commands/store.js";
import { bulletGlyphOf, markModeOf, setBulletGlyph, setMarkMode, setParagraphs } from "../editor/run.js";
import { errorText, hideBanner, hideTextBanners, notify, setShownText, showBanner } from "../shared/banner.js";
import { createTextWindow } from "../document/window.js";
import { applyAppearance, configureTheme } from "../shared/theme.js";
import {
  currentSettings,
  fetchAccountName,
  fetchSettings,
  onSettings,
  patchSettings,
  refetchSettings,
  writerName,
} from "../shared/settings.js";
import { scheduleGreeting } from "../shared/greeting.js";
import { setFocusFallback } from "../shared/focus.js";
import { icon, iconButton } from "../shared/icons.js";
import { MAKER_URL } from "../shared/maker.js";
import {
  LEFT_TABS,
  LEFT_TAB_KEY,
  applyZoom,
  buildTitlebar,
  createPageKeys,
  createSidePanel,
  watchDockRoom,
  logPageErrors,
  panelPinned,
  readZoom,
  startLeftTab,
} from "./layout.js";
import { createQuietMode } from "./quiet.js";
import { heldRequests } from "./heldRequests.js";
import { installMenuBridge } from "./menubridge.js";
import { createSharingFlag, listenSynkConflicts } from "../sync/sharing.js";
import { CountDisplay } from "./countDisplay.js";
import { toggleShortcutHelp } from "./shortcuts.js";
import { watchScrollbars } from "./scrollbars.js";
import { tooltipsStepAside } from "./tooltips.js";
import { markEditorDrags } from "./clippings.js";
import { askAboutCrash } from "../update/crashQuestion.js";
import { saveResult } from "../assistant/results.js";
import { statusHook } from "../document/status.js";
import { followLibraryChange } from "../document/libraryMoves.js";
import { createWordOffer } from "./wordOffer.js";
import { createJoinOffer } from "./joinOffer.js";
import { quickOpen } from "../library/quickopen.js";
import { LibraryResults } from "../library/results.js";
import { applyWordClassSettings, mountWordClassSummary, wordClassExtension } from "../spelling/wordclasses.js";
import { spellMarksExtension } from "../spelling/spellMarks.js";
import * as precise from "../spelling/praecis.js";

// From the first moment: the end of the session waits for the keys the page
// was handed, and no typing is taken before the start text is in the editor.
countKeys(window);
const releaseInput = holdInput(window);
// The page's steps of a start, as wall-clock times: the backend logs them
// with its own.
const startMarks = { "moduler kørt": performance.timeOrigin + performance.now() };
function navigationMarks() {
  const nav = performance.getEntriesByType?.("navigation")?.[0];
  const marks = { "navigation": performance.timeOrigin };
  if (nav?.responseEnd > 0) marks["html hentet"] = performance.timeOrigin + nav.responseEnd;
  return marks;
}
setCritic(critic);
setLanguageTool("wordClasses", wordClassExtension);
setLanguageTool("styleCheck", styleCheckExtension);
setLanguageTool("spelling", spellMarksExtension);
setLanguageTool("preciseWords", precise.preciseExtension);
// Slash commands: the store, and what the window knows of the open text.
setCommandHooks({
  store: commandStore,
  fileContext: () => fileContext(),
  notify: (message) => notify(message),
  newFile: (text) => page.textWindow?.newTextWith(text),
  showResult: (result) => page.view && saveResult(page.view, result),
  runAi: (command, text, offset) => withPanels(() => page.assistant.panel.runCommandAi(command, text, offset)),
});

// The skeleton holds the Danish texts; the interface language decides.
function setSkeletonTexts(doc) {
  doc.getElementById("new-file").textContent = uiText("Ny tekst", "New text");
  doc.getElementById("open-file").textContent = uiText("Åbn en tekst", "Open a text");
  doc.getElementById("left").setAttribute("aria-label", uiText("Bibliotek", "Library"));
  doc.getElementById("right").setAttribute("aria-label", uiText("Værktøjer", "Tools"));
}

// The label of this window: "main", or "tekst-" and a number as the shell
// names further text windows.
function windowLabel() {
  return typeof window.__kxLabel === "string" && window.__kxLabel ? window.__kxLabel : "main";
}

// A prepared text window (the shell marks it) loads hidden and waits for
// the text it is handed.
function waitsForText() {
  return window.__kxSpare === true && windowLabel() !== "main";
}

// Runs `fn` once the window is on screen with its first frame drawn. The
// shell shows a new window once its page has painted a frame; three frames
// leave room for the show, and work started sooner holds the window back. A
// window kept hidden in the tray draws no frames, so a timer stands in there.
function afterFirstFrame(fn) {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  const frames = (n) => requestAnimationFrame(() => (n > 1 ? frames(n - 1) : setTimeout(run, 0)));
  frames(3);
  setTimeout(run, 1000);
}

// The fonts of the laid-out page, loaded, or a limit passed. A font still
// loading draws its text invisible, and a hidden page starts loading a font
// only once text that uses it is laid out: waited for before the window is
// shown, so that it shows its text at once.
const FONT_WAIT_MS = 500;
function fontsLoaded() {
  try {
    void document.body.offsetHeight;
    if (!document.fonts) return Promise.resolve();
    return Promise.race([document.fonts.ready, new Promise((resolve) => setTimeout(resolve, FONT_WAIT_MS))]);
  } catch {
    return Promise.resolve();
  }
}

// The editor's menus reach the AI help tab through "kx-claude". The tab is
// built with the side panels, after the first frame, and a request needs the
// start text: one made before both are there waits for them (and starts the
// panels' load) instead of being lost.
const aiRequests = heldRequests({
  onHeld: () => panelsReady().catch(() => {}),
  onError: (err) => showBanner(errorText(err)),
});

function listenForAiRequests() {
  window.addEventListener("kx-claude", (e) => aiRequests.push(e.detail));
}

function runAiRequest(panel, detail) {
  if (detail === "cut") panel.cut(false);
  else if (detail === "clean") panel.clean();
  else if (detail === "factcheck") panel.factcheck();
  else panel.showTab();
}

function attachAiHelp() {
  if (!page.assistant || !page.startDone || aiRequests.attached) return;
  const panel = page.assistant.panel;
  aiRequests.attach((detail) => runAiRequest(panel, detail));
}

// The settings reach the AI help tab through a window event too.
function wireAiHelp(panel) {
  window.addEventListener("kx-ai-changed", () => panel.refreshAi(true));
}

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// Until a text is shown nothing in the editor is saved; the window's session
// brings its own change callback with the text.
function onTextChanged() {}

let lastSettings = null;

// The window's page ended with its process and was loaded again; `recovered`
// says what became of the typing the backend kept for it.
function pageRestoredText(recovered) {
  if (recovered === "draft") {
    return uiText(
      "Vinduets side stoppede uventet og er startet igen. Det, du skrev, er hentet tilbage.",
      "The window's page stopped unexpectedly and has started again. What you wrote has been brought back.",
    );
  }
  if (recovered === "kept") {
    return uiText(
      "Vinduets side stoppede uventet og er startet igen. Filen var rettet udefra imens, så teksten står, som filen er nu. Det, du skrev, ligger som kopi i programmets backup-mappe.",
      "The window's page stopped unexpectedly and has started again. The file was changed outside the app meanwhile, so the text is as the file is now. What you wrote is in a copy in the app's backup folder.",
    );
  }
  return uiText(
    "Vinduets side stoppede uventet og er startet igen. Teksten står, som den sidst blev gemt.",
    "The window's page stopped unexpectedly and has started again. The text is as it was last saved.",
  );
}

// The writer's name and the open text's file name and title, for templates.
function fileContext() {
  const path = page.textWindow?.current?.path ?? "";
  const filename = String(path).split(/[\\/]/).pop() ?? "";
  const text = page.textWindow?.current ? page.view?.state.doc.toString() ?? "" : "";
  const heading = /^#{1,6}[ \t]+(.+)$/m.exec(text);
  return { name: writerName(lastSettings), filename, title: heading ? heading[1].trim() : "" };
}

// Mark mode and bullet glyph are the page's; the paragraph style lives in
// each text's state, so it is applied again whenever a text is shown.
function applyEditorSettings(view, settings) {
  if (settings) lastSettings = settings;
  setMarkMode(view, markModeOf(lastSettings));
  setBulletGlyph(view, bulletGlyphOf(lastSettings?.bulletStyle));
  setParagraphs(view, lastSettings?.paragraphs === "indryk");
  setModes(view, { focus: lastSettings?.focusMode === true, typewriter: lastSettings?.typewriter === true });
  setQuoteStyle(lastSettings?.quotes ?? "low");
  // The quotes block follows the writer's style only when one is chosen.
  commandStore.setQuoteStyle(lastSettings?.quotes);
  page.count?.setAlways(lastSettings?.alwaysShowCount === true);
  applyWordClassSettings(view, lastSettings, uiLang());
  applyStyleSettings(view, lastSettings, uiLang());
  precise.applyPreciseSettings(view, lastSettings, uiLang());
}

// Ctrl+D and Ctrl+T switch a setting, which every window then follows.
function toggleSetting(key) {
  const on = lastSettings?.[key] !== true;
  lastSettings = { ...(lastSettings ?? {}), [key]: on };
  if (page.view) applyEditorSettings(page.view, null);
  // Without loaded settings the mode holds for this window only.
  patchSettings({ [key]: on }).catch(() => {});
}

const page = {
  view: null,
  textWindow: null,
  left: null,
  right: null,
  tools: null,
  zoom: 1,
  leftTab: "bibliotek",
  titlebar: null,
  count: null,
  outline: null,
  settings: null,
  print: null,
  versions: null,
  library: null,
  // The start text (or the empty screen) has been shown.
  started: false,
  // The sharing flag (`sharingAvailable`, `onSharingAvailable`) and the settings' sync tab.
  sharing: null,
  synk: null,
  // The start is over, whether or not its text could be shown.
  startDone: false,
  // The right panel's tab "deling", and what "kx-share" runs.
  shares: null,
  startShare: null,
  // A test's hold on the print view's next layout ("kx-test-hold-layout").
  layoutHold: null,
};

// ---- panels --------------------------------------------------------------------

// The side panels and the settings are built once their modules have loaded,
// after the window's first frame: the first call starts the load, every call
// waits for the panels.
let panelsLoad = null;
function panelsReady() {
  if (!panelsLoad) {
    panelsLoad = import("./panels.js").then((m) => {
      page.settings = new m.SettingsPanel();
      mountCommandsTab(m);
      page.synk = new m.SynkPanel();
      page.settings.addTab(page.synk.tab());
      buildLeftPanel(document.body, m);
      buildRightPanel(document.body, m);
      // Held requests show the tab: only once the whole panel is there.
      attachAiHelp();
      // The text (or the empty screen) shown before the panels were there.
      if (page.started) {
        page.library.reveal(page.textWindow?.current?.path ?? null);
        textShownToPanels();
      }
    });
    panelsLoad.catch((err) => showBanner(errorText(err)));
  }
  return panelsLoad;
}

function withPanels(fn) {
  return panelsReady().then(fn);
}

// The settings' commands tab, working on this window's editor.
function mountCommandsTab(m) {
  const close = () => page.settings.close();
  page.commands = new m.CommandsPanel(() => page.view, {
    fileContext: () => fileContext(),
    closeSettings: close,
    focusEditor: () => {
      close();
      focusEditor();
    },
  });
  page.settings.addTab({ id: m.COMMANDS_TAB, label: uiText("Kommandoer", "Commands"), mount: (el) => page.commands.mount(el) });
}

// ---- print view ------------------------------------------------------------------

// The print view, loaded with its rendering on first use.
async function printView() {
  if (!page.print) {
    const { PrintView } = await import("../print/view.js");
    page.print = new PrintView({
      view: page.view,
      path: () => page.textWindow?.current?.path ?? null,
      invoke,
      settings: () => ({ ...(lastSettings ?? {}), bullet: bulletGlyphOf(lastSettings?.bulletStyle) }),
      author: () => writerName(lastSettings),
      resolveImage,
      chapters: () => chapterTextsOf(page.view.state),
      copy: (asMarkdown) => copyRich(page.view, asMarkdown),
      showBanner: (message, actions, options) => showBanner(message, actions, options),
      layoutHoldForTesting: () => {
        const hold = page.layoutHold;
        page.layoutHold = null;
        return hold;
      },
    });
  }
  return page.print;
}

// Ctrl+P opens the view, or prints when it is open.
async function printKey() {
  if (!page.textWindow?.current?.path) return;
  const view = await printView();
  if (view.isOpen) await view.print();
  else await view.open();
}

// The rail's print action only opens the view: printing is chosen in it.
async function openPrintView() {
  if (!page.textWindow?.current?.path) return;
  const view = await printView();
  if (!view.isOpen) await view.open();
}

// ---- side panels -----------------------------------------------------------------

function pinIcon() {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", "M9 4h6l-1 6 3 3H7l3-3-1-6zM12 13v7");
  path.setAttribute("fill", "none");
  path.setAttribute("stroke", "currentColor");
  path.setAttribute("stroke-width", "1.6");
  svg.append(path);
  return svg;
}

function pinButton(name) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "icon-btn";
  b.setAttribute("aria-label", name);
  b.append(pinIcon());
  return b;
}

function chooseLeftTab(id) {
  page.leftTab = id;
  try {
    storage()?.setItem(LEFT_TAB_KEY, id);
  } catch {
    // the tab is only remembered when the store works
  }
  for (const tab of LEFT_TABS) {
    const button = document.getElementById(`lp-tab-${tab.id}`);
    const view = document.getElementById(`lv-${tab.id}`);
    if (button) {
      button.setAttribute("aria-selected", tab.id === id ? "true" : "false");
      button.tabIndex = tab.id === id ? 0 : -1;
    }
    if (view) view.hidden = tab.id !== id;
  }
  window.dispatchEvent(new CustomEvent("kx-left-tab", { detail: id }));
}

function buildLeftPanel(body, m) {
  const aside = document.getElementById("left");
  const strip = document.createElement("div");
  strip.className = "left-tabs rp-tabs";
  strip.setAttribute("role", "tablist");
  for (const tab of LEFT_TABS) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "rp-tab";
    b.id = `lp-tab-${tab.id}`;
    b.setAttribute("role", "tab");
    b.textContent = uiText(tab.da, tab.en);
    b.title = uiText(tab.titleDa, tab.titleEn);
    b.addEventListener("click", () => chooseLeftTab(tab.id));
    strip.append(b);
  }
  aside.append(strip);
  for (const tab of LEFT_TABS) {
    const view = document.createElement("section");
    view.className = tab.id === "versioner" ? "left-view lv-versions" : "left-view";
    view.id = `lv-${tab.id}`;
    view.setAttribute("role", "tabpanel");
    view.setAttribute("aria-labelledby", `lp-tab-${tab.id}`);
    aside.append(view);
  }
  const foot = document.createElement("div");
  foot.className = "panel-foot";
  const spacer = document.createElement("span");
  spacer.className = "spacer";
  const pin = pinButton(uiText("Fastgør (Ctrl+W)", "Pin (Ctrl+W)"));
  const gear = iconButton("gear", uiText("Indstillinger", "Settings"), () => page.settings?.toggle());
  gear.classList.add("settings-btn");
  foot.append(gear, spacer, pin);
  // Above the update line, which goes directly before the foot.
  const maker = document.createElement("button");
  maker.type = "button";
  maker.className = "kx-maker";
  maker.textContent = uiText("Bygget af Morvela", "Built by Morvela");
  maker.addEventListener("click", () => invoke("open_url", { url: MAKER_URL }).catch((err) => showBanner(errorText(err))));
  aside.append(maker, foot);
  page.feedback = new m.FeedbackDialog();
  gear.after(page.feedback.button());
  m.createUpdateLine({ foot, invoke, listen });

  page.outline = new m.OutlineView(page.view, {
    visible: () => (page.left?.visible() ?? false) && page.leftTab === "disposition",
    done: () => {
      focusEditor();
      if (!page.left.docked()) page.left.close();
    },
  });
  document.getElementById("lv-disposition").append(page.outline.el);
  window.addEventListener("kx-left-tab", (e) => {
    if (e.detail === "disposition" && page.left?.visible()) page.outline.show();
  });

  buildVersionsTab(m);
  buildLibraryTab(m);

  page.left = createSidePanel({
    side: "left",
    panel: aside,
    zone: document.getElementById("zone-left"),
    body,
    storage: storage(),
    lastScroll: () => lastScroll,
    blockers: menuOpen,
    text: document.getElementById("main"),
  });
  page.left.registerPin(pin);
  page.left.onShow(() => window.dispatchEvent(new CustomEvent("kx-left-tab", { detail: page.leftTab })));
  chooseLeftTab(startLeftTab(storage()));
}

function refreshVersions() {
  if (page.leftTab === "versioner" && page.left?.visible()) page.versions?.render();
}

function buildVersionsTab(m) {
  page.versions = new m.VersionsTab(
    {
      view: () => page.view,
      path: () => page.textWindow?.current?.path ?? null,
      pause: async (on) => page.textWindow?.current?.pause(on),
      shown: (view) => {
        setAuthorshipShown(view, false);
        applyEditorSettings(view, null);
      },
    },
    {
      invoke,
      notify,
      showBanner,
      hideBanner,
      emit: (name) => window.dispatchEvent(new CustomEvent(name)),
      document,
    },
  );
  document.getElementById("lv-versioner").append(page.versions.el);
  // Chosen or shown (both send "kx-left-tab"), saved, named or restored.
  window.addEventListener("kx-left-tab", refreshVersions);
  window.addEventListener("kx-versions", refreshVersions);
}

// The library: opens texts here or in a new window, and hears from the
// backend and the window when the shown folder or the open text changes.
function buildLibraryTab(m) {
  const activePath = () => page.textWindow?.current?.path ?? null;
  page.library = new m.LibraryPanel({
    root: document.getElementById("lv-bibliotek"),
    hooks: {
      open: (path) => page.textWindow?.openPath(path),
      openNew: (path) => invoke("new_window", { path }).catch((err) => showBanner(errorText(err))),
      activePath,
      moved: (from, to, how) => followLibraryChange(page.textWindow, from, to, how),
      setActiveStatus: (id) => page.setStatus?.(activePath(), id),
    },
  });
  page.library.init();
  listen("folder-changed", () => page.library.refresh());
  // Saved (the versions move with every save): the text's row shows the new time.
  window.addEventListener("kx-versions", () => page.library.written(activePath()));
  window.addEventListener("kx-moved", () => page.library.refresh());
  setTimeout(() => page.library.warm(), m.WARM_DELAY_MS);
}

// The audio tab: its panel is made the first time the tab or a time link is used.
function buildAudioTab(m) {
  page.audio = m.createAudioTab({
    view: () => page.view,
    path: () => page.textWindow?.current?.path ?? null,
    open: (path) => page.textWindow?.openPath(path),
    show: () => {
      page.tools.show(m.AUDIO_TAB);
      page.right.open();
    },
    shown: () => page.tools.active === m.AUDIO_TAB,
    invoke,
    Channel,
    showBanner,
    hideBanner,
    document,
    window,
  });
  page.tools.addTab(page.audio.tab());
}

// The sharing tab exists while the sharing flag is true; "kx-share" (the
// context menu's item) shows it and starts a share.
function buildSharesTab(m) {
  page.shares = new m.SharesTab({
    view: () => page.view,
    path: () => page.textWindow?.current?.path ?? null,
    open: (path) => page.textWindow?.openPath(path),
    redraw: () => {
      page.tools.refreshCounts();
      if (page.tools.active === m.SHARES_TAB) page.tools.render();
    },
    invoke,
    document,
  });
  page.sharing?.onSharingAvailable((on) => {
    if (on) {
      page.tools.addTab(page.shares.tab(), m.AUDIO_TAB);
      page.shares.preload();
    } else page.tools.removeTab(m.SHARES_TAB);
  });
  page.startShare = () => {
    if (!page.sharing?.sharingAvailable()) return;
    page.tools.show(m.SHARES_TAB);
    page.right.open();
    page.shares.share();
  };
}

function buildRightPanel(body, m) {
  const aside = document.getElementById("right");
  page.tools = m.createToolPanel(aside, {
    visible: () => page.right?.visible() ?? false,
    version: () => page.view?.state.doc ?? null,
  });
  const clippings = m.createClippingsTab({
    view: () => page.view,
    path: () => page.textWindow?.current?.path ?? "",
    invoke,
    show: (id) => page.tools.show(id),
    redraw: () => {
      if (page.tools.active === "fraklip") page.tools.render();
    },
    document,
  });
  page.tools.addTab(clippings);
  page.tools.addTab(m.createFootnotesTab({ view: () => page.view, document }));
  page.sources = new m.SourcesPanel({
    view: () => page.view,
    path: () => page.textWindow?.current?.path ?? null,
    invoke,
    showBanner: (message) => showBanner(message),
    notify: (message) => notify(message),
    document,
  });
  page.tools.addTab(page.sources.tab());
  m.setPrecisePanel((parent, { view }) =>
    view ? m.mountPrecisePanel(parent, view, { settings: { current: currentSettings, patch: patchSettings } }) : null,
  );
  page.language = m.createLanguageTab({
    view: () => page.view,
    invoke,
    settings: { current: currentSettings, patch: patchSettings },
    notify,
    notifyError: (message) => showBanner(message),
    showTab: () => {
      page.tools.show("sprog");
      page.right.open();
    },
    shown: () => page.tools.active === "sprog" && (page.right?.visible() ?? false),
    changed: (settings) => page.view && applyEditorSettings(page.view, settings),
    style: { currentFlags, currentLix, currentDensity },
    wordClassSummary: mountWordClassSummary,
    setDocumentLanguage: (lang) => (document.documentElement.lang = lang),
    document,
  });
  page.tools.addTab(page.language);
  page.assistant = m.createAssistantTab({
    view: () => page.view,
    path: () => page.textWindow?.current?.path ?? "",
    invoke,
    banners: { show: showBanner, notice: notify, close: hideBanner },
    show: () => {
      page.tools.show(m.ASSISTANT_TAB);
      page.right.open();
    },
    channel: (onmessage) => new Channel(onmessage),
    undo: (view) => undo(view),
    window,
    document,
  });
  page.tools.addTab(page.assistant.tab());
  wireAiHelp(page.assistant.panel);
  buildAudioTab(m);
  buildSharesTab(m);
  page.tools.addAction(
    icon("printer", document),
    [uiText("Udskriv", "Print"), uiText("Eksportér", "Export")],
    uiText("Udskriv, PDF og Word (Ctrl+P)", "Print, PDF and Word (Ctrl+P)"),
    () => openPrintView().catch((err) => showBanner(errorText(err))),
  );
  for (const name of ["kx-style", "kx-praecis"]) window.addEventListener(name, () => page.language.refresh());
  onSettings(() => page.language.refresh());
  clippings.wireDrop(aside);
  aside.addEventListener("contextmenu", (e) => {
    if (page.tools.active !== "fraklip" || !e.target.closest?.(".rp-body")) return;
    e.preventDefault();
    clippings.contextMenu(e.clientX, e.clientY);
  });
  const foot = document.createElement("div");
  foot.className = "panel-foot";
  const spacer = document.createElement("span");
  spacer.className = "spacer";
  const pin = pinButton(uiText("Fastgør (Ctrl+E)", "Pin (Ctrl+E)"));
  foot.append(spacer, pin);
  aside.querySelector(".rp-main")?.append(foot);
  page.right = createSidePanel({
    side: "right",
    panel: aside,
    zone: document.getElementById("zone-right"),
    body,
    storage: storage(),
    lastScroll: () => lastScroll,
    blockers: menuOpen,
    text: document.getElementById("main"),
  });
  page.right.registerPin(pin);
  page.right.onShow(() => page.tools.render());

  // Parked text shows the clippings for a moment; a new footnote opens on its field.
  window.addEventListener("kx-parked", () => {
    page.tools.show("fraklip");
    page.right.open();
    page.right.scheduleClose();
  });
  window.addEventListener("kx-footnote", (e) => {
    // Opened first: a hidden panel is inert and takes no focus.
    page.right.open();
    if (typeof e.detail === "string" && e.detail) page.tools.openNote(e.detail);
  });

  // Plain text dragged to the right edge opens the tools (not files, not library entries).
  const zone = document.getElementById("zone-right");
  zone.addEventListener("dragenter", (e) => {
    const types = [...(e.dataTransfer?.types ?? [])];
    if (types.includes("text/plain") && !types.includes("Files") && !types.includes("application/x-kx-fil")) {
      page.right.open();
    }
  });
  const endDrag = () => {
    if (!page.right.docked()) page.right.scheduleClose();
  };
  document.addEventListener("dragend", endDrag);
  aside.addEventListener("dragleave", (e) => {
    if (e.relatedTarget && (aside.contains(e.relatedTarget) || e.relatedTarget === zone)) return;
    endDrag();
  });
}

let lastScroll = -Infinity;
function menuOpen() {
  return !!document.querySelector("[role=menu]:not([hidden])");
}

// The mouse wheel over an edge zone scrolls the text.
function wheelThroughZones() {
  for (const id of ["zone-left", "zone-right"]) {
    document.getElementById(id).addEventListener(
      "wheel",
      (e) => {
        if (page.view) page.view.scrollDOM.scrollTop += e.deltaY;
      },
      { passive: true },
    );
  }
  document.addEventListener(
    "scroll",
    (e) => {
      const t = e.target;
      if (t && t.closest && t.closest(".panel")) return;
      lastScroll = Date.now();
    },
    { capture: true, passive: true },
  );
}

// ---- keys ---------------------------------------------------------------------------

function focusPanel(panel) {
  panel.open();
  const first = panel.panel.querySelector(
    "button:not([disabled]), [href], input, select, textarea, [tabindex]:not([tabindex='-1'])",
  );
  if (first) first.focus();
}

function focusEditor() {
  if (page.view) page.view.focus();
}

function panelWithFocus() {
  const active = document.activeElement;
  if (page.left && page.left.panel.contains(active)) return page.left;
  if (page.right && page.right.panel.contains(active)) return page.right;
  return null;
}

// Quick-open picks a text for this window; the link feature picks one to link to.
function openQuick() {
  quickOpen((path) => page.textWindow?.openPath(path));
}

function textShown() {
  return !!(page.view && page.textWindow?.current);
}

function wireFinding() {
  setLibrarySearch((deps) => new LibraryResults({ ...deps, invoke }));
  setLinkPicker({
    pick: (chosen, cancel) => quickOpen(chosen, { label: uiText("Henvis til en tekst", "Link to a text"), cancel }),
    currentPath: () => page.textWindow?.current?.path ?? null,
  });
}

function wireKeys(body) {
  const quiet = () => body.classList.contains("ro");
  const openOrPin = (panel) => {
    if (quiet()) return panel.toggleOpen();
    panel.togglePin();
    page.dockRoom?.();
    // Too narrow to dock beside the text: the pinned panel slides in over it.
    if (panel.pinned() && !panel.docked()) panel.open();
  };
  const pick = () => page.textWindow?.switchTo(() => invoke("pick_document"));
  const keys = createPageKeys(
    {
      leftKey: () => withPanels(() => openOrPin(page.left)),
      rightKey: () => withPanels(() => openOrPin(page.right)),
      pickDocument: pick,
      quickOpen: openQuick,
      find: () => textShown() && openFind(page.view),
      replace: () => textShown() && openReplace(page.view),
      findAll: () => textShown() && openFindAll(page.view),
      outline: () =>
        withPanels(() => {
          chooseLeftTab("disposition");
          page.left.open();
          page.outline.focusCurrent();
        }),
      toggleFocusMode: () => toggleSetting("focusMode"),
      styleKey: (e) => withPanels(() => page.language.key(e)),
      toggleTypewriter: () => toggleSetting("typewriter"),
      keysOverview: () => toggleShortcutHelp(document),
      quit: () => invoke("request_quit", {}).catch(() => {}),
      toggleSettings: () => withPanels(() => page.settings.toggle()),
      print: () => printKey().catch((err) => showBanner(errorText(err))),
      copyRich: () => textShown() && copyRich(page.view),
      palette: () => textShown() && !page.view.state.readOnly && openCommandPalette(page.view),
      newText: () => page.textWindow?.newText(true),
      zoomBy: (d) => {
        page.zoom = applyZoom(document, storage(), page.zoom + d, () => page.view?.requestMeasure());
      },
      cycleFocus: (back) => {
        const order = [null, page.left, page.right];
        const now = panelWithFocus();
        const at = order.indexOf(now);
        const next = order[(at + (back ? order.length - 1 : 1)) % order.length];
        if (next) focusPanel(next);
        else focusEditor();
      },
      quiet: () => page.quiet?.toggle(),
      // The panel with the focus, else one open over the text (as a key
      // opens it, the focus staying in the text).
      escapePanel: () => {
        const panel = panelWithFocus();
        if (panel) {
          panel.close();
          focusEditor();
          return true;
        }
        const over = [page.right, page.left].find((p) => p?.floats());
        if (!over) return false;
        over.close();
        return true;
      },
    },
    {
      settingsOpen: () => body.classList.contains("settings-open"),
      printOpen: () => body.classList.contains("print-open"),
      quiet: () => !!page.quiet?.escapeLeaves(),
    },
  );
  document.addEventListener("keydown", keys.first, true);
  document.addEventListener("keydown", keys.second);
}

// ---- the text window ------------------------------------------------------------------

// The panels that follow the shown text.
function textShownToPanels() {
  page.outline?.docChanged();
  page.assistant?.docOpened(page.textWindow?.current?.path);
  page.audio?.docOpened();
  page.tools?.docChanged();
  refreshVersions();
}

function wireTextWindow(view) {
  let textWindow = null;
  const importWord = createWordOffer({
    invoke,
    showBanner,
    hideBanner,
    notify,
    openPath: (path) => textWindow.openPath(path),
    currentPath: () => textWindow.current?.path ?? null,
    view: () => view,
    refreshLibrary: () => page.library?.refresh?.(),
  });
  const joinOffer = createJoinOffer({
    current: () => textWindow?.current ?? null,
    doc: () => view.state.doc,
    commands: () => commandStore.allCommands(),
    // The whole text: a selection would narrow the command to itself.
    run: (command) => {
      view.dispatch({ selection: { anchor: view.state.selection.main.head } });
      runCommand(view, command, getCommandHooks());
      view.focus();
    },
    storage: storage(),
    banner: { showBanner },
  });
  setShownText(() => textWindow?.current?.path ?? null);
  textWindow = createTextWindow({
    view,
    invoke,
    listen,
    banner: { showBanner, hideBanner, hideTextBanners, notify },
    label: windowLabel(),
    document,
    storage: storage(),
    keysCaughtUp,
    panels: {
      // Text windows show no authorship marks.
      shown: () => {
        setAuthorshipShown(view, false);
        applyEditorSettings(view, null);
        // The corner is counted once the text is on screen: counting a long
        // text would hold back the window's first frame.
        afterFirstFrame(() => page.count?.update());
        // The backend has named the window after the text by now.
        page.titlebar?.refresh();
        textShownToPanels();
        joinOffer.shown(textWindow?.current ?? null);
      },
      // The library follows the text the window shows.
      highlight: (path) => page.library?.reveal(path),
      reset: () => page.assistant?.panel.reset(),
      // A shown version is left before another text comes.
      leavePreview: () => page.versions?.back(),
      importWord,
      seekAudio: (name, seconds) => withPanels(() => page.audio?.seek(name, seconds)),
      canLeave: () => page.audio?.canLeave() ?? true,
      showAudio: () => withPanels(() => page.audio?.showAudioPanel()),
      textChanged: () => {
        page.tools?.docChanged();
        page.count?.schedule();
        page.outline?.docChanged();
      },
    },
  });
  markEditorDrags(view);
  page.textWindow = textWindow;
  for (const type of ["keydown", "beforeinput", "paste", "drop"]) {
    view.dom.addEventListener(type, (e) => textWindow.swallow(e), true);
  }
  document.getElementById("new-file").addEventListener("click", () => textWindow.newText(false));
  document.getElementById("open-file").addEventListener("click", openQuick);
  window.addEventListener("focus", () => textWindow.focused());
  window.addEventListener("blur", () => textWindow.flushNow());
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") textWindow.flushNow();
  });
  window.addEventListener("kx-save-now", () => textWindow.flushNow());
  window.addEventListener("kx-open-link", (e) => textWindow.openLink(e.detail));
  window.addEventListener("kx-open-at", (e) => {
    if (e.detail) textWindow.openAt(e.detail.path, e.detail.pos);
  });
  window.addEventListener("kx-test-panels", (e) =>
    withPanels(() => {
      const want = e.detail ?? {};
      for (const [panel, on] of [
        [page.left, want.left],
        [page.right, want.right],
      ]) {
        if (on === true) panel.open();
        else if (on === false) panel.close();
      }
    }),
  );
  window.addEventListener("kx-test-tab", (e) => {
    if (typeof e.detail === "string") withPanels(() => page.tools.show(e.detail));
  });
  // Tests age the sharing list at once instead of waiting half a minute.
  window.addEventListener("kx-test-shares-stale", () => {
    if (page.shares) page.shares.loaded = 0;
  });
  // Tests hold the print view's next page layout under way until they let it
  // go on: what they do meanwhile comes while the pages are laid out, however
  // fast the machine.
  window.addEventListener("kx-test-hold-layout", () => {
    page.layoutHold = new Promise((resolve) => window.addEventListener("kx-test-release-layout", () => resolve(), { once: true }));
  });
  return textWindow;
}

// A changed interface language takes a reload to show everywhere; the look
// follows at once.
async function onSettingsChanged() {
  try {
    const settings = await refetchSettings();
    applyAppearance(settings, uiLang());
    if (page.view) applyEditorSettings(page.view, settings);
    page.library?.init();
  } catch {
    // the look stays as it was
  }
  let now = uiLang();
  try {
    now = (await invoke("ui_language")) === "en" ? "en" : "da";
  } catch {
    now = uiLang();
  }
  if (now === uiLang()) return;
  // A running or unsaved audio job keeps the page as it is.
  if (page.audio && !page.audio.canLeave()) {
    page.audio.showAudioPanel();
    return;
  }
  page.audio?.close();
  try {
    if (page.textWindow && page.textWindow.current) await page.textWindow.current.prepareReload();
  } catch (err) {
    showBanner(errorText(err));
    return;
  }
  // The writer who changed the language in the settings finds them open again.
  if (page.settings?.isOpen()) {
    try {
      sessionStorage.setItem(REOPEN_SETTINGS_KEY, page.settings.tab);
    } catch {
      // they stay closed
    }
  }
  location.reload();
}

const REOPEN_SETTINGS_KEY = "kx-settings-reopen";

/** The settings tab to open again after a reload for a new language, once. */
function takeReopenSettings() {
  try {
    const tab = sessionStorage.getItem(REOPEN_SETTINGS_KEY);
    sessionStorage.removeItem(REOPEN_SETTINGS_KEY);
    return tab;
  } catch {
    return null;
  }
}

// The answers the start waits for are asked for at once, in the start order,
// and each is awaited where the start needs it: the backend reads the start
// text while the page builds the editor and the panels.
function askFirstAnswers() {
  const first = {
    language: invoke("ui_language"),
    settings: invoke("get_settings"),
    mode: invoke("test_mode"),
    text: invoke("initial_document"),
  };
  for (const answer of Object.values(first)) answer.catch(() => {});
  return first;
}

async function start() {
  const body = document.body;
  let claimed = false;
  const first = askFirstAnswers();
  try {
    // 1–2. The language, then the skeleton's texts.
    await loadUiLanguage(() => first.language);
    setSkeletonTexts(document);

    // The settings and the look (zoom, writing font, column width, theme)
    // come before the editor: the page then works out its styles once, when
    // the editor is made, and not again for every change of the look.
    let settings = null;
    try {
      settings = await fetchSettings(first.settings);
    } catch {
      settings = null;
    }
    // The writer's name where the settings name none; wanted only later.
    fetchAccountName();
    page.zoom = applyZoom(document, storage(), readZoom(storage()));
    configureTheme({ invoke });
    applyAppearance(settings, uiLang());

    // 3. The editor, the focus fallback and the title bar. Its parts are
    // built with the start text; a prepared window builds them now, for an
    // empty text, so that they are ready when its text comes.
    page.view = new EditorView({
      parent: document.getElementById("editor"),
      state: waitsForText() ? createEditorState("", null, null, onTextChanged) : waitingEditorState(),
    });
    // Text windows show no authorship marks.
    setAuthorshipShown(page.view, false);
    // Whether this window offers sharing: the menu, the sharing tab and
    // "kx-share" all follow this one flag.
    page.sharing = createSharingFlag({ invoke, listen });
    installMenuBridge(page.view, {
      sharingAvailable: () => page.sharing.sharingAvailable(),
      styleFindingAt,
      dismissStyleFinding,
      preciseMarkAt: precise.precise_mark_at,
      preciseCard: precise.precise_card,
      replacePreciseWord: precise.replace_precise_word,
      preciseHeadWord: precise.precise_head_word,
      settings: { current: () => currentSettings(), patch: (changes) => patchSettings(changes) },
      linkToText: (view) => insertLinkToText(view),
      insertImage: (view) => insertImageFromFile(view),
    });
    page.titlebar = buildTitlebar(document, (what) => invoke(`window|${what}`));
    page.count = new CountDisplay(document.getElementById("count"), page.view);
    setSelectionHook(() => {
      page.count?.schedule();
      page.outline?.selectionChanged();
    });
    window.addEventListener("kx-style", () => page.count?.schedule());
    watchScrollbars(document, page.view.scrollDOM);

    // 4. The settings in the editor.
    applyEditorSettings(page.view, settings);
    listenForAiRequests();

    // 5. Panels, tabs and keys.
    setFocusFallback(() => focusEditor());
    // Ctrl+Shift+C renders with the print view's modules, loaded on first use.
    setRichCopyRenderer(() => import("../print/copyRender.js"));
    window.addEventListener("kx-share", () => withPanels(() => page.startShare?.()));
    window.addEventListener("kx-open-settings", (e) =>
      withPanels(() => {
        if (!page.settings.isOpen()) page.settings.open(typeof e.detail === "string" ? e.detail : "generelt");
      }),
    );
    // The context menu's "Gem som skabelon …": the commands tab with the selection as a proposal.
    window.addEventListener("kx-template-from-selection", () =>
      withPanels(() => {
        if (!page.settings.isOpen()) page.settings.open("kommandoer");
        else page.settings.showTab("kommandoer");
        page.commands.selectionAsTemplate();
      }),
    );
    const reopen = takeReopenSettings();
    if (reopen) withPanels(() => page.settings.isOpen() || page.settings.open(reopen));
    // Pinned panels dock only while the text keeps a readable width beside them.
    page.dockRoom = watchDockRoom(window, body);
    // A pinned panel is part of the window's first frame.
    if (panelPinned(storage())) await panelsReady().catch(() => {});
    wheelThroughZones();
    tooltipsStepAside(document);
    wireKeys(body);
    wireFinding();
    page.quiet = createQuietMode({
      document,
      invoke,
      listen,
      notify,
      settings: { current: currentSettings, patch: patchSettings, onChange: onSettings },
      closePanels: () => {
        page.left?.close();
        page.right?.close();
      },
      view: () => page.view,
    });

    // 6. Listeners; the page's own errors are logged.
    const textWindow = wireTextWindow(page.view);
    // The library's way to set a text's status; the open text goes through the editor.
    page.setStatus = statusHook({ view: page.view, openPath: () => textWindow.current?.path ?? null, invoke, win: window });
    window.__kxSetStatus = page.setStatus;
    listen("settings-changed", onSettingsChanged);
    listenSynkConflicts({ listen, showBanner });
    // The writer's command files, read now and on every "folder-changed".
    commandStore.startCommandStore().catch((err) => showBanner(errorText(err)));
    listen("page-restored", () => showBanner(pageRestoredText(textWindow.current?.recovered)));
    logPageErrors(window, invoke);

    // 7. Development aids.
    try {
      const mode = await first.mode;
      if (mode && mode.panels) {
        await panelsReady();
        page.left.showPinned();
        page.right.showPinned();
      }
      if (mode && mode.startDelay > 0) await new Promise((resolve) => setTimeout(resolve, mode.startDelay));
      if (mode && mode.startHeld) await new Promise((resolve) => (window.__kxReleaseStart = resolve));
    } catch {
      // a normal start
    }

    // 8. The start text; a failure shows the empty screen. A prepared
    // window says it is ready and waits, hidden, until it is handed a text.
    let text = first.text;
    if (waitsForText() && (await first.text.catch(() => null)) == null) {
      // It has the time to build its panels before its text comes.
      await panelsReady().catch(() => {});
      await new Promise((resolve) => {
        const stop = listen("text-claim", () => {
          stop();
          resolve();
        });
        invoke("app_ready").catch(() => {});
      });
      claimed = true;
      text = invoke("initial_document");
    }
    await textWindow.start(text);
    page.started = true;
    scheduleGreeting({ invoke, storage: storage() }).catch(() => {});
    askAboutCrash({ label: windowLabel(), invoke }).catch(() => {});
  } finally {
    releaseInput();
    page.startDone = true;
    attachAiHelp();
    // 9. Shown once the start text is in the editor, whether or not that worked.
    // A hidden window gets no animation frames in WebKitGTK (and still counts
    // as visible to the page), so a timer of no length stands in for the first
    // frame there: the text is laid out already, and waiting longer would only
    // keep the window hidden longer.
    let ready = false;
    const fontsIn = fontsLoaded();
    const announce = () => {
      if (ready) return;
      ready = true;
      // Tests start from here: a window shown early by the fallback timer
      // may still be on its way.
      window.__kxStarted = true;
      const marks = { ...navigationMarks(), ...startMarks, "tekst i editoren": performance.timeOrigin + performance.now() };
      fontsIn.then(() => {
        marks["skrifter"] = performance.timeOrigin + performance.now();
        invoke("app_ready", { marks }).catch(() => {});
      });
    };
    // A prepared window is still hidden and its timers may be held back.
    if (claimed) announce();
    requestAnimationFrame(announce);
    setTimeout(announce, 0);
    afterFirstFrame(() => panelsReady().catch(() => {}));
  }
}

start();
