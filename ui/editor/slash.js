// Slash commands: "/" and a name opens a menu of commands, and the chosen
// one runs on the text (templates insert, transforms rewrite, checks point,
// language-model commands go to the window). The commands themselves come
// from the command store the window hands in with its hooks.

import { ChangeSet, EditorSelection, Prec, StateEffect, StateField } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import {
  acceptCompletion,
  autocompletion,
  closeCompletion,
  completionStatus,
  currentCompletions,
  moveCompletionSelection,
  startCompletion,
} from "@codemirror/autocomplete";
import { uiLang, uiText } from "../shared/i18n.js";
import { insertBlock, insertEmptyTable, tableCellFocused } from "./tables.js";
import { notify } from "../shared/banner.js";
import { insertFootnote } from "./format.js";
import { setTabStops, tabStops } from "./run.js";
import { notesInText } from "./notes.js";
import { protectedRanges } from "./parkRange.js";
import { isoDate, parkChanges } from "./parked.js";

export const setSlash = StateEffect.define();

const QUERY = /^[\p{L}\p{N}-]{0,24}$/u;
const OPENERS = "(\"'»«“”„‘‚";
const NO_SLASH_NODES = new Set([
  "InlineCode",
  "FencedCode",
  "CodeBlock",
  "CodeText",
  "Link",
  "Image",
  "URL",
  "Autolink",
  "LinkReference",
  "LinkLabel",
  "LinkTitle",
  "HTMLTag",
  "HTMLBlock",
  "Comment",
  "CommentBlock",
  "ProcessingInstruction",
  "ProcessingInstructionBlock",
]);

function insideSyntax(state, pos) {
  const tree = ensureSyntaxTree(state, pos, 20) ?? syntaxTree(state);
  for (let n = tree.resolveInner(pos, -1); n; n = n.parent) if (NO_SLASH_NODES.has(n.name)) return true;
  return false;
}

