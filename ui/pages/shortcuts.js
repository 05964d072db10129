// The shortcut help (F1): a modal sheet listing the keys of a text window.

import { uiLang, uiText } from "../shared/i18n.js";
import { isTabKey, trapTab } from "../shared/focus.js";

// [keys Danish, keys English (null: the same), Danish, English]
const WRITE = [
  ["Ctrl+B", null, "Fed", "Bold"],
  ["Ctrl+I", null, "Kursiv", "Italic"],
  ["Ctrl+U", null, "Understreget", "Underline"],
  ["Ctrl+Shift+X eller Alt+Shift+5", "Ctrl+Shift+X or Alt+Shift+5", "Gennemstreget", "Strikethrough"],
  ["Ctrl+Shift+D", null, "Dæmp", "Dim"],
  ["Ctrl+K", null, "Link", "Link"],
  ["[[", null, "Henvis til en anden tekst (søg og vælg)", "Link to another text (search and pick)"],
  ["Ctrl+1 til 3", "Ctrl+1 to 3", "Overskrift", "Heading"],
  ["Ctrl+4", null, "Manchet", "Standfirst"],
  ["Ctrl+0", null, "Brødtekst", "Body text"],
  ["Ctrl+Shift+8 eller Ctrl+Shift+L", "Ctrl+Shift+8 or Ctrl+Shift+L", "Punktliste", "Bulleted list"],
  ["Ctrl+Shift+7", null, "Nummereret liste", "Numbered list"],
  ["Ctrl+Shift+9", null, "Afkrydsningsliste", "Checklist"],
  ["Ctrl+Shift+Q", null, "Citat", "Quote"],
  ["Ctrl+Alt+F", null, "Fodnote", "Footnote"],
  ["Ctrl+Alt+N", null, "Kommentar til mig selv", "Comment to myself"],
  ["Ctrl+Alt+X", null, "Flyt til fraklip", "Move to Clippings"],
  ["Ctrl+Alt+I", null, "Indsæt billede", "Insert image"],
  ["Ctrl+klik", "Ctrl+click", "Åbn et link", "Open a link"],
  ["Enter", null, "Nyt afsnit (på en overskrift: flytter hele overskriften ned)", "New paragraph (on a heading: moves the entire heading down)"],
  ["/", null, "Skabeloner og kommandoer (i starten af en linje eller efter et mellemrum)", "Templates and commands (at the start of a line or after a space)"],
  ["Ctrl+Shift+P", null, "Kommandoer på det markerede", "Commands on the selection"],
  ["Alt+↑ / Alt+↓", null, "Flyt afsnit (i en overskrift: hele sektionen)", "Move paragraph (in a heading: the whole section)"],
  ["Alt+Shift+← / →", null, "Fold sektionen sammen eller ud", "Fold or unfold the section"],
  ["Alt+piletast i en tabel", "Alt+arrow in a table", "Flyt rækken eller kolonnen", "Move the row or column"],
  ["Tab / Shift+Tab", null, "Ryk ind og ud (i en liste: underpunkt)", "Indent and outdent (in a list: sub-item)"],
  ["Esc → Tab", null, "Flyt fokus ud af teksten", "Move focus out of the editor"],
];
const FIND = [
  ["Ctrl+F", null, "Søg (igen lukker)", "Find (press again to close)"],
  ["Ctrl+H", null, "Søg og erstat", "Find and replace"],
  ["Ctrl+Shift+F", null, "Søg i alle tekster (eller / i søgefeltet)", "Search all texts (or / in the search box)"],
  ["Ctrl+J", null, "Disposition i venstre panel", "Outline in the left panel"],
];
const VIEW = [
  ["Ctrl+W", null, "Fastgør venstre panel", "Pin the left panel"],
  ["Ctrl+E", null, "Fastgør højre panel", "Pin the right panel"],
  ["Ctrl+D", null, "Fokus", "Focus"],
  ["Ctrl+T", null, "Teksten ruller som på en skrivemaskine", "Typewriter scrolling"],
  ["F7", null, "Stiltjek til og fra", null],
  ["Shift+F7", null, "Ordklasser i farver til og fra", null],
  ["Alt+F7", null, "Præcise ord til og fra", null],
  ["F11", null, "Ro på: fuld skærm, kun teksten (Esc går ud)", "Quiet mode: full screen, only the text (Esc to exit)"],
  ["Ctrl+N", null, "Nyt vindue (Ctrl+klik i biblioteket åbner en tekst i nyt vindue)", "New window (Ctrl+click in the Library opens a text in a new window)"],
  ["Ctrl+plus / Ctrl+minus", null, "Større og mindre skrift", "Larger and smaller text"],
  ["Ctrl+,", null, "Indstillinger", "Settings"],
  ["F6 / Shift+F6", null, "Skift fokus mellem tekst og paneler", "Move focus between the editor and panels"],
  ["F1", null, "Genveje", "Shortcuts"],
];
const FILES = [
  ["Ctrl+O", null, "Find en tekst", "Find a text"],
  ["Ctrl+Shift+O", null, "Åbn med systemets dialog", "Open with the system dialog"],
  ["*", null, "Gør en mappe eller tekst i biblioteket til favorit. Den står øverst og under ★ Favoritter", "Make a folder or text in the Library a favourite. It stays at the top and under ★ Favourites"],
  ["Ctrl+S", null, "Gem nu (det sker også af sig selv)", "Save now (it also happens automatically)"],
  ["Ctrl+P", null, "Udskriv, PDF og Word (Ctrl+P igen udskriver)", "Print, PDF and Word (Ctrl+P again prints)"],
  ["Ctrl+Shift+C", null, "Kopiér som formateret tekst", "Copy as formatted text"],
  ["Alt+F4", null, "Luk vinduet", "Close the window"],
  ["Ctrl+Q", null, "Afslut", "Quit"],
];

