// Command files: a head of "key: value" lines between two "---" lines, then
// the body. Reading gives the command or its errors at their file lines;
// writing gives the text back in one fixed key order.

import { uiLang } from "../shared/i18n.js";
import { checkTemplate } from "./template.js";
import { parseTransform } from "./blocks.js";
import { builtinName, parseRules } from "./checks.js";

export const MAX_FILE_BYTES = 20480;
const MAX_DESCRIPTION = 80;
const MAX_INSTRUCTION = 2000;
const KEYS = ["name", "kind", "description", "aliases", "scope", "newfile", "output", "shortcut", "lang"];
const KINDS = ["template", "transform", "check", "ai"];
const SHORTCUTS = ["F5", "F6", "F8", "F9"];
const BUILTIN_CHECKS = ["all", "names", "gaps", "repeats"];
const NAME = /^[a-z0-9æøå][a-z0-9æøå-]{0,23}$/;

const chars = (s) => [...s].length;
const cut = (s) => [...String(s)].slice(0, 30).join("");
const utf8Bytes = (s) => new TextEncoder().encode(s).length;
const lines = (s) => s.replace(/\r\n?/g, "\n");
const cleanBody = (s) => lines(String(s ?? "")).replace(/^(?:[ \t]*\n)+/, "").trimEnd();

function texts(lang) {
  const en = lang === "en";
  const t = (da, eng) => (en ? eng : da);
  return {
    size: (n) => t(`Filen fylder ${n} KB. En kommando må højst fylde 20 KB.`, `The file is ${n} KB. A command can be at most 20 KB.`),
    open: t("Filen skal begynde med en linje med tre bindestreger: ---", "The file has to begin with a line of three hyphens: ---"),
    close: t("Hovedet mangler sin sidste linje med tre bindestreger: ---", "The head is missing its last line of three hyphens: ---"),
    noColon: t("Linjen kan ikke læses. Hovedet består af linjer som: name: rettelse", "The line cannot be read. The head is made of lines like: name: correction"),
    unknownKey: (v) =>
      t(
        `Nøglen »${v}« findes ikke. De mulige er: name, kind, description, aliases, scope, newfile, output, shortcut, lang.`,
        `There is no key called “${v}”. The possible ones are: name, kind, description, aliases, scope, newfile, output, shortcut, lang.`,
      ),
    twice: (v) => t(`Nøglen »${v}« står to gange.`, `The key “${v}” appears twice.`),
    noName: t("Kommandoen mangler et navn (name).", "The command has no name."),
    badName: (v) =>
      t(
        `Navnet »${v}« kan ikke bruges. Brug små bogstaver, tal og bindestreg, højst 24 tegn.`,
        `The name “${v}” cannot be used. Use lower-case letters, digits and hyphens, at most 24 characters.`,
      ),
    noKind: t("Kommandoen mangler en slags (kind): template, transform, check eller ai.", "The command has no kind: template, transform, check or ai."),
    badKind: (v) => t(`Slagsen »${v}« findes ikke. Vælg template, transform, check eller ai.`, `There is no kind called “${v}”. Choose template, transform, check or ai.`),
    noDescription: t("Kommandoen mangler en beskrivelse (description).", "The command has no description."),
    descriptionLines: t("Beskrivelsen skal stå på én linje.", "The description has to be on one line."),
    descriptionLength: (n) => t(`Beskrivelsen er på ${n} tegn. Der er plads til 80.`, `The description is ${n} characters. There is room for 80.`),
    scope: t("scope skal være selection eller document.", "scope has to be selection or document."),
    newfile: t("newfile skal være yes eller no.", "newfile has to be yes or no."),
    newfileKind: t("Kun en skabelon kan oprette en ny fil (newfile).", "Only a template can create a new file (newfile)."),
    badOutput: (v) => t(`Svarformen »${v}« findes ikke. Vælg findings eller questions.`, `There is no answer form called “${v}”. Choose findings or questions.`),
    noOutput: t("En AI-kommando skal have en svarform (output). Vælg findings eller questions.", "An AI command needs an answer form (output). Choose findings or questions."),
    outputKind: t("Kun AI-kommandoer har en svarform (output).", "Only AI commands have an answer form (output)."),
    shortcut: t("Genvejen skal være en af tasterne F5, F6, F8, F9.", "The shortcut has to be one of the keys F5, F6, F8, F9."),
    lang: t("lang skal være da eller en.", "lang has to be da or en."),
    emptyTemplate: t("Skabelonen er tom. Skriv teksten under hovedet.", "The template is empty. Write the text below the head."),
    emptyTransform: t("Omformningen har ingen trin. Skriv én klods pr. linje.", "The transform has no steps. Write one block per line."),
    emptyCheck: t("Ordlisten er tom. Skriv én regel pr. linje: fra => til", "The word list is empty. Write one rule per line: from => to"),
    badBuiltin: (v) =>
      t(`Det indbyggede tjek »${v}« findes ikke. Vælg mellem: all, names, gaps, repeats.`, `There is no built-in check called “${v}”. Choose from: all, names, gaps, repeats.`),
    emptyAi: t(
      "Instruksen er tom. Skriv under hovedet, hvad sprogmodellen skal se efter.",
      "The instruction is empty. Write below the head what the language model should look for.",
    ),
    longAi: (n) => t(`Instruksen er på ${n} tegn. Der er plads til 2000.`, `The instruction is ${n} characters. There is room for 2000.`),
  };
}

