// The command store: the built-in commands merged with the writer's command
// files, which commands are switched off (the settings' `disabledCommands`)
// and which were used last. It reads the files again on every
// "folder-changed" and after each save and delete, and tells its listeners.

import { uiLang } from "../shared/i18n.js";
import { invoke as bridgeInvoke, listen as bridgeListen } from "../shared/ipc.js";
import { currentSettings, onSettings, patchSettings } from "../shared/settings.js";
import { BUILTIN_FILES } from "./builtins.js";
import { check_command, command_file_name, parse_command, write_command } from "./model.js";
import { renderTemplate } from "./template.js";
import { applySteps, joinedLineCount, parseSteps, runCheck, setQuoteStyle } from "./steps.js";

export { applySteps, joinedLineCount, parseSteps, renderTemplate, runCheck, setQuoteStyle };
export { check_command, command_file_name, parse_command, write_command };

export const commandShortcutKeys = ["F5", "F6", "F8", "F9"];

const env = {
  invoke: bridgeInvoke,
  listen: bridgeListen,
  settings: () => currentSettings(),
  patchSettings: (changes) => patchSettings(changes),
  storage: () => globalThis.localStorage ?? null,
};

/** Replaces the command bridge, the settings or the storage (tests). */
export function configureCommandStore(parts) {
  Object.assign(env, parts);
}

// Each pair read once; a pair is offered only when both versions read cleanly.
const BUILTIN_PAIRS = BUILTIN_FILES.map(([da, en]) => [parse_command(da, "builtin", null, "da"), parse_command(en, "builtin", null, "en")])
  .filter(([da, en]) => da.command && en.command)
  .map(([da, en]) => ({ da: da.command, en: en.command }));

const fold = (s) => s.replace(/æ/g, "ae").replace(/ø/g, "oe").replace(/å/g, "aa");

// The built-ins of `lang`, each answering also to the other version's names and the folded forms.
function builtins(lang) {
  const mine = lang === "en" ? "en" : "da";
  const theirs = mine === "en" ? "da" : "en";
  const names = new Set(BUILTIN_PAIRS.map((p) => p[mine].name));
  return BUILTIN_PAIRS.map((pair) => {
    const own = pair[mine];
    const other = pair[theirs];
    const given = [...own.aliases, other.name, ...other.aliases];
    const aliases = [...new Set([...given, ...[own.name, ...given].map(fold)])].filter((a) => a !== own.name && !names.has(a));
    return { ...own, aliases };
  });
}

let files = [];
const built = new Map();
const changeListeners = new Set();
let loads = 0;

function collator(lang) {
  return new Intl.Collator(lang === "en" ? "en" : "da");
}

// The entries and broken files of `lang`, built from the last file list.
function build(lang) {
  if (built.has(lang)) return built.get(lang);
  const en = lang === "en";
  const order = collator(lang);
  const user = [];
  const broken = [];
  const taken = new Set();
  for (const file of [...files].sort((a, b) => order.compare(a.fileName, b.fileName))) {
    const where = { path: file.path, fileName: file.fileName };
    if (file.error) {
      broken.push({ ...where, errors: [{ line: 0, message: String(file.error) }] });
      continue;
    }
    const { command, errors } = parse_command(file.text, "user", file.path, lang);
    if (!command) broken.push({ ...where, errors });
    else if (taken.has(command.name)) {
      const message = en ? `Another file is already named /${command.name}. Rename one of them.` : `En anden fil hedder allerede /${command.name}. Giv den ene et andet navn.`;
      broken.push({ ...where, errors: [{ line: 1, message }] });
    } else {
      taken.add(command.name);
      user.push(command);
    }
  }
  const fits = (c) => !c.lang || c.lang === lang;
  const commands = [...user, ...builtins(lang).filter((c) => !taken.has(c.name) && fits(c))];
  const result = { commands, broken };
  built.set(lang, result);
  return result;
}

