// The small toolbar that comes up over a selection made with the mouse.

import { StateEffect, StateField } from "@codemirror/state";
import { EditorView, showTooltip } from "@codemirror/view";
import { uiText } from "../shared/i18n.js";
import { icon } from "../shared/icons.js";
import { showMenu } from "../shared/menu.js";
import { cmd, formatMenus } from "./formatCommands.js";

const setWanted = StateEffect.define();

/** Whether the toolbar is wanted: set after a mouse selection, cleared by anything else. */
export const toolbarWanted = StateField.define({
  create: () => false,
  update(value, tr) {
    for (const e of tr.effects) if (e.is(setWanted)) return e.value;
    if (tr.docChanged) return false;
    if (tr.selection && !tr.isUserEvent("select.pointer")) return false;
    return value;
  },
});

function button(doc, { text, title, className, onPress }) {
  const b = doc.createElement("button");
  b.type = "button";
  b.className = `sel-btn${className ? ` ${className}` : ""}`;
  b.title = title;
  b.setAttribute("aria-label", title);
  if (typeof text === "string") b.textContent = text;
  else b.append(text);
  // On the press, with the default prevented, so the selection stays.
  b.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    onPress(b);
  });
  // The keyboard reaches the buttons too.
  b.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    onPress(b);
  });
  return b;
}

function separator(doc) {
  const s = doc.createElement("span");
  s.className = "sel-sep";
  s.setAttribute("role", "separator");
  return s;
}

function menuButton(doc, view, { text, title, menu }) {
  const b = button(doc, {
    text,
    title,
    className: "sel-drop",
    onPress: (el) => {
      setTimeout(() => {
        const r = el.getBoundingClientRect();
        view.focus();
        showMenu(r.left, r.bottom + 4, formatMenus(view)[menu], doc);
      }, 0);
    },
  });
  b.setAttribute("aria-haspopup", "menu");
  return b;
}

/** The toolbar's element for a view. */
export function toolbarElement(view) {
  const doc = view.dom.ownerDocument;
  const bar = doc.createElement("div");
  bar.className = "sel-bar";
  bar.setAttribute("role", "toolbar");
  bar.setAttribute("aria-label", uiText("Formatering", "Formatting"));
  const act = (command) => () => command(view);
  bar.append(
    button(doc, { text: "B", className: "sel-b", title: uiText("Fed (Ctrl+B)", "Bold (Ctrl+B)"), onPress: act(cmd.bold) }),
    button(doc, { text: "I", className: "sel-i", title: uiText("Kursiv (Ctrl+I)", "Italic (Ctrl+I)"), onPress: act(cmd.italic) }),
    button(doc, { text: "U", className: "sel-u", title: uiText("Understreget (Ctrl+U)", "Underline (Ctrl+U)"), onPress: act(cmd.underline) }),
    button(doc, {
      text: "S",
      className: "sel-s",
      title: uiText("Gennemstreget (Ctrl+Shift+X)", "Strikethrough (Ctrl+Shift+X)"),
      onPress: act(cmd.strike),
    }),
    separator(doc),
    button(doc, { text: "•", title: uiText("Punktliste (Ctrl+Shift+8)", "Bulleted list (Ctrl+Shift+8)"), onPress: act(cmd.bullets) }),
    button(doc, {
      text: "1.",
      title: uiText("Nummereret liste (Ctrl+Shift+7)", "Numbered list (Ctrl+Shift+7)"),
      onPress: act(cmd.numbered),
    }),
    separator(doc),
    menuButton(doc, view, {
      text: uiText("Overskrift", "Heading"),
      title: uiText("Overskrift og manchet", "Heading and standfirst"),
      menu: "headings",
    }),
    menuButton(doc, view, {
      text: icon("aiHelp", doc),
      title: uiText("AI-hjælp: faktatjek, renskriv, skær", "AI help: fact-check, clean up, trim"),
      menu: "ai",
    }),
    separator(doc),
    menuButton(doc, view, { text: "···", title: uiText("Mere", "More"), menu: "more" }),
  );
  return bar;
}

const toolbarTooltip = showTooltip.compute([toolbarWanted, "selection"], (state) => {
  const main = state.selection.main;
  if (!state.field(toolbarWanted) || main.empty || state.readOnly) return null;
  return {
    pos: main.from,
    above: true,
    arrow: false,
    create: (view) => ({ dom: toolbarElement(view) }),
  };
});

const mouseHandlers = EditorView.domEventHandlers({
  mousedown(event, view) {
    if (view.state.field(toolbarWanted)) view.dispatch({ effects: setWanted.of(false) });
    return false;
  },
  mouseup(event, view) {
    setTimeout(() => {
      if (!view.state.selection.main.empty && !view.state.field(toolbarWanted)) {
        view.dispatch({ effects: setWanted.of(true) });
      }
    }, 0);
    return false;
  },
});

const toolbarTheme = EditorView.baseTheme({
  // The bar is the tooltip element itself.
  ".cm-tooltip.sel-bar": {
    display: "flex",
    alignItems: "center",
    gap: "2px",
    padding: "4px",
    background: "var(--kort)",
    color: "var(--blæk)",
    border: "1px solid var(--kant)",
    borderRadius: "10px",
    boxShadow: "0 4px 16px rgba(0,0,0,0.10)",
    font: "13px/1 var(--ui)",
  },
  ".sel-btn": {
    display: "inline-flex",
    alignItems: "center",
    justifyContent: "center",
    gap: "4px",
    minWidth: "32px",
    minHeight: "32px",
    padding: "0 8px",
    border: "0",
    borderRadius: "6px",
    background: "transparent",
    color: "inherit",
    font: "inherit",
    cursor: "pointer",
  },
  ".sel-btn:hover": { background: "var(--hover)" },
  ".sel-btn:focus-visible": { outline: "2px solid var(--accent)", outlineOffset: "-2px" },
  ".sel-b": { fontWeight: "700" },
  ".sel-i": { fontStyle: "italic" },
  ".sel-u": { textDecoration: "underline" },
  ".sel-s": { textDecoration: "line-through" },
  ".sel-drop::after": {
    content: '""',
    width: "5px",
    height: "5px",
    marginTop: "-3px",
    borderRight: "1.5px solid currentColor",
    borderBottom: "1.5px solid currentColor",
    transform: "rotate(45deg)",
    opacity: "0.7",
  },
  ".sel-sep": { width: "1px", height: "20px", margin: "0 2px", background: "var(--streg)" },
});

/** The selection toolbar with its mouse handlers and theme. */
export const selectionToolbar = [toolbarWanted, toolbarTooltip, mouseHandlers, toolbarTheme];