const sizeError = (bytes, lang) => texts(lang).size(Math.ceil(bytes / 1024));

/**
 * The head rules on the values as written (texts; `aliases` a list), each
 * error with the `key` it concerns (null for a missing key).
 */
function headErrors(head, lang) {
  const m = texts(lang);
  const out = [];
  const add = (key, message) => out.push({ key, message });
  const given = (key) => head[key] !== undefined;
  if (!given("name") || head.name === "") add(null, m.noName);
  else if (!NAME.test(head.name)) add("name", m.badName(cut(head.name)));
  for (const alias of head.aliases ?? []) if (!NAME.test(alias)) add("aliases", m.badName(cut(alias)));
  const kind = head.kind;
  const known = KINDS.includes(kind);
  if (!given("kind") || kind === "") add(null, m.noKind);
  else if (!known) add("kind", m.badKind(cut(kind)));
  if (!given("description") || head.description === "") add(null, m.noDescription);
  else if (/[\r\n]/.test(head.description)) add("description", m.descriptionLines);
  else if (chars(head.description) > MAX_DESCRIPTION) add("description", m.descriptionLength(chars(head.description)));
  if (given("scope") && head.scope !== "selection" && head.scope !== "document") add("scope", m.scope);
  if (given("newfile")) {
    if (head.newfile !== "yes" && head.newfile !== "no") add("newfile", m.newfile);
    else if (head.newfile === "yes" && known && kind !== "template") add("newfile", m.newfileKind);
  }
  if (given("output")) {
    if (known && kind !== "ai") add("output", m.outputKind);
    else if (head.output !== "findings" && head.output !== "questions") add("output", m.badOutput(cut(head.output)));
  } else if (kind === "ai") add(null, m.noOutput);
  if (given("shortcut") && !SHORTCUTS.includes(head.shortcut)) add("shortcut", m.shortcut);
  if (given("lang") && head.lang !== "da" && head.lang !== "en") add("lang", m.lang);
  return out;
}

/** The body rules of `kind`, each error at its body line (from 1). */
function bodyErrors(kind, body, lang) {
  const m = texts(lang);
  const at = (line, message) => ({ line, message });
  switch (kind) {
    case "template":
      return body ? checkTemplate(body, lang).map((e) => at(e.line || 1, e.message)) : [at(1, m.emptyTemplate)];
    case "transform":
      return body ? parseTransform(body, lang).errors.map((e) => at(e.line || 1, e.message)) : [at(1, m.emptyTransform)];
    case "check": {
      if (!body) return [at(1, m.emptyCheck)];
      const builtin = builtinName(body);
      if (builtin !== null) return BUILTIN_CHECKS.includes(builtin) ? [] : [at(1, m.badBuiltin(cut(builtin)))];
      return parseRules(body, lang).errors.map((e) => at(e.line || 1, e.message));
    }
    case "ai":
      if (!body) return [at(1, m.emptyAi)];
      return chars(body) > MAX_INSTRUCTION ? [at(1, m.longAi(chars(body)))] : [];
    default:
      return [];
  }
}

const byLine = (a, b) => a.line - b.line;

/**
 * Reads a command file: {command, errors}; `command` is null when there are
 * errors, which are sorted by line.
 */
