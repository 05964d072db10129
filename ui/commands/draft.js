// What the commands tab knows without a page: the draft a form edits and the
// command it turns into, the form's errors sorted into the groups the writer
// sees, free names, a selection made into a template, the building blocks
// described for the language model, and what a trial run would show.

import { uiLang } from "../shared/i18n.js";
import { BLOCKS, blockNamed, formatStep, parseTransform } from "./blocks.js";
import { check_command } from "./model.js";
import { renderTemplate, templateFields } from "./template.js";
import { runTransform } from "./transform.js";
import { runCheck } from "./checks.js";

export const KINDS = ["template", "transform", "check", "ai"];
export const MAX_STEPS = 8;
export const MAX_SHOWN_ERRORS = 6;
const SAMPLE_BODY = { template: "x", transform: "tidy", check: "a => b", ai: "x" };

const say = (lang, da, en) => (lang === "en" ? en : da);
const chars = (s) => [...String(s ?? "")].length;

/** An empty draft for a new command. */
export function newDraft() {
  return {
    name: "",
    description: "",
    kind: "template",
    template: "",
    check: "",
    ai: "",
    steps: [],
    newfile: false,
    scope: "selection",
    scopeChosen: false,
    output: "findings",
    shortcut: null,
    aliases: [],
    lang: null,
  };
}

/** A new step of `block`: empty texts and the first options up to its least number. */
export function newStep(block) {
  const b = blockNamed(block);
  return { block, texts: Array(b?.texts ?? 0).fill(""), options: (b?.options ?? []).slice(0, b?.min ?? 0) };
}

/** The steps of a transform body: each block's texts first, the rest as options. */
export function stepsOfBody(body, lang = uiLang()) {
  return parseTransform(body, lang).steps.map((s) => {
    const n = blockNamed(s.block)?.texts ?? 0;
    return { block: s.block, texts: s.args.slice(0, n), options: s.args.slice(n) };
  });
}

/** The draft of an existing command (or a proposal). */
export function draftOf(command, lang = uiLang()) {
  const d = newDraft();
  const kind = KINDS.includes(command.kind) ? command.kind : "template";
  Object.assign(d, {
    name: String(command.name ?? ""),
    description: String(command.description ?? ""),
    kind,
    newfile: command.newfile === true,
    scope: command.scope === "document" ? "document" : "selection",
    scopeChosen: true,
    output: command.output === "questions" ? "questions" : "findings",
    shortcut: command.shortcut || null,
    aliases: Array.isArray(command.aliases) ? [...command.aliases] : [],
    lang: command.lang ?? null,
  });
  if (kind === "transform") d.steps = stepsOfBody(command.body ?? "", lang);
  else d[kind] = String(command.body ?? "");
  return d;
}

/** The body a draft writes: a transform's steps one per line, else the text of its kind. */
export function bodyOf(draft) {
  if (draft.kind === "transform") return draft.steps.map((s) => formatStep(s.block, [...s.texts, ...s.options])).join("\n");
  return String(draft[draft.kind] ?? "");
}

/** The command a draft stands for. */
export function commandOf(draft) {
  return {
    name: String(draft.name ?? "").trim(),
    kind: draft.kind,
    description: String(draft.description ?? "").trim(),
    aliases: [...(draft.aliases ?? [])],
    scope: draft.kind === "template" ? "selection" : draft.scope,
    newfile: draft.kind === "template" && draft.newfile === true,
    output: draft.kind === "ai" ? draft.output : null,
    shortcut: draft.shortcut || null,
    lang: draft.lang ?? null,
    body: bodyOf(draft),
    source: "user",
  };
}

/** What the name field keeps of what was typed: no leading "/", lower case, at most 24 characters. */
export function typedName(value) {
  return [...String(value ?? "").replace(/^\/+/, "").toLowerCase()].slice(0, 24).join("");
}

