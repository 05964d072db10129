// The command store as the editor needs it: the built-in commands in the
// interface language, the recently used names, and the checks a command
// must pass before it runs. The writer's own command files join later.

import { uiLang } from "../shared/i18n.js";
import { checkTemplate, renderTemplate } from "./template.js";
import { applySteps, joinedLineCount, parseSteps, runCheck, setQuoteStyle } from "./steps.js";

export { applySteps, joinedLineCount, parseSteps, renderTemplate, runCheck, setQuoteStyle };

export const commandShortcutKeys = ["F5", "F6", "F8", "F9"];

const MEETING_DA = "# Møde: {{1:emne}}, {{dato}}\n\nTil stede: {{2:navne}}\n\n## Besluttet\n\n- {{markør}}\n\n## Opgaver\n\n- [ ] {{3:Hvem gør hvad, og hvornår}}\n\n## Næste gang\n\n-";
const MEETING_EN = "# Meeting: {{1:topic}}, {{date}}\n\nPresent: {{2:names}}\n\n## Decided\n\n- {{cursor}}\n\n## Actions\n\n- [ ] {{3:Who does what, and by when}}\n\n## Next time\n\n-";

// [da name, en name, kind, scope, output, da description, en description, da body, en body]
const BUILTIN = [
  ["dato", "date", "template", "selection", null, "Dagens dato", "Today's date", "{{dato}}", "{{date}}"],
  ["tabel", "table", "transform", "selection", null, "Det markerede som tabel, ellers en tom tabel", "The selection as a table, otherwise an empty table", "table", "table"],
  ["sideskift", "pagebreak", "template", "selection", null, "Ny side i print, PDF og Word", "New page in print, PDF and Word", "+++", "+++"],
  ["møde", "meeting", "template", "selection", null, "Mødenoter med beslutninger og opgaver", "Meeting notes with decisions and actions", MEETING_DA, MEETING_EN],
  ["brev", "letter", "template", "selection", null, "Brev med dato, hilsen og dit navn", "Letter with the date, a greeting and your name",
    "{{dato}}\n\nKære {{1:navn}}\n\n{{markør}}\n\nVenlig hilsen\n{{navn}}", "{{date}}\n\nDear {{1:name}},\n\n{{cursor}}\n\nKind regards\n{{name}}"],
  ["ryd", "tidy", "transform", "selection", null, "Ryd op i indsat tekst: linjeskift, mellemrum og citationstegn", "Tidy up pasted text: line breaks, spaces and quotation marks",
    "join-lines\ntidy\nellipsis\nquotes", "join-lines\ntidy\nellipsis\nquotes"],
  ["saml-linjer", "join-lines", "transform", "document", null, "Saml linjer, der er brudt midt i afsnittene", "Join lines broken in the middle of paragraphs", "join-lines", "join-lines"],
  ["liste", "list", "transform", "selection", null, "Lav linjerne til punkter", "Turn the lines into bullets", "list bullets", "list bullets"],
  ["sorter", "sort", "transform", "selection", null, "Sorter linjerne alfabetisk", "Sort the lines alphabetically", "sort", "sort"],
  ["citat", "quote", "transform", "selection", null, "Sæt citationstegn om", "Put quotation marks around", "quotes around", "quotes around"],
  ["tjek", "check", "check", "document", null, "Huller, navne og tal, der ikke stemmer, og gentagelser", "Gaps, names and figures that differ, and repetitions", "builtin: all", "builtin: all"],
  ["nylæser", "newreader", "ai", "document", "findings", "Hvor falder en ny læser af?", "Where does a new reader get lost?",
    "Læs teksten som en, der aldrig har hørt om emnet. Peg på de steder, hvor et fagord, en forkortelse eller en forudsætning ikke er forklaret. Skriv for hvert sted, hvad læseren mangler at vide. Foreslå ikke en ny formulering.",
    "Read the text as someone who has never heard of the subject. Point to the places where a technical term, an abbreviation or an assumption is not explained. For each place, say what the reader needs to know. Do not suggest new wording."],
  ["redaktør", "editor", "ai", "document", "questions", "Spørgsmålene, en kritisk redaktør ville stille", "The questions a critical editor would ask",
    "Du er en kritisk, venlig redaktør. Stil de spørgsmål, teksten ikke svarer på: hvad mangler, hvilke påstande står uden belæg, og hvad en skeptisk læser vil sidde tilbage med. Stil kun spørgsmål. Foreslå ikke tekst.",
    "You are a critical, kind editor. Ask the questions the text does not answer: what is missing, which claims have nothing to back them, and what a sceptical reader will be left wondering. Only ask questions. Do not suggest text."],
  ["argument", "argument", "ai", "document", "findings", "Påstande uden belæg og de antagelser, argumentet hviler på", "Claims without support and the assumptions the argument rests on",
    "Gennemgå tekstens argumentation. Peg ordret på hver påstand, der står uden belæg, og skriv kort, hvad der mangler.", "Go through the text's argument. Point, word for word, to every claim that has nothing to back it, and say briefly what is missing."],
  ["modargument", "counter", "ai", "document", "questions", "Modargumenter, teksten ikke tager stilling til", "Counter-arguments the text does not address",
    "Find de stærkeste modargumenter, teksten ikke tager stilling til. Stil hvert af dem som det spørgsmål, en kritisk og velinformeret læser ville stille. Højst 5, de stærkeste først. Stil kun spørgsmål. Foreslå ikke tekst.",
    "Find the strongest counter-arguments the text does not address. Phrase each as the question a critical, well-informed reader would ask. At most 5, the strongest first. Only ask questions. Do not suggest text."],
  ["halver", "half", "ai", "document", "findings", "Peg på det, der kan undværes, til halv længde", "Point to what can go to reach half the length",
    "Teksten skal ned på cirka den halve længde. Udpeg ordret de sætninger og afsnit, der bedst kan undværes, uden at teksten mister sin pointe, sine vigtigste argumenter eller sin sammenhæng. Omskriv intet.",
    "The text must be cut to roughly half its length. Mark, word for word, the sentences and paragraphs that can best be left out without the text losing its point, its main arguments or its coherence. Rewrite nothing."],
];