function disabledNames() {
  try {
    const list = env.settings()?.disabledCommands;
    return new Set(Array.isArray(list) ? list : []);
  } catch {
    // settings not loaded yet: nothing is switched off
    return new Set();
  }
}

function changed() {
  for (const listener of [...changeListeners]) {
    try {
      listener();
    } catch (err) {
      console.error(err);
    }
  }
}

function rebuild(list) {
  files = Array.isArray(list) ? list.filter((f) => f && typeof f === "object") : [];
  built.clear();
  changed();
}

/**
 * Reads the command files again and rebuilds. When they cannot be listed the
 * store keeps the built-ins only and the failure is passed on.
 */
export async function load_commands() {
  const mine = ++loads;
  let list;
  try {
    list = await env.invoke("commands_list");
  } catch (err) {
    if (mine === loads) rebuild([]);
    throw err;
  }
  // A later load has started meanwhile: its answer is the newer one.
  if (mine === loads) rebuild(list);
}

/** Every offered command ({command, enabled}): the user's, then the built-ins. */
export function command_entries(lang = uiLang()) {
  const off = disabledNames();
  return build(lang).commands.map((command) => ({ command, enabled: !off.has(command.name) }));
}

/** The commands switched on and allowed in `lang`. */
export function enabled_commands(lang = uiLang()) {
  return command_entries(lang)
    .filter((e) => e.enabled && (!e.command.lang || e.command.lang === lang))
    .map((e) => e.command);
}

/** The user's files that cannot be used: {path, fileName, errors}. */
export function broken_commands(lang = uiLang()) {
  return build(lang).broken;
}

/** Switches the command `name` on or off in the settings. */
export async function set_command_enabled(name, on) {
  const off = disabledNames();
  if (on) off.delete(name);
  else off.add(name);
  const saved = await env.patchSettings({ disabledCommands: [...off].sort() });
  changed();
  return saved;
}

/** Writes a command to its file (`previousPath`: the file it was read from) and reads the files again. */
export async function save_command(command, previousPath = null) {
  const path = await env.invoke("command_save", {
    fileName: command_file_name(command),
    text: write_command({ ...command, source: "user" }),
    previousPath: previousPath || null,
  });
  await load_commands().catch(() => {});
  return path;
}

/** Moves a command file to the bin and reads the files again. */
export async function delete_command(path) {
  await env.invoke("command_delete", { path });
  await load_commands().catch(() => {});
}

/** Calls `listener` after every rebuild; gives the function that stops it. */
export function onCommandsChanged(listener) {
  changeListeners.add(listener);
  return () => changeListeners.delete(listener);
}

let started = false;

/**
 * Reads the files now and on every "folder-changed", and tells the listeners
 * when the settings change. Gives the first load.
 */
export function startCommandStore() {
  if (!started) {
    started = true;
    env.listen("folder-changed", () => load_commands().catch(() => {}));
    onSettings(() => changed());
  }
  return load_commands();
}

const RECENT_KEY = "kx-commands-recent";

function storage() {
  try {
    return env.storage();
  } catch {
    return null;
  }
}

/** Up to three names used last, newest first. */
export function recent_commands() {
  try {
    const list = JSON.parse(storage()?.getItem(RECENT_KEY) ?? "[]");
    return Array.isArray(list) ? list.filter((n) => typeof n === "string").slice(0, 3) : [];
  } catch {
    return [];
  }
}

export function remember_recent_command(name) {
  const list = [name, ...recent_commands().filter((n) => n !== name)].slice(0, 3);
  try {
    storage()?.setItem(RECENT_KEY, JSON.stringify(list));
  } catch {
    // a full or missing storage only loses the order
  }
}

// The names the editor uses.
export const allCommands = enabled_commands;
export const validateCommand = check_command;
export const recentCommands = recent_commands;
export const noteCommandUsed = remember_recent_command;