/** The scope that goes with `kind` unless the writer chose one. */
export function scopeForKind(kind) {
  return kind === "check" || kind === "ai" ? "document" : "selection";
}

// Whether an offered command is the one being edited: by its file, or by the name it will carry.
function isSelf(command, path, name) {
  return (path && command.path === path) || command.name === name;
}

/** The command (another than the one edited) that has `key` as its shortcut, or null. */
export function shortcutOwner(key, entries, path, name) {
  if (!key) return null;
  return entries.map((e) => e.command ?? e).find((c) => c.shortcut === key && !isSelf(c, path, name)) ?? null;
}

const key = (e) => `${e.line}\u0000${e.message}`;

/**
 * The form's errors: {name, description, body, other} as lists of texts and
 * `steps` (step index → texts), all of them, for the groups to show.
 * `entries` are the offered commands, `path` the file the draft was read from.
 */
export function formErrors(draft, entries = [], path = null, lang = uiLang()) {
  const command = commandOf(draft);
  const all = check_command(command, lang);
  const gone = (variant) => {
    const left = new Set(check_command({ ...command, ...variant }, lang).map(key));
    return (e) => !left.has(key(e));
  };
  const byName = gone({ name: "x" });
  const byDescription = gone({ description: "x" });
  const byBody = gone({ body: SAMPLE_BODY[command.kind] ?? "x" });
  const out = { name: [], description: [], body: [], other: [], steps: new Map() };
  const bodyText = command.body.trim();
  for (const e of all) {
    if (byName(e)) out.name.push(e.message);
    else if (byDescription(e)) out.description.push(e.message);
    else if (byBody(e)) {
      if (e.line > 0 && command.kind === "transform" && e.line <= draft.steps.length) {
        const list = out.steps.get(e.line - 1) ?? [];
        list.push(e.message);
        out.steps.set(e.line - 1, list);
      } else if (e.line > 0 && (command.kind === "template" || command.kind === "check") && bodyText) {
        out.body.push(say(lang, `Linje ${e.line}: `, `Line ${e.line}: `) + e.message);
      } else out.body.push(e.message);
    } else out.other.push(e.message);
  }
  const list = entries.map((e) => e.command ?? e);
  if (command.name && list.some((c) => c.source === "user" && c.name === command.name && c.path !== path)) {
    out.name.push(say(lang, `Du har allerede en kommando, der hedder /${command.name}.`, `You already have a command called /${command.name}.`));
  }
  const owner = shortcutOwner(command.shortcut, list, path, command.name);
  if (owner) out.other.push(say(lang, `${command.shortcut} bruges allerede af /${owner.name}.`, `${command.shortcut} is already used by /${owner.name}.`));
  return out;
}

/** The names and aliases of the offered commands. */
export function takenNames(entries) {
  const taken = new Set();
  for (const e of entries) {
    const c = e.command ?? e;
    taken.add(c.name);
    for (const a of c.aliases ?? []) taken.add(a);
  }
  return taken;
}

