// What the editor calls to run a user command's body: the steps of a
// transform and the findings of a check. The work is done in blocks.js
// (reading a chain), transform.js (running it) and checks.js.

import { uiLang } from "../shared/i18n.js";
import { parseTransform } from "./blocks.js";
import { runTransform } from "./transform.js";

export { BLOCKS, blockNamed, formatStep, parseTransform } from "./blocks.js";
export { joinedLineCount, runTransform, setQuoteStyle } from "./transform.js";

/** The steps of a transform body and its errors ({line, message}). */
export function parseSteps(body, lang = uiLang()) {
  return parseTransform(body, lang);
}

/** The text after the steps, and what comes next ("clip", "footnote" or null). */
export function applySteps(steps, text, lang = uiLang()) {
  return runTransform(steps, text, lang);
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