/** Whether a "/" typed at `pos` of `state` (before it is inserted) opens the menu. */
export function slashOpensAt(state, pos) {
  const line = state.doc.lineAt(pos);
  const before = line.text.slice(0, pos - line.from);
  const after = line.text.slice(pos - line.from);
  const prev = before.slice(-1);
  if (prev && !/\s/.test(prev) && !OPENERS.includes(prev)) return false;
  if (after && /^[\s\p{L}\p{N}/]/u.test(after)) return false;
  const target = before.lastIndexOf("](");
  if (target >= 0 && !before.slice(target).includes(")")) return false;
  if (/^\s*\[\^[^\]]+\]:/.test(before)) return false;
  if ((before.match(/`/g) ?? []).length % 2 === 1) return false;
  const back = state.sliceDoc(Math.max(0, pos - 4000), pos);
  if (back.lastIndexOf("<!--") > back.lastIndexOf("-->")) return false;
  if (back.lastIndexOf("{>>") > back.lastIndexOf("<<}")) return false;
  return !insideSyntax(state, pos);
}

// A "/" typed alone; typed among the hidden blocks that end a text it comes
// with the line breaks that make it a paragraph of the body. Answers where
// it went in the text before and after, or null.
function typedSlash(tr) {
  if (!tr.isUserEvent("input.type")) return null;
  let one = null;
  let count = 0;
  tr.changes.iterChanges((fromA, toA, fromB, _toB, ins) => {
    count++;
    one = { fromA, toA, text: ins.toString(), fromB };
  });
  const lone = count === 1 && one.toA === one.fromA ? /^\n*\/\n*$/.exec(one.text) : null;
  if (!lone) return null;
  const at = one.fromB + one.text.indexOf("/");
  const sel = tr.state.selection;
  if (sel.ranges.length !== 1 || !sel.main.empty || sel.main.head !== at + 1) return null;
  return { before: one.fromA, at };
}

export const slashField = StateField.define({
  create: () => null,
  update(value, tr) {
    for (const e of tr.effects) if (e.is(setSlash)) return e.value;
    if (tr.docChanged) {
      const typed = typedSlash(tr);
      if (typed && slashOpensAt(tr.startState, typed.before)) return { mode: "slash", pos: typed.at };
    }
    if (!value) return null;
    if (value.mode === "palette") return tr.docChanged || tr.selection ? null : value;
    if (!tr.docChanged) return tr.selection ? null : value;
    if (!(tr.isUserEvent("input.type") || tr.isUserEvent("delete.backward"))) return null;
    const pos = tr.changes.mapPos(value.pos, 1);
    const main = tr.state.selection.main;
    if (tr.state.sliceDoc(pos, pos + 1) !== "/" || !main.empty || main.head <= pos) return null;
    if (!QUERY.test(tr.state.sliceDoc(pos + 1, main.head))) return null;
    return { mode: "slash", pos };
  },
});

export function slashStateOf(state) {
  return state.field(slashField, false) ?? null;
}

// ---------------------------------------------------------------------------
// Scoring and the menu rows.

const foldName = (s) => s.toLowerCase().replace(/æ/g, "ae").replace(/ø/g, "oe").replace(/å/g, "aa");

/** How well `query` matches `name`: 5 equal … 1 scattered, 0 none. */
export function matchScore(query, name) {
  const q = foldName(query);
  const n = foldName(name);
  if (q === "") return 1;
  if (q === n) return 5;
  if (n.startsWith(q)) return 4;
  if (n.split("-").some((part) => part.startsWith(q))) return 3;
  if (n.includes(q)) return 2;
  if (q.length >= 2 && q[0] === n[0]) {
    let i = 0;
    for (const c of n) if (c === q[i]) i++;
    if (i === q.length) return 1;
  }
  return 0;
}

export function commandScore(query, command) {
  let best = 2 * matchScore(query, command.name);
  for (const a of command.aliases ?? []) {
    const m = matchScore(query, a);
    if (m > 0) best = Math.max(best, 2 * m - 1);
  }
  return best;
}

const KIND_ORDER = ["template", "transform", "check", "ai"];
const SELECTION_ORDER = ["transform", "ai", "template", "check"];

export function sectionTitle(section) {
  switch (section) {
    case "recent":
      return uiText("Senest brugte", "Recently used");
    case "own":
      return uiText("Egne", "Your own");
    case "template":
      return uiText("Skabeloner", "Templates");
    case "transform":
      return uiText("Omform", "Transform");
    case "check":
      return uiText("Tjek", "Check");
    default:
      return "AI";
  }
}

export function kindLabel(kind) {
  return { template: uiText("skabelon", "template"), transform: uiText("omform", "transform"), check: uiText("tjek", "check") }[kind] ?? "AI";
}

/** The menu rows {command, section, score} for a query, in menu order. */
export function menuRows(commands, recent, query, { palette = false, selection = false } = {}) {
  const byName = new Map(commands.map((c) => [c.name, c]));
  const recentCmds = recent.map((n) => byName.get(n)).filter(Boolean).slice(0, 3);
  const rest = commands.filter((c) => !recentCmds.includes(c));
  const own = rest.filter((c) => c.source === "user");
  const built = rest.filter((c) => c.source !== "user");
  let rows;
  if (palette && selection) {
    const all = [...recentCmds, ...own, ...built];
    rows = SELECTION_ORDER.flatMap((k) => all.filter((c) => c.kind === k).map((c) => ({ command: c, section: k })));
  } else {
    rows = [
      ...recentCmds.map((c) => ({ command: c, section: "recent" })),
      ...own.map((c) => ({ command: c, section: "own" })),
      ...KIND_ORDER.flatMap((k) => built.filter((c) => c.kind === k).map((c) => ({ command: c, section: k }))),
    ];
  }
  if (!query) return rows.map((r) => ({ ...r, score: 1 }));
  return rows
    .map((r, i) => ({ ...r, score: commandScore(query, r.command), i }))
    .filter((r) => r.score > 0)
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .map(({ i, ...r }) => r);
}

// ---------------------------------------------------------------------------
// Running a command.

const PLACEHOLDER = /(^|[^\\])\{\{\s*(markering|selection)\s*\}\}/;

function countsOf(text) {
  const words = (text.match(/[\p{L}\p{N}]+(?:['’.-][\p{L}\p{N}]+)*/gu) ?? []).length;
  return { words, characters: text.length, readingMinutes: Math.max(1, Math.round(words / 230)) };
}

/** The paragraph around `pos`: its non-blank lines; null on a blank line. */
export function paragraphAt(state, pos) {
  const doc = state.doc;
  let line = doc.lineAt(pos);
  if (!line.text.trim()) return null;
  let first = line;
  let last = line;
  while (first.number > 1 && doc.line(first.number - 1).text.trim()) first = doc.line(first.number - 1);
  while (last.number < doc.lines && doc.line(last.number + 1).text.trim()) last = doc.line(last.number + 1);
  return { from: first.from, to: last.to };
}

/** The changes, as small as the words allow, that turn `old` into `next` at `offset`. */
export function minimalChanges(offset, old, next) {
  const changes = [];
  let i = 0;
  let j = 0;
  const skipOld = /[ \t\n>]/;
  const skipNew = /[ \t\n]/;
  let ok = true;
  while (i < old.length || j < next.length) {
    if (i < old.length && j < next.length && old[i] === next[j]) {
      i++;
      j++;
      continue;
    }
    const a = i;
    const b = j;
    while (i < old.length && skipOld.test(old[i])) i++;
    while (j < next.length && skipNew.test(next[j])) j++;
    if (i === a && j === b) {
      ok = false;
      break;
    }
    changes.push({ from: a, to: i, insert: next.slice(b, j) });
  }
  if (ok) {
    let out = "";
    let pos = 0;
    for (const c of changes) {
      out += old.slice(pos, c.from) + c.insert;
      pos = c.to;
    }
    if (out + old.slice(pos) === next) return changes.map((c) => ({ from: c.from + offset, to: c.to + offset, insert: c.insert }));
  }
  let start = 0;
  while (start < old.length && start < next.length && old[start] === next[start]) start++;
  let end = 0;
  while (end < old.length - start && end < next.length - start && old[old.length - 1 - end] === next[next.length - 1 - end]) end++;
  return [{ from: offset + start, to: offset + old.length - end, insert: next.slice(start, next.length - end) }];
}

// The stretches of `scope` outside the hidden blocks the editor protects,
// each trimmed of white space; a transform never rewrites a hidden block.
function piecesOf(state, scope) {
  const flat = protectedRanges(state);
  const raw = [];
  let pos = scope.from;
  for (let i = 0; i < flat.length; i += 2) {
    if (flat[i + 1] <= pos || flat[i] >= scope.to) continue;
    if (flat[i] > pos) raw.push({ from: pos, to: flat[i] });
    pos = Math.max(pos, flat[i + 1]);
  }
  if (pos < scope.to) raw.push({ from: pos, to: scope.to });
  const out = [];
  for (let { from, to } of raw) {
    const text = state.sliceDoc(from, to);
    from += text.length - text.trimStart().length;
    to -= text.length - text.trimEnd().length;
    if (to > from) out.push({ from, to });
  }
  return out;
}

function notRun(command, message) {
  return { ran: false, notice: uiText(`/${command.name} kan ikke køres: ${message}`, `/${command.name} can't run: ${message}`) };
}

function widened(state, range) {
  if (!range) return null;
  const line = state.doc.lineAt(range.from);
  if (range.to === line.to && range.from - 2 >= line.from && /\S /.test(state.sliceDoc(range.from - 2, range.from))) {
    return { from: range.from - 1, to: range.to };
  }
  return range;
}

/** Removes `range` from `state` (user event "delete.command"), or gives the state as it is. */
function withoutSlash(state, range) {
  if (!range || range.to <= range.from) return state;
  return state.update({ changes: range, userEvent: "delete.command" }).state;
}

// Where the caret goes in a template inserted at `base`: its first fill-in
// place (with the places walked by Tab), else its cursor field, else its end.
function templatePlaces(rendered, base) {
  const ranges = rendered.stops
    .map((s) => ({ index: s.index, from: base + s.from, to: base + s.to }))
    .sort((a, b) => a.from - b.from || a.index - b.index);
  const end = base + rendered.text.length;
  if (ranges.length === 0) return { selection: EditorSelection.cursor(rendered.cursor == null ? end : base + rendered.cursor), effects: [] };
  const low = Math.min(...ranges.map((r) => r.index));
  const active = ranges.findIndex((r) => r.index === low);
  return { selection: EditorSelection.range(ranges[active].from, ranges[active].to), effects: [setTabStops.of({ ranges, active, end })] };
}

/**
 * The pure part of running `command`: the run result {ran, spec, notice,
 * result, ai, newFile} for `state`, the window's file context `ctx`
 * ({name, filename, title}), the slash range (or null) and `now`.
 */
export function runCommandOn(state, command, ctx, slash, now, store) {
  const lang = uiLang();
  try {
    const errors = store.validateCommand(command, lang);
    if (errors.length > 0) return notRun(command, errors[0].message);
    const sel = state.selection.main;
    if (command.kind === "template") {
      const rest = withoutSlash(state, slash).doc.toString();
      const rendered = store.renderTemplate(command.body, {
        now,
        lang,
        name: ctx?.name ?? "",
        filename: ctx?.filename ?? "",
        title: ctx?.title ?? "",
        selection: state.sliceDoc(sel.from, sel.to),
        ...countsOf(rest),
      });
      if (command.newfile) {
        const spec = slash ? { changes: slash, userEvent: "delete.command" } : undefined;
        return { ran: true, spec, newFile: rendered };
      }
      if (rendered.text.trim() === "+++") return { ran: true, spec: insertBlock(state, slash ?? sel, "+++", false) };
      let at;
      if (slash) at = slash;
      else if (!sel.empty && PLACEHOLDER.test(command.body)) at = { from: sel.from, to: sel.to };
      else at = { from: sel.to, to: sel.to };
      const { selection, effects } = templatePlaces(rendered, at.from);
      return {
        ran: true,
        spec: { changes: { from: at.from, to: at.to, insert: rendered.text }, selection, effects, userEvent: "input.command", scrollIntoView: true },
      };
    }
    if (command.kind === "transform") {
      const { steps, errors: stepErrors } = store.parseSteps(command.body, lang);
      if (stepErrors.length > 0) return notRun(command, stepErrors[0].message);
      if (steps.length === 1 && steps[0].block === "table" && sel.empty) return { ran: true, table: slash ?? { from: sel.head, to: sel.head } };
      const range = widened(state, slash);
      let scope;
      if (!sel.empty) scope = { from: sel.from, to: sel.to };
      else if (command.scope === "document") scope = { from: 0, to: state.doc.length };
      else scope = paragraphAt(state, sel.head);
      // Positions once the slash is gone; the pieces are placed there.
      const cut = range && range.to > range.from ? range : null;
      const afterCut = (pos) => (!cut || pos <= cut.from ? pos : pos >= cut.to ? pos - (cut.to - cut.from) : cut.from);
      const work = [];
      for (const piece of scope ? piecesOf(state, scope) : []) {
        let old = state.sliceDoc(piece.from, piece.to);
        if (cut && cut.from >= piece.from && cut.to <= piece.to) old = old.slice(0, cut.from - piece.from) + old.slice(cut.to - piece.from);
        if (old.trim()) work.push({ start: afterCut(piece.from), old });
      }
      if (work.length === 0) {
        return {
          ran: false,
          spec: range ? { changes: range, userEvent: "delete.command" } : undefined,
          notice: uiText("Stil markøren i et afsnit, eller marker tekst først.", "Put the cursor in a paragraph, or select text first."),
        };
      }
      const done = work.map((w) => ({ ...w, ...store.applySteps(steps, w.old, lang) }));
      const then = done[0].then;
      const removeSlash = range ? [{ changes: range, userEvent: "delete.command" }] : [];
      if (then === "clip") {
        // The result leaves the body as one clipping, pieces apart by a blank line, as Ctrl+Alt+X moves a selection.
        const clipped = done
          .map((d) => d.text.replace(/^(?:[ \t]*\n)+/, "").replace(/\s+$/, ""))
          .filter((t) => t.trim() !== "")
          .join("\n\n")
          .trim();
        if (!clipped) {
          // Nothing would be left to keep: the text stays where it is.
          return { ran: false, spec: removeSlash[0], notice: uiText("Der var intet at flytte til fraklip.", "There was nothing to move to Clippings.") };
        }
        const mid = withoutSlash(state, range);
        const taken = done.map((d) => ({ from: d.start, to: d.start + d.old.length }));
        const changes = parkChanges(mid.doc.toString(), [clipped], taken, isoDate(now));
        return { ran: true, spec: [...removeSlash, { changes, userEvent: "delete.park" }], moved: { to: "clip" } };
      }
      if (then === "footnote") {
        const note = done.map((d) => d.text).join(" ").replace(/\s+/g, " ").trim();
        const mid = withoutSlash(state, range);
        const removed = ChangeSet.of(done.map((d) => ({ from: d.start, to: d.start + d.old.length })), mid.doc.length);
        const at = done[0].start;
        const foot = insertFootnote(removed.apply(mid.doc).toString(), at, note);
        const changes = removed.compose(ChangeSet.of(foot.changes, removed.newLength));
        return {
          ran: true,
          spec: [...removeSlash, { changes, selection: EditorSelection.cursor(foot.cursor), userEvent: "input.note", scrollIntoView: true }],
          moved: { to: "footnote", label: foot.label },
        };
      }
      const changed = done.filter((d) => d.text !== d.old);
      if (changed.length === 0) {
        return {
          ran: true,
          spec: range ? { changes: range, userEvent: "delete.command" } : undefined,
          notice: uiText("Der var intet at ændre.", "There was nothing to change."),
        };
      }
      // The edits are placed in the text without the slash.
      const edits = changed.flatMap((d) => minimalChanges(d.start, d.old, d.text));
      const shiftBefore = (d) => done.filter((e) => e.start < d.start).reduce((n, e) => n + e.text.length - e.old.length, 0);
      const last = done[done.length - 1];
      const lastEnd = last.start + shiftBefore(last) + last.text.length;
      const newSel =
        !sel.empty && changed.length === 1
          ? EditorSelection.range(changed[0].start + shiftBefore(changed[0]), changed[0].start + shiftBefore(changed[0]) + changed[0].text.length)
          : EditorSelection.cursor(lastEnd);
      return {
        ran: true,
        spec: [...removeSlash, { changes: edits, selection: newSel, userEvent: "input.command", scrollIntoView: true }],
        notice:
          sel.empty && command.scope === "document"
            ? uiText("Hele teksten er omformet. Ctrl+Z fortryder.", "The whole text was transformed. Ctrl+Z undoes it.")
            : undefined,
      };
    }
    // Check and language-model commands look at the text without the slash.
    const range = widened(state, slash);
    const rest = withoutSlash(state, range);
    const rsel = rest.selection.main;
    const scope = !rsel.empty
      ? { from: rsel.from, to: rsel.to }
      : command.scope === "document"
        ? { from: 0, to: rest.doc.length }
        : (paragraphAt(rest, rsel.head) ?? { from: 0, to: rest.doc.length });
    let text = rest.sliceDoc(scope.from, scope.to);
    const notes = notesInText(text);
    for (const n of notes) text = text.slice(0, n.from) + text.slice(n.from, n.to).replace(/[^\n]/g, " ") + text.slice(n.to);
    const spec = range ? { changes: range, userEvent: "delete.command" } : undefined;
    if (!text.trim()) return { ran: false, spec, notice: uiText("Der er ingen tekst at se på.", "There is no text to look at.") };
    if (command.kind === "ai") return { ran: true, spec, ai: { text: text.trimEnd(), offset: scope.from } };
    const findings = store
      .runCheck(command, text, lang)
      .filter((f) => f.to === f.from || text.slice(f.from, f.to).trim())
      .map((f) => ({ ...f, from: f.from + scope.from, to: f.to + scope.from }));
    return {
      ran: true,
      spec,
      result: { kind: "findings", title: "/" + command.name, findings, note: findings.length ? undefined : uiText("Ingen fund.", "Nothing found.") },
    };
  } catch (err) {
    return notRun(command, err?.message ?? String(err));
  }
}

/** Runs `command` in `view` with the window's hooks; whether it ran. */
export function runCommand(view, command, hooks, slash = null) {
  const store = hooks?.store;
  if (!store) return false;
  const ctx = typeof hooks.fileContext === "function" ? hooks.fileContext() : (hooks.fileContext ?? {});
  const result = runCommandOn(view.state, command, ctx, slash, new Date(), store);
  // A list of specs: the slash removed first, then the change to what is left.
  for (const spec of [result.spec ?? []].flat()) view.dispatch(spec);
  if (result.moved?.to === "footnote") view.dom.ownerDocument.defaultView?.dispatchEvent(new CustomEvent("kx-footnote", { detail: result.moved.label }));
  if (result.moved?.to === "clip") view.dom.ownerDocument.defaultView?.dispatchEvent(new CustomEvent("kx-parked"));
  if (result.notice && typeof hooks.notify === "function") hooks.notify(result.notice);
  if (result.table) {
    if (slash && slash.to > slash.from) view.dispatch({ changes: slash, selection: EditorSelection.cursor(slash.from), userEvent: "delete.command" });
    insertEmptyTable(view);
  }
  if (result.result && typeof hooks.showResult === "function") hooks.showResult(result.result);
  if (result.ai && typeof hooks.runAi === "function") hooks.runAi(command, result.ai.text, result.ai.offset);
  if (result.newFile && typeof hooks.newFile === "function") {
    const rendered = result.newFile;
    Promise.resolve(hooks.newFile(rendered.text))
      .then(() => {
        // The new text is in this view now, when it opened here.
        if (view.state.doc.toString().startsWith(rendered.text)) view.dispatch({ ...templatePlaces(rendered, 0), scrollIntoView: true });
      })
      .catch((err) => hooks.notify?.(err?.message ?? String(err)));
  }
  return result.ran;
}

// ---------------------------------------------------------------------------
// The menu.

function menuQuery(state) {
  const s = slashStateOf(state);
  if (!s) return null;
  if (s.mode === "palette") return s.query;
  return state.sliceDoc(s.pos + 1, state.selection.main.head);
}

function rowsFor(state, hooks) {
  const s = slashStateOf(state);
  const store = hooks?.store;
  if (!s || !store) return [];
  const query = menuQuery(state);
  return menuRows(store.allCommands(), store.recentCommands(), query, {
    palette: s.mode === "palette",
    selection: !state.selection.main.empty,
  }).slice(0, 80);
}

function choose(view, command, hooks) {
  const s = slashStateOf(view.state);
  const slash = s && s.mode === "slash" ? { from: s.pos, to: view.state.selection.main.head } : null;
  view.dispatch({ effects: setSlash.of(null) });
  closeCompletion(view);
  const ran = runCommand(view, command, hooks, slash);
  if (ran) hooks.store.noteCommandUsed(command.name);
  return ran;
}

function completionSource(getHooks) {
  return (context) => {
    const hooks = getHooks();
    const s = slashStateOf(context.state);
    if (!s || !hooks) return null;
    const rows = rowsFor(context.state, hooks);
    if (rows.length === 0) return null;
    const query = menuQuery(context.state);
    const head = context.state.selection.main.head;
    const sections = new Map();
    const sectionOf = (row) => {
      if (query && s.mode === "slash") return undefined;
      const name = query ? "/" + query : sectionTitle(row.section);
      if (!sections.has(name)) sections.set(name, { name, rank: sections.size });
      return sections.get(name);
    };
    return {
      from: s.mode === "slash" ? s.pos : head,
      to: head,
      filter: false,
      options: rows.map((row, i) => ({
        label: "/" + row.command.name,
        detail: row.command.description,
        kxCommand: row.command,
        boost: 99 - i,
        section: sectionOf(row),
        apply: (view) => {
          choose(view, row.command, getHooks());
        },
      })),
    };
  };
}

function paletteInput(getHooks) {
  return Prec.highest(EditorView.inputHandler.of((view, from, to, text) => {
    const hooks = getHooks();
    if (!hooks) return false;
    const s = slashStateOf(view.state);
    const sel = view.state.selection;
    if (!s && text === "/" && sel.ranges.length === 1 && !sel.main.empty && !insideSyntax(view.state, sel.main.from)) {
      view.dispatch({ effects: setSlash.of({ mode: "palette", query: "" }) });
      startCompletion(view);
      return true;
    }
    if (!s || s.mode !== "palette") return false;
    if (/\s/.test(text)) {
      view.dispatch({ effects: setSlash.of(null) });
      closeCompletion(view);
      return true;
    }
    const query = s.query + text;
    if (QUERY.test(query)) {
      const store = hooks.store;
      const rows = menuRows(store.allCommands(), store.recentCommands(), query, { palette: true, selection: !sel.main.empty });
      if (rows.length > 0) {
        view.dispatch({ effects: setSlash.of({ mode: "palette", query }) });
        startCompletion(view);
      }
    }
    return true;
  }));
}

function menuKeys(getHooks) {
  const open = (state) => slashStateOf(state) !== null;
  const palette = (state) => slashStateOf(state)?.mode === "palette";
  const move = (by) => (view) => {
    if (!open(view.state)) return false;
    if (completionStatus(view.state) === "active") return moveCompletionSelection(by.forward, by.page)(view);
    return palette(view.state);
  };
  const accept = (view) => {
    if (!open(view.state)) return false;
    if (completionStatus(view.state) === "active" && currentCompletions(view.state).length > 0) return acceptCompletion(view);
    if (palette(view.state)) {
      const [first] = rowsFor(view.state, getHooks());
      if (first) choose(view, first.command, getHooks());
      else view.dispatch({ effects: setSlash.of(null) });
      return true;
    }
    // Enter typed before the menu caught up with the last key: the row the
    // menu is about to select runs, not a line break.
    const [first] = rowsFor(view.state, getHooks());
    if (first) {
      choose(view, first.command, getHooks());
      return true;
    }
    return false;
  };
  const backspace = (view) => {
    const s = slashStateOf(view.state);
    if (!s || s.mode !== "palette") return false;
    if (s.query === "") {
      view.dispatch({ effects: setSlash.of(null) });
      closeCompletion(view);
    } else {
      view.dispatch({ effects: setSlash.of({ mode: "palette", query: s.query.slice(0, -1) }) });
      startCompletion(view);
    }
    return true;
  };
  const escape = (view) => {
    if (!open(view.state)) return false;
    view.dispatch({ effects: setSlash.of(null) });
    closeCompletion(view);
    return true;
  };
  const shortcut = (key) => (view) => {
    const hooks = getHooks();
    const command = hooks?.store?.allCommands().find((c) => c.shortcut === key);
    if (!command) return false;
    if (open(view.state)) {
      view.dispatch({ effects: setSlash.of(null) });
      closeCompletion(view);
    }
    const ran = runCommand(view, command, hooks, null);
    if (ran) hooks.store.noteCommandUsed(command.name);
    return true;
  };
  return Prec.highest(
    keymap.of([
      { key: "ArrowDown", run: move({ forward: true }) },
      { key: "ArrowUp", run: move({ forward: false }) },
      { key: "PageDown", run: move({ forward: true, page: "page" }) },
      { key: "PageUp", run: move({ forward: false, page: "page" }) },
      { key: "Enter", run: accept },
      { key: "Tab", run: accept },
      { key: "Escape", run: escape },
      { key: "Backspace", run: backspace },
      ...["F5", "F6", "F8", "F9"].map((key) => ({ key, run: shortcut(key) })),
    ]),
  );
}

// Opens the menu as soon as a slash state begins, and closes it when the
// query matches nothing.
function menuFollower(getHooks) {
  return EditorView.updateListener.of((u) => {
    const before = slashStateOf(u.startState);
    const now = slashStateOf(u.state);
    if (!now) {
      if (before && completionStatus(u.state) !== null) queueMicrotask(() => closeCompletion(u.view));
      return;
    }
    if (rowsFor(u.state, getHooks()).length === 0) {
      if (completionStatus(u.state) !== null) queueMicrotask(() => closeCompletion(u.view));
      return;
    }
    if (u.docChanged || before !== now) queueMicrotask(() => startCompletion(u.view));
  });
}

/** Opens the menu without a slash (Ctrl+Shift+P in the text window). */
export function openCommandPalette(view) {
  // A cell's text is the grid's, not the editor's: the commands cannot reach
  // it, and the editor's own selection lies elsewhere.
  if (tableCellFocused(view)) {
    notify(uiText("Kommandoer kan ikke bruges i en tabelcelle. Stil markøren uden for tabellen først.", "Commands can't be used in a table cell. Put the cursor outside the table first."));
    return true;
  }
  view.focus();
  view.dispatch({ effects: setSlash.of({ mode: "palette", query: "" }) });
  startCompletion(view);
  return true;
}

const menuTheme = EditorView.theme({
  ".cm-tooltip.cm-tooltip-autocomplete.kx-cmd-menu": {
    backgroundColor: "var(--kort)",
    border: "1px solid var(--kant)",
    borderRadius: "8px",
    boxShadow: "var(--skygge, 0 8px 24px rgba(0,0,0,0.12))",
    fontFamily: 'var(--ui-skrift, system-ui, sans-serif)',
    fontSize: "13px",
    overflow: "hidden",
  },
  ".cm-tooltip.kx-cmd-menu > ul": {
    maxHeight: "240px",
    minWidth: "300px",
    maxWidth: "min(480px, 90vw)",
    fontFamily: "inherit",
  },
  ".cm-tooltip.kx-cmd-menu > ul > li": {
    display: "flex",
    gap: "10px",
    padding: "5px 12px",
    lineHeight: "20px",
    alignItems: "baseline",
  },
  ".cm-tooltip.kx-cmd-menu > ul > li[aria-selected]": {
    backgroundColor: "var(--valgt)",
    color: "inherit",
    boxShadow: "inset 3px 0 0 var(--accent)",
  },
  ".cm-tooltip.cm-tooltip-autocomplete.kx-cmd-menu > ul > completion-section": {
    fontSize: "11px",
    fontFamily: "var(--ui-lille, inherit)",
    color: "var(--svag)",
    padding: "6px 12px 2px",
    border: "none",
    borderBottom: "none",
    opacity: "1",
  },
  ".kx-cmd-menu .cm-completionLabel": { fontWeight: "600" },
  ".kx-cmd-menu .cm-completionDetail": {
    color: "var(--svag)",
    fontStyle: "normal",
    marginLeft: "0",
    overflow: "hidden",
    textOverflow: "ellipsis",
    whiteSpace: "nowrap",
    flex: "1 1 auto",
    minWidth: "0",
  },
  ".kx-cmd-kind": { fontSize: "11px", color: "var(--dæmpet)", whiteSpace: "nowrap" },
});

/** The slash-command extension; `getHooks` gives the window's command hooks. */
export function slashCommands(getHooks) {
  return [
    slashField,
    autocompletion({
      override: [completionSource(getHooks)],
      activateOnTyping: false,
      activateOnTypingDelay: 0,
      interactionDelay: 0,
      defaultKeymap: false,
      icons: false,
      maxRenderedOptions: 80,
      closeOnBlur: true,
      selectOnOpen: true,
      tooltipClass: () => "kx-cmd-menu",
      addToOptions: [
        {
          position: 90,
          render(completion) {
            const c = completion.kxCommand;
            if (!c) return null;
            const span = document.createElement("span");
            span.className = "kx-cmd-kind";
            span.textContent = kindLabel(c.kind) + (c.shortcut ? " · " + c.shortcut : "");
            return span;
          },
        },
      ],
    }),
    paletteInput(getHooks),
    menuKeys(getHooks),
    menuFollower(getHooks),
    menuTheme,
    tabStops,
  ];
}