/** A name like `wish` that no offered command has: cut to 21, "-2", "-3", … when taken. */
export function freeName(wish, taken, lang = uiLang()) {
  let base = [...String(wish ?? "")].slice(0, 21).join("").replace(/-+$/, "");
  if (!base) base = say(lang, "kommando", "command");
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base}-${n}`)) return `${base}-${n}`;
}

/** The template proposal for a selection, or null when it is blank. */
export function selectionTemplate(selection, taken, lang = uiLang()) {
  const text = String(selection ?? "").trim();
  if (!text) return null;
  const words = (text.match(/[\p{L}\p{N}]+/gu) ?? []).slice(0, 2).map((w) => w.toLowerCase());
  let line = text.split("\n")[0].replace(/\s+/g, " ").trim();
  if (chars(line) > 50) line = [...line].slice(0, 49).join("") + "…";
  return {
    name: freeName(words.join("-"), taken, lang),
    kind: "template",
    description: say(lang, `Sætter »${line}« ind`, `Inserts “${line}”`),
    aliases: [],
    scope: "selection",
    newfile: false,
    output: null,
    shortcut: null,
    lang: null,
    body: text.replaceAll("{{", "\\{{"),
    source: "user",
  };
}

/** The catalogue of building blocks sent with a description, in `lang`. */
export function catalogText(lang = uiLang()) {
  const en = lang === "en";
  const fields = templateFields(lang)
    .map((f) => `{{${f}}}`)
    .join(", ");
  const blocks = BLOCKS.map((b) => `- ${b.name}${b.hint ? " " + b.hint : ""}: ${en ? b.en : b.da}`);
  if (!en) {
    return [
      "SLAGS (kind) OG KROP (body)",
      "template: en tekst, der sættes ind ved markøren. Felter skrives i dobbelte tuborgklammer.",
      "Felter: " +
        fields +
        ". {{dato+7}} regner dage frem, minus går også. {{1:tekst}} til {{9:tekst}} er steder, brugeren udfylder med Tab. Samme nummer udfyldes samlet. Højst én {{markør}}. Andre felter findes ikke.",
      'transform: en kæde på højst 8 klodser, én pr. linje, der laver det markerede om. Tekster står i "anførselstegn", valg er bare ord. Klodserne:',
      ...blocks,
      "clip og footnote må kun stå sidst. Andre klodser findes ikke.",
      "check: en ordliste, én regel pr. linje: `ordet, der skal undgås => det, man hellere vil skrive`. Tjekket peger på hvert sted, ordet står. Det ændrer intet.",
      "ai: en instruks på højst 2.000 tegn til en sprogmodel, der læser teksten. output er findings (op til 30 ordrette uddrag med en kort kommentar) eller questions (op til 10 korte spørgsmål). Der er ingen anden svarform, og modellen kan ikke skrive eller omskrive tekst.",
      "",
      "GRÆNSER",
      "name: små bogstaver (også æøå), tal og bindestreg, højst 24 tegn, uden skråstreg.",
      "description: én linje, højst 80 tegn.",
      "scope: selection (markeringen, ellers afsnittet) eller document (hele teksten).",
    ].join("\n");
  }
  return [
    "KINDS (kind) AND BODY (body)",
    "template: a text that is inserted at the cursor. Fields are written in double curly braces.",
    "Fields: " +
      fields +
      ". {{date+7}} counts days ahead, minus works too. {{1:text}} to {{9:text}} are places the user fills in with Tab. The same number is filled in together. At most one {{cursor}}. There are no other fields.",
    'transform: a chain of at most 8 blocks, one per line, that changes the selection. Texts go in "double quotes", options are bare words. The blocks:',
    ...blocks,
    "clip and footnote may only come last. There are no other blocks.",
    "check: a word list, one rule per line: `the word to avoid => what to write instead`. The check points to every place the word occurs. It changes nothing.",
    "ai: an instruction of at most 2,000 characters for a language model that reads the text. output is findings (up to 30 verbatim excerpts with a short comment) or questions (up to 10 short questions). There is no other answer form, and the model cannot write or rewrite text.",
    "",
    "LIMITS",
    "name: lower-case letters, digits and hyphen, 24 characters at most, no slash.",
    "description: one line, 80 characters at most.",
    "scope: selection (the selection, otherwise the paragraph) or document (the whole text).",
  ].join("\n");
}

/** The example a transform is tried on when nothing is selected. */
export function exampleText(lang = uiLang()) {
  return lang === "en"
    ? 'She said: "It will be fine".  It was not...\nsecond line\nfirst line\nsecond line'
    : 'Hun sagde: "Det går nok".  Det gjorde det ikke...\nanden linje\nførste linje\nanden linje';
}

/** The next fill-in number of a template body: one more than the highest used, at most 9. */
export function nextFillIn(body) {
  let high = 0;
  for (const m of String(body ?? "").matchAll(/(?<!\\)\{\{\s*([1-9])\s*(?::[^}]*)?\}\}/g)) high = Math.max(high, Number(m[1]));
  return Math.min(9, high + 1);
}

/**
 * What a trial run shows, as a list of lines {kind: "error"|"note"|"title"|"text", text}.
 * `ctx`: now, selection, text (the whole text), clean (its clean text),
 * counts {words, characters, readingMinutes}, file {name, filename, title}.
 */
export function trialRun(draft, errors, ctx, lang = uiLang()) {
  const line = (kind, text) => ({ kind, text });
  // An empty chain is a body error too; the more helpful word comes first.
  if (draft.kind === "transform" && draft.steps.length === 0) return [line("error", say(lang, "Tilføj et trin først.", "Add a step first."))];
  const stepErrors = [...errors.steps.values()].some((l) => l.length > 0);
  if (errors.body.length > 0 || stepErrors) return [line("error", say(lang, "Ret fejlene først.", "Fix the errors first."))];
  const command = commandOf(draft);
  const selection = String(ctx.selection ?? "");
  const out = [];
  try {
    if (draft.kind === "template") {
      const result = renderTemplate(command.body, {
        now: ctx.now ?? new Date(),
        lang,
        name: ctx.file?.name ?? "",
        filename: ctx.file?.filename ?? "",
        title: ctx.file?.title ?? "",
        selection,
        words: ctx.counts?.words ?? 0,
        characters: ctx.counts?.characters ?? 0,
        readingMinutes: ctx.counts?.readingMinutes ?? 0,
      });
      out.push(line("title", say(lang, "Sådan bliver det", "This is what you get")), line("text", result.text));
    } else if (draft.kind === "transform") {
      const own = selection !== "";
      const before = own ? selection : exampleText(lang);
      const { steps } = parseTransform(command.body, lang);
      const result = runTransform(steps, before, lang);
      out.push(
        line(
          "note",
          own
            ? say(lang, "Prøvet på det, du har markeret.", "Tried on your selection.")
            : say(lang, "Prøvet på et eksempel. Markér noget i teksten for at prøve på det.", "Tried on an example. Select something in the text to try it on that."),
        ),
        line("title", say(lang, "Før", "Before")),
        line("text", before),
        line("title", say(lang, "Efter", "After")),
        line("text", result.text),
      );
      const follow = result.then;
      if (follow === "clip") out.push(line("note", say(lang, "Bagefter flyttes teksten til Fraklip.", "Afterwards the text moves to Clippings.")));
      if (follow === "footnote") out.push(line("note", say(lang, "Bagefter bliver teksten til en fodnote.", "Afterwards the text becomes a footnote.")));
    } else if (draft.kind === "check") {
      const own = selection !== "";
      const findings = runCheck(command, own ? selection : String(ctx.clean ?? ""), lang);
      const n = findings.length;
      const count = n === 0 ? say(lang, "Ingen fund.", "No findings.") : say(lang, `${n} fund.`, n === 1 ? "1 finding." : `${n} findings.`);
      const where = own ? say(lang, "Prøvet på det, du har markeret. ", "Tried on your selection. ") : say(lang, "Prøvet på hele teksten. ", "Tried on the whole text. ");
      out.push(line("note", where + count));
      if (n > 0) {
        out.push(line("title", say(lang, "De første", "The first ones")));
        for (const f of findings.slice(0, 8)) out.push(line("text", `${f.excerpt}: ${f.comment}`));
      }
    } else {
      out.push(line("title", say(lang, "Instruksen", "The instruction")), line("text", command.body));
    }
  } catch (err) {
    return [line("error", String(err?.message ?? err))];
  }
  out.push(line("note", say(lang, "Intet er ændret i teksten.", "Nothing in the text has changed.")));
  return out;
}
