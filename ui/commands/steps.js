// Transform steps and checks, in the least form the editor needs: a chain
// of named blocks, one per line, run on a piece of text; a check gives the
// places a word list (or a built-in check) points at.

const BLOCKS = {
  wrap: { texts: 2, options: [], min: 0, max: 0 },
  "prefix-lines": { texts: 1, options: [], min: 0, max: 0 },
  "suffix-lines": { texts: 1, options: [], min: 0, max: 0 },
  tidy: { texts: 0, options: [], min: 0, max: 0 },
  ellipsis: { texts: 0, options: [], min: 0, max: 0 },
  "join-lines": { texts: 0, options: [], min: 0, max: 0 },
  quotes: { texts: 0, options: ["da", "en", "around"], min: 0, max: 3 },
  sort: { texts: 0, options: ["desc"], min: 0, max: 1 },
  unique: { texts: 0, options: [], min: 0, max: 0 },
  reverse: { texts: 0, options: [], min: 0, max: 0 },
  number: { texts: 0, options: [], min: 0, max: 0 },
  list: { texts: 0, options: ["bullets", "numbered", "tasks", "none"], min: 1, max: 1 },
  table: { texts: 0, options: [], min: 0, max: 0 },
  heading: { texts: 0, options: ["0", "1", "2", "3", "4"], min: 1, max: 1 },
  clip: { texts: 0, options: [], min: 0, max: 0 },
  footnote: { texts: 0, options: [], min: 0, max: 0 },
};

function tokens(line) {
  const out = [];
  for (let i = 0; i < line.length; ) {
    if (line[i] === " " || line[i] === "\t") {
      i++;
    } else if (line[i] === '"') {
      let t = "";
      let j = i + 1;
      for (; j < line.length && line[j] !== '"'; j++) {
        if (line[j] === "\\" && j + 1 < line.length) {
          j++;
          t += line[j] === "n" ? "\n" : line[j] === "t" ? "\t" : line[j];
        } else {
          t += line[j];
        }
      }
      if (j >= line.length) return null;
      out.push({ text: t, quoted: true });
      i = j + 1;
    } else {
      let j = i;
      while (j < line.length && !' \t"'.includes(line[j])) j++;
      out.push({ text: line.slice(i, j), quoted: false });
      i = j;
    }
  }
  return out;
}

/** The steps of a transform body and its errors ({line, message}). */
export function parseSteps(body, lang = "da") {
  const en = lang === "en";
  const steps = [];
  const errors = [];
  const lines = String(body).replace(/\r\n?/g, "\n").split("\n");
  let n = 0;
  lines.forEach((raw, i) => {
    if (!raw.trim()) return;
    const line = i + 1;
    if (++n > 8) {
      if (n === 9) errors.push({ line, message: en ? "A transform can have at most 8 steps." : "En omformning kan højst have 8 trin." });
      return;
    }
    const toks = tokens(raw);
    if (!toks) return errors.push({ line, message: en ? "A double quote is never closed." : "Et anførselstegn mangler sin afslutning." });
    const name = toks[0].text;
    const block = !toks[0].quoted && Object.hasOwn(BLOCKS, name) ? BLOCKS[name] : null;
    if (!block) {
      const shown = name.slice(0, 30);
      return errors.push({ line, message: en ? `There is no block called “${shown}”.` : `Klodsen »${shown}« findes ikke.` });
    }
    const args = toks.slice(1);
    const texts = args.slice(0, block.texts);
    if (texts.length < block.texts || texts.some((t) => !t.quoted)) {
      return errors.push({ line, message: en ? `“${name}” needs text in double quotes.` : `»${name}« skal have tekst i anførselstegn.` });
    }
    const options = args.slice(block.texts);
    const list = block.options.join(", ");
    if (options.length > 0 && block.options.length === 0) {
      return errors.push({ line, message: en ? `“${name}” takes no arguments.` : `»${name}« tager ingen argumenter.` });
    }
    const bad = options.find((o) => o.quoted || !block.options.includes(o.text));
    if (bad) return errors.push({ line, message: en ? `“${name}” does not know “${bad.text}”. Choose from: ${list}.` : `»${name}« kender ikke »${bad.text}«. Vælg mellem: ${list}.` });
    if (options.length > block.max || new Set(options.map((o) => o.text)).size < options.length) {
      return errors.push({ line, message: en ? `“${name}” has too many options. Choose from: ${list}.` : `»${name}« har fået for mange valg. Vælg mellem: ${list}.` });
    }
    if (options.length < block.min) return errors.push({ line, message: en ? `“${name}” needs an option. Choose from: ${list}.` : `»${name}« mangler et valg. Vælg mellem: ${list}.` });
    steps.push({ block: name, args: args.map((a) => a.text), line });
  });
  const finals = steps.filter((s) => s.block === "clip" || s.block === "footnote");
  for (const s of finals.slice(0, -1)) errors.push({ line: s.line, message: en ? `“${s.block}” has to be the last step.` : `»${s.block}« skal stå sidst i kæden.` });
  if (finals.length === 1 && steps[steps.length - 1] !== finals[0]) {
    errors.push({ line: finals[0].line, message: en ? `“${finals[0].block}” has to be the last step.` : `»${finals[0].block}« skal stå sidst i kæden.` });
  }
  return { steps, errors: errors.sort((a, b) => a.line - b.line) };
}

const MARKER = /^(\s*)(?:- \[[ xX]\] |[-*+] |\d+[.)] )?/;

function eachLine(text, fn) {
  let k = 0;
  return text
    .split("\n")
    .map((l) => (l.trim() ? fn(l, k++) : l))
    .join("\n");
}

