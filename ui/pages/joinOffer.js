// The offer to join lines broken in the middle of paragraphs, as text copied
// out of a PDF or a mail arrives: asked 400 ms after a text is shown, counted
// away from the page, and never asked again for a text the writer said no to.

import { joinedLineCount } from "../commands/transform.js";
import { uiText } from "../shared/i18n.js";

export const JOIN_DECLINED_KEY = "kx-saml-linjer-nej";
export const JOIN_OFFER_DELAY_MS = 400;
// Fewer broken lines than this are more likely meant.
export const JOIN_OFFER_LEAST = 5;
const DECLINED_KEPT = 200;

/** The paths the offer was declined for, lower-cased, newest first; an unreadable store gives none. */
export function declinedPaths(storage) {
  try {
    const list = JSON.parse(storage?.getItem(JOIN_DECLINED_KEY) ?? "[]");
    return Array.isArray(list) ? list.filter((p) => typeof p === "string") : [];
  } catch {
    return [];
  }
}

/** Puts `path` first among the declined ones, keeping 200 at most. */
export function declineJoin(storage, path) {
  const key = String(path).toLowerCase();
  const list = [key, ...declinedPaths(storage).filter((p) => p !== key)].slice(0, DECLINED_KEPT);
  try {
    storage?.setItem(JOIN_DECLINED_KEY, JSON.stringify(list));
  } catch {
    // a full or missing store: the offer comes again next time
  }
}

/** The command that joins a whole text: a document transform whose body is "join-lines". */
export function joinCommand(commands) {
  const fits = (c) => c && c.kind === "transform" && c.scope === "document" && String(c.body ?? "").trim() === "join-lines";
  return (commands ?? []).find(fits) ?? null;
}

export function offerText(n) {
  return uiText(
    `Teksten har ${n} linjeskift midt i afsnittene. Skal de samles, så hvert afsnit er én linje?`,
    `The text has ${n} line breaks in the middle of paragraphs. Join them so each paragraph is one line?`,
  );
}

// A long text goes to the worker in parts of this many characters, one part
// per turn of the page: copying 5 MB out of the editor at once would hold the
// page for a tenth of a second and more.
export const JOIN_PART_CHARS = 256 * 1024;

/* global JOIN_WORKER_URL */
// The count runs in a worker of its own, started for it and ended with it:
// seconds of work on a long text hold neither the page nor the corner's word
// count, and a text shown meanwhile ends the old count. Unbundled (in tests,
// where there are no workers) it runs here, after a turn.
function workerCount(doc) {
  if (typeof Worker !== "function" || typeof JOIN_WORKER_URL !== "string") {
    return { result: Promise.resolve().then(() => joinedLineCount(doc.toString())), cancel() {} };
  }
  const worker = new Worker(JOIN_WORKER_URL, { type: "module" });
  let settle = null;
  let ended = false;
  const result = new Promise((resolve, reject) => {
    settle = { resolve, reject };
    worker.onmessage = (e) => {
      ended = true;
      worker.terminate();
      if (typeof e.data?.joined === "number") resolve(e.data.joined);
      else reject(new Error("count failed"));
    };
    worker.onerror = (e) => {
      ended = true;
      worker.terminate();
      reject(e);
    };
  });
  (async () => {
    for (let from = 0; from < doc.length; from += JOIN_PART_CHARS) {
      if (ended) return;
      worker.postMessage({ part: doc.sliceString(from, Math.min(doc.length, from + JOIN_PART_CHARS)) });
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    if (!ended) worker.postMessage({ id: 1, end: true });
  })();
  return {
    result,
    cancel() {
      ended = true;
      worker.terminate();
      settle.reject(new Error("cancelled"));
    },
  };
}

/**
 * deps: current () => the window's shown session (with `path`), doc () =>
 * the editor's text (a CodeMirror Text), commands () => the commands of the
 * interface language, run (command) runs it on the whole text, storage,
 * banner ({showBanner}), and for tests count (doc => {result, cancel}) and
 * timers ({setTimeout, clearTimeout}). Gives {shown(session)}, to be called
 * whenever a text is shown.
 */
export function createJoinOffer(deps) {
  const count = deps.count ?? workerCount;
  const timers = deps.timers ?? { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t) };
  let timer = null;
  let counting = null;

  function stop() {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    counting?.cancel();
    counting = null;
  }

  const stillShown = (session) => deps.current() === session;
  const declined = (session) => declinedPaths(deps.storage).includes(String(session.path).toLowerCase());

  async function ask(session) {
    if (!stillShown(session) || !session.path || declined(session) || !joinCommand(deps.commands())) return;
    const doc = deps.doc();
    // Without this many line breaks at all, no count is worth starting.
    if (doc.lines - 1 < JOIN_OFFER_LEAST) return;
    const job = count(doc);
    counting = job;
    let n;
    try {
      n = await job.result;
    } catch {
      return;
    } finally {
      if (counting === job) counting = null;
    }
    if (!stillShown(session) || !(n >= JOIN_OFFER_LEAST)) return;
    deps.banner.showBanner(
      offerText(n),
      [
        {
          label: uiText("Saml linjerne", "Join the lines"),
          run: () => {
            // The command as it is now: the writer may have switched it off meanwhile.
            const command = joinCommand(deps.commands());
            if (command && stillShown(session)) deps.run(command);
          },
        },
        { label: uiText("Nej tak", "No thanks"), run: () => declineJoin(deps.storage, session.path) },
      ],
      { closable: true, perText: true },
    );
  }

  return {
    shown(session) {
      stop();
      if (!session) return;
      timer = timers.setTimeout(() => {
        timer = null;
        ask(session).catch((err) => console.error(err));
      }, JOIN_OFFER_DELAY_MS);
    },
  };
}
