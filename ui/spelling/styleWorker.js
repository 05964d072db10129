// The style check's worker: one per page, created by the first run. It
// answers each request {id, doc, comma, strict} with {id, flags, lix,
// lixLabel, density} and keeps nothing between requests but its word data.
//
// The rule families are registered here, in the order the engine runs them;
// a new family is one more line below.

import { analyze, registerStyleFamily } from "./styleEngine.js";
import { sentenceFamily } from "./styleSentences.js";
import { machineFamily } from "./styleMachine.js";
import { omkringFamily, paperWordFamily, wordingFamily } from "./styleWording.js";
import { grammarFamily, structureFamily } from "./styleGrammar.js";
import { loadWordFiles, wordSetsOf } from "./wordData.js";

registerStyleFamily(sentenceFamily);
registerStyleFamily(machineFamily);
registerStyleFamily(wordingFamily);
registerStyleFamily(paperWordFamily);
registerStyleFamily(omkringFamily);
registerStyleFamily(grammarFamily);
registerStyleFamily(structureFamily);

export { analyze };

// The word data of the grammar and structure rules, read once when the
// worker starts; requests wait for it. Without it (a failed load) the
// families that need it are skipped.
let wordData = null;
export const wordDataReady = loadWordFiles()
  .then((files) => {
    wordData = wordSetsOf(files);
  })
  .catch((err) => console.error(err));

/** The answer to one request. */
export function answer(request) {
  const id = request?.id;
  const doc = typeof request?.doc === "string" ? request.doc : "";
  const comma = ["start", "uden", "fra"].includes(request?.comma) ? request.comma : "start";
  const result = analyze(doc, wordData, comma, request?.strict === true);
  return { id, ...result };
}

// Only inside a worker: the tests import this module to call `analyze`.
if (typeof WorkerGlobalScope !== "undefined" && globalThis instanceof WorkerGlobalScope) {
  globalThis.onmessage = async (event) => {
    await wordDataReady;
    let reply;
    try {
      reply = answer(event.data);
    } catch (err) {
      // A rule that throws: the page keeps its last marks and may ask again.
      console.error(err);
      reply = { id: event.data?.id, failed: true };
    }
    globalThis.postMessage(reply);
  };
}