function quotesAround(text, lang) {
  const [open, close] = lang === "en" ? ["“", "”"] : ["»", "«"];
  const t = text.replace(/^["“”„»«](.*)["“”„»«]$/s, "$1");
  return open + t + close;
}

function toTable(text) {
  const lines = text.split("\n").filter((l) => l.trim());
  if (lines.length === 0) return text;
  const sep = lines.some((l) => l.includes("\t")) ? "\t" : lines.some((l) => l.includes(";")) ? ";" : lines.some((l) => l.includes(" | ")) ? " | " : null;
  const rows = lines.map((l) => (sep ? l.split(sep) : [l]).map((c) => c.trim().replace(/\|/g, "\\|")));
  const width = Math.max(...rows.map((r) => r.length));
  for (const r of rows) while (r.length < width) r.push("");
  const row = (r) => "| " + r.join(" | ") + " |";
  return [row(rows[0]), "|" + Array(width).fill("---").join("|") + "|", ...rows.slice(1).map(row)].join("\n");
}

function runStep(step, text, lang) {
  const [a, b] = step.args;
  switch (step.block) {
    case "wrap":
      return a + text + b;
    case "prefix-lines":
      return eachLine(text, (l) => a + l);
    case "suffix-lines":
      return eachLine(text, (l) => l + a);
    case "tidy":
      return text
        .split("\n")
        .map((l) => {
          const indent = /^[ \t]*/.exec(l)[0];
          return (indent + l.slice(indent.length).replace(/ {2,}/g, " ")).replace(/[ \t]+$/, "");
        })
        .join("\n");
    case "ellipsis":
      return text.replace(/(?<!\.)\.\.\.(?!\.)/g, "…");
    case "join-lines":
      return text
        .split(/\n[ \t]*\n/)
        .map((p) => p.replace(/([^\n])\n(?![ \t]*(?:#|[-*+] |\d+[.)] |>|\||```|~~~))/g, "$1 "))
        .join("\n\n");
    case "quotes":
      return step.args.includes("around") ? quotesAround(text, step.args.includes("en") ? "en" : step.args.includes("da") ? "da" : lang) : text;
    case "sort": {
      const coll = new Intl.Collator(lang === "en" ? "en" : "da", { numeric: true });
      const lines = text.split("\n").filter((l) => l.trim()).sort(coll.compare);
      return (step.args.includes("desc") ? lines.reverse() : lines).join("\n");
    }
    case "unique": {
      const seen = new Set();
      return text
        .split("\n")
        .filter((l) => !l.trim() || (!seen.has(l.trim()) && seen.add(l.trim())))
        .join("\n");
    }
    case "reverse":
      return text.split("\n").reverse().join("\n");
    case "number":
    case "list": {
      const how = step.block === "number" ? "numbered" : a;
      return eachLine(text, (l, k) => {
        const m = MARKER.exec(l);
        const rest = l.slice(m[0].length);
        const mark = how === "bullets" ? "- " : how === "numbered" ? `${k + 1}. ` : how === "tasks" ? "- [ ] " : "";
        return m[1] + mark + rest;
      });
    }
    case "heading":
      return eachLine(text, (l) => (Number(a) > 0 ? "#".repeat(Number(a)) + " " : "") + l.replace(/^#{1,6}[ \t]+/, ""));
    case "table":
      return toTable(text);
    default:
      return text;
  }
}

/** The text after the steps, and what comes next ("clip", "footnote" or null). */
export function applySteps(steps, text, lang = "da") {
  const last = steps[steps.length - 1];
  const then = last && (last.block === "clip" || last.block === "footnote") ? last.block : null;
  const chain = steps.filter((s) => s.block !== "clip" && s.block !== "footnote");
  if (chain.length === 0 || /[\uE000\uE001]/.test(text)) return { text, then };
  const lead = /^\s*/.exec(text)[0];
  const trail = /\s*$/.exec(text.slice(lead.length))[0];
  let mid = text.slice(lead.length, text.length - trail.length);
  for (const s of chain) mid = runStep(s, mid, lang);
  return { text: lead + mid + trail, then };
}

/** The findings ({from, to, excerpt, comment}) of a check command on `text`. */
export function runCheck(command, text, lang = "da") {
  const en = lang === "en";
  const body = String(command.body ?? "").trim();
  const findings = [];
  const lower = text.toLowerCase();
  const word = /[\p{L}\p{N}]/u;
  if (/^builtin:\s*\S+$/.test(body)) {
    // The marked unfinished places only, until the full checks arrive.
    const re = /\bTK\b|\bX{3,}\b|\?{2,}|\[\?+\]|\[\.\.\.\]|\[…\]/g;
    for (let m; (m = re.exec(text)); ) {
      findings.push({ from: m.index, to: m.index + m[0].length, excerpt: m[0], comment: en ? "Marked as unfinished." : "Markeret som ufærdigt." });
    }
  } else {
    for (const raw of body.split(/\r\n?|\n/)) {
      const at = raw.indexOf("=>");
      if (at < 0 || !raw.slice(0, at).trim()) continue;
      const from = raw.slice(0, at).trim().toLowerCase();
      const to = raw.slice(at + 2).trim();
      for (let i = lower.indexOf(from); i >= 0; i = lower.indexOf(from, i + from.length)) {
        const before = i > 0 && word.test(text[i - 1]) && word.test(from[0]);
        const after = i + from.length < text.length && word.test(text[i + from.length]) && word.test(from[from.length - 1]);
        if (before || after) continue;
        findings.push({ from: i, to: i + from.length, excerpt: text.slice(i, i + from.length), comment: to || (en ? "Is on your word list." : "Står på din ordliste.") });
      }
    }
  }
  return findings.sort((x, y) => x.from - y.from || x.to - y.to).slice(0, 200);
}