const fold = (s) => s.replace(/æ/g, "ae").replace(/ø/g, "oe").replace(/å/g, "aa");

function builtins(lang) {
  const en = lang === "en";
  const own = new Set(BUILTIN.map((b) => (en ? b[1] : b[0])));
  return BUILTIN.map(([da, enName, kind, scope, output, dDa, dEn, bDa, bEn]) => {
    const name = en ? enName : da;
    const other = en ? da : enName;
    const aliases = [...new Set([other, fold(other), fold(name)])].filter((a) => a !== name && !own.has(a));
    return {
      name,
      kind,
      description: en ? dEn : dDa,
      aliases,
      scope,
      newfile: false,
      output,
      shortcut: null,
      lang,
      body: en ? bEn : bDa,
      source: "builtin",
      path: null,
    };
  });
}

let userCommands = [];
let disabled = new Set();

/** The writer's own commands (already read) and the names switched off. */
export function setUserCommands(commands, disabledNames = []) {
  userCommands = Array.isArray(commands) ? commands : [];
  disabled = new Set(disabledNames);
}

/** The enabled commands of the interface language. */
export function allCommands(lang = uiLang()) {
  const mine = userCommands.filter((c) => !c.lang || c.lang === lang);
  const names = new Set(mine.map((c) => c.name));
  return [...mine, ...builtins(lang).filter((c) => !names.has(c.name))].filter((c) => !disabled.has(c.name));
}

const RECENT_KEY = "kx-commands-recent";

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** Up to three names used last, newest first. */
export function recentCommands() {
  try {
    const list = JSON.parse(storage()?.getItem(RECENT_KEY) ?? "[]");
    return Array.isArray(list) ? list.filter((n) => typeof n === "string").slice(0, 3) : [];
  } catch {
    return [];
  }
}

export function noteCommandUsed(name) {
  const list = [name, ...recentCommands().filter((n) => n !== name)].slice(0, 3);
  try {
    storage()?.setItem(RECENT_KEY, JSON.stringify(list));
  } catch {
    // a full or missing storage only loses the order
  }
}

const NAME = /^[a-z0-9æøå][a-z0-9æøå-]{0,23}$/;

/** The reasons a command cannot run, each {message}. */
export function validateCommand(command, lang = uiLang()) {
  const en = lang === "en";
  const errors = [];
  if (!command || !NAME.test(String(command.name ?? ""))) {
    errors.push({ message: en ? "The name cannot be used." : "Navnet kan ikke bruges." });
  }
  const body = String(command?.body ?? "");
  switch (command?.kind) {
    case "template":
      if (!body.trim()) errors.push({ message: en ? "The template is empty. Write the text below the head." : "Skabelonen er tom. Skriv teksten under hovedet." });
      else errors.push(...checkTemplate(body, lang));
      break;
    case "transform":
      if (!body.trim()) errors.push({ message: en ? "The transform has no steps. Write one block per line." : "Omformningen har ingen trin. Skriv én klods pr. linje." });
      else errors.push(...parseSteps(body, lang).errors);
      break;
    case "check":
      if (!body.trim()) errors.push({ message: en ? "The word list is empty. Write one rule per line: from => to" : "Ordlisten er tom. Skriv én regel pr. linje: fra => til" });
      break;
    case "ai":
      if (!body.trim()) errors.push({ message: en ? "The instruction is empty." : "Instruksen er tom." });
      break;
    default:
      errors.push({ message: en ? "The command has no kind." : "Kommandoen mangler en slags (kind)." });
  }
  return errors.map((e) => ({ message: e.message }));
}
