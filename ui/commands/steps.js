// What the editor calls to run a user command's body: the steps of a
// transform and the findings of a check. The work is done in blocks.js
// (reading a chain), transform.js (running it) and checks.js.

import { uiLang } from "../shared/i18n.js";
import { parseTransform } from "./blocks.js";
import { runTransform } from "./transform.js";

export { BLOCKS, blockNamed, formatStep, parseTransform } from "./blocks.js";
export { joinedLineCount, runTransform, setQuoteStyle } from "./transform.js";
export { builtinName, parseRules, runCheck } from "./checks.js";

/** The steps of a transform body and its errors ({line, message}). */
export function parseSteps(body, lang = uiLang()) {
  return parseTransform(body, lang);
}

/** The text after the steps, and what comes next ("clip", "footnote" or null). */
export function applySteps(steps, text, lang = uiLang()) {
  return runTransform(steps, text, lang);
}