export function parse_command(text, source = "user", path = null, lang = uiLang()) {
  const m = texts(lang);
  const raw = String(text ?? "");
  const bytes = utf8Bytes(raw);
  if (bytes > MAX_FILE_BYTES) return { command: null, errors: [{ line: 1, message: sizeError(bytes, lang) }] };
  const all = lines(raw.replace(/^\uFEFF/, "")).split("\n");
  const open = all.findIndex((l) => l.trim() !== "");
  if (open < 0 || all[open].trim() !== "---") return { command: null, errors: [{ line: open < 0 ? 1 : open + 1, message: m.open }] };
  const close = all.findIndex((l, i) => i > open && l.trim() === "---");
  if (close < 0) return { command: null, errors: [{ line: open + 1, message: m.close }] };

  const errors = [];
  const head = {};
  const keyLine = {};
  for (let i = open + 1; i < close; i++) {
    const l = all[i];
    if (!l.trim()) continue;
    const colon = l.indexOf(":");
    if (colon < 0) {
      errors.push({ line: i + 1, message: m.noColon });
      continue;
    }
    const written = l.slice(0, colon).trim();
    const key = written.toLowerCase();
    const value = l.slice(colon + 1).trim();
    if (!KEYS.includes(key)) errors.push({ line: i + 1, message: m.unknownKey(cut(written)) });
    else if (key in keyLine) errors.push({ line: i + 1, message: m.twice(cut(key)) });
    else {
      keyLine[key] = i + 1;
      if (key === "aliases") head.aliases = value.split(",").map((a) => a.trim()).filter(Boolean);
      else head[key] = key === "shortcut" ? value.toUpperCase() : value;
    }
  }

  // The body's first line: the first non-blank line after the head.
  let start = close + 1;
  while (start < all.length && !all[start].trim()) start++;
  const body = all.slice(start).join("\n").trimEnd();
  const bodyLine = body ? start + 1 : close + 2;

  for (const e of headErrors(head, lang)) errors.push({ line: e.key ? keyLine[e.key] : open + 1, message: e.message });
  for (const e of bodyErrors(head.kind, body, lang)) errors.push({ line: bodyLine + e.line - 1, message: e.message });
  if (errors.length > 0) return { command: null, errors: errors.sort(byLine) };

  return {
    command: {
      name: head.name,
      kind: head.kind,
      description: head.description,
      aliases: head.aliases ?? [],
      scope: head.scope ?? "selection",
      newfile: head.newfile === "yes",
      output: head.kind === "ai" ? head.output : null,
      shortcut: head.shortcut ?? null,
      lang: head.lang ?? null,
      body,
      source,
      path: source === "user" ? path : null,
    },
    errors: [],
  };
}

/** The errors of a command: head rules at line 0, body rules at their body lines, and the size of its file. */
export function check_command(command, lang = uiLang()) {
  const c = command ?? {};
  const opt = (v) => (v === null || v === undefined || v === "" ? undefined : String(v));
  const head = {
    name: opt(c.name),
    kind: opt(c.kind),
    description: opt(c.description),
    aliases: Array.isArray(c.aliases) ? c.aliases.map(String) : [],
    scope: c.scope === "selection" ? undefined : opt(c.scope),
    newfile: c.newfile ? "yes" : undefined,
    output: opt(c.output),
    shortcut: opt(c.shortcut),
    lang: opt(c.lang),
  };
  const errors = headErrors(head, lang).map((e) => ({ line: 0, message: e.message }));
  errors.push(...bodyErrors(head.kind, cleanBody(c.body), lang));
  const bytes = utf8Bytes(write_command(c));
  if (bytes > MAX_FILE_BYTES) errors.push({ line: 0, message: sizeError(bytes, lang) });
  return errors.sort(byLine);
}

/** The file text of a command. */
export function write_command(command) {
  const c = command ?? {};
  const out = ["---", `name: ${c.name ?? ""}`, `kind: ${c.kind ?? ""}`, `description: ${c.description ?? ""}`];
  if (Array.isArray(c.aliases) && c.aliases.length > 0) out.push(`aliases: ${c.aliases.join(", ")}`);
  if (c.scope === "document") out.push("scope: document");
  if (c.newfile) out.push("newfile: yes");
  if (c.output) out.push(`output: ${c.output}`);
  if (c.shortcut) out.push(`shortcut: ${c.shortcut}`);
  if (c.lang) out.push(`lang: ${c.lang}`);
  out.push("---", cleanBody(c.body));
  return out.join("\n") + "\n";
}

/** The file name of a command. */
export function command_file_name(command) {
  return `${command.name}.md`;
}