/** The sections of the help for the page's language: [{title, rows: [{keys, what}]}]. */
export function shortcutSections(lang = uiLang()) {
  const en = lang === "en";
  const rows = (list) =>
    list
      .filter((r) => !(en && r[3] === null))
      .map(([da, enKeys, whatDa, whatEn]) => ({ keys: en ? (enKeys ?? da) : da, what: en ? whatEn : whatDa }));
  return [
    { title: en ? "Write" : "Skriv", rows: rows(WRITE) },
    { title: "Find", rows: rows(FIND) },
    { title: en ? "View" : "Vis", rows: rows(VIEW) },
    { title: en ? "Files" : "Filer", rows: rows(FILES) },
  ];
}

/** A key text split into keys and the words between them: [{key} | {sep}]. */
export function splitKeys(text) {
  return text
    .split(/( eller | or | til | to | \/ )/)
    .filter((p) => p !== "")
    .map((p, i) => (i % 2 === 0 ? { key: p } : { sep: p.trim() }));
}

let open = null;

/** Opens the shortcut help, or closes it when it is open. */
export function toggleShortcutHelp(doc = document) {
  if (open) {
    open.close();
    return null;
  }
  const before = doc.activeElement;
  const title = uiText("Genveje", "Shortcuts");
  const back = doc.createElement("div");
  back.className = "keys";
  const sheet = doc.createElement("div");
  sheet.className = "keys-sheet";
  sheet.setAttribute("role", "dialog");
  sheet.setAttribute("aria-modal", "true");
  sheet.setAttribute("aria-label", title);
  sheet.tabIndex = -1;
  const h2 = doc.createElement("h2");
  h2.textContent = title;
  sheet.append(h2);
  // Two columns, "Skriv" alone in the first: a section is never split across
  // them, and the sheet scrolls when the window is too low for them.
  const sections = shortcutSections();
  const cols = doc.createElement("div");
  cols.className = "keys-cols";
  const colOf = [sections.slice(0, 1), sections.slice(1)];
  for (const list of colOf) {
    const col = doc.createElement("div");
    col.className = "keys-col";
    for (const section of list) {
      const part = doc.createElement("section");
      part.className = "keys-section";
      const h3 = doc.createElement("h3");
      h3.textContent = section.title;
      const dl = doc.createElement("dl");
      for (const row of section.rows) {
        const line = doc.createElement("div");
        line.className = "keys-row";
        const dt = doc.createElement("dt");
        for (const piece of splitKeys(row.keys)) {
          const el = doc.createElement(piece.key !== undefined ? "kbd" : "span");
          if (piece.sep !== undefined) el.className = "keys-sep";
          el.textContent = piece.key ?? piece.sep;
          dt.append(el);
        }
        const dd = doc.createElement("dd");
        dd.textContent = row.what;
        line.append(dt, dd);
        dl.append(line);
      }
      part.append(h3, dl);
      col.append(part);
    }
    cols.append(col);
  }
  sheet.append(cols);
  back.append(sheet);

  const onKey = (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (isTabKey(e)) {
      trapTab(sheet, e);
    }
  };
  function close() {
    back.remove();
    doc.removeEventListener("keydown", onKey, true);
    open = null;
    if (before && typeof before.focus === "function" && before.isConnected) before.focus({ preventScroll: true });
  }
  back.addEventListener("mousedown", (e) => {
    if (!sheet.contains(e.target)) close();
  });
  doc.addEventListener("keydown", onKey, true);
  doc.body.append(back);
  sheet.focus();
  open = { element: back, close };
  return open;
}
