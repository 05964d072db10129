// A Word file cannot be edited here: opening one offers a Markdown copy
// beside it instead, with an editor's tracked changes as suggestions and the
// comments as HTML comments. The conversion modules load only when a Word
// file is opened.

import { uiLang, uiText } from "../shared/i18n.js";
import { errorText } from "../shared/banner.js";
import { resolveAllSuggestions } from "../editor/setup.js";
import { samePath } from "../document/window.js";

/** The counts in words: "2 rettelser og 1 kommentarer" / "1 tracked change and 2 comments". */
export function countsText(changes, comments) {
  const parts = [];
  if (uiLang() === "en") {
    if (changes > 0) parts.push(changes === 1 ? "1 tracked change" : `${changes} tracked changes`);
    if (comments > 0) parts.push(comments === 1 ? "1 comment" : `${comments} comments`);
    return parts.join(" and ");
  }
  if (changes > 0) parts.push(`${changes} rettelser`);
  if (comments > 0) parts.push(`${comments} kommentarer`);
  return parts.join(" og ");
}

/** The last part of a path; a backslash is part of a name. */
export function fileNameOf(path) {
  const s = String(path);
  return s.slice(s.lastIndexOf("/") + 1);
}

/** The question shown for a Word file: {message, accept} (the accepting button's label). */
export function offerText(name, changes, comments) {
  if (changes > 0 || comments > 0) {
    const counts = countsText(changes, comments);
    return {
      message: uiText(
        `${name} har ${counts}. Du kan få en markdown-kopi, hvor de står som forslag, du godtager eller afviser.`,
        `${name} has ${counts}. You can get a markdown copy where they appear as suggestions you accept or reject.`,
      ),
      accept: uiText("Hent ind med rettelser", "Import with tracked changes"),
    };
  }
  return {
    message: uiText(
      `${name} er en Word-fil. Den kan ikke redigeres her, men du kan få en markdown-kopi ved siden af.`,
      `${name} is a Word file. It can't be edited here, but you can get a markdown copy next to it.`,
    ),
    accept: uiText("Lav en markdown-kopi", "Make a markdown copy"),
  };
}

function readFailure(err) {
  const lead = uiText("Word-filen kunne ikke læses", "The Word file could not be read");
  const detail = errorText(err);
  // The backend's own message already begins with the same words.
  return detail.startsWith(lead) ? detail : `${lead}. ${detail}`;
}

/** The notice after a plain copy that left things out. */
export function warningsText(n) {
  return uiText(
    `Kopien er lavet. ${n} ting fra Word-filen kunne ikke komme med, for eksempel særlige typografier.`,
    `The copy is ready. ${n === 1 ? "1 thing" : `${n} things`} from the Word file could not be included, such as special styles.`,
  );
}

// A command's failure comes as its message (a string or {kind, message}); a
// library throws an Error.
const isCommandFailure = (err) => typeof err === "string" || (err !== null && typeof err === "object" && !(err instanceof Error) && "message" in err);

/** What is wrong with a Word file that a reader refused, in the interface's words. */
export function fileFault(err) {
  return err?.tooLarge
    ? uiText("Filen fylder for meget, når den pakkes ud.", "The file is too large once unpacked.")
    : uiText("Filen er ikke en gyldig Word-fil.", "The file is not a valid Word file.");
}

const modules = {
  tracked: () => import("../print/tracked.js"),
  word: () => import("../print/wordImport.js"),
};

/**
 * `deps`: invoke, showBanner, hideBanner, notify, openPath (path), currentPath (),
 * view (), refreshLibrary (optional), load ({tracked, word}, optional).
 * Answers importWord (path), the offer for one Word file.
 */
export function createWordOffer(deps) {
  const load = { ...modules, ...(deps.load ?? {}) };

  // A library's own words (a zip or XML reader's) go to the log; the writer
  // is told in the interface's language what is wrong with the file.
  const logDetail = (what, err) => {
    try {
      Promise.resolve(deps.invoke("log_line", { text: `${what}: ${errorText(err)}` })).catch(() => {});
    } catch {
      // logging never fails the import
    }
  };

  async function makeCopy(path, bytes) {
    const lead = uiText("Word-filen kunne ikke hentes ind. ", "The Word file could not be imported. ");
    let result;
    let created;
    let wordToMarkdown;
    try {
      ({ wordToMarkdown } = await load.word());
    } catch (err) {
      logDetail("Word-import: modulet kunne ikke indlæses", err);
      deps.showBanner(lead + uiText("Programmets Word-læser kunne ikke indlæses.", "The program's Word reader could not be loaded."));
      return null;
    }
    try {
      result = await wordToMarkdown(bytes, (a, b) => deps.invoke("word_diff", { old: a, new: b }));
    } catch (err) {
      if (isCommandFailure(err)) {
        deps.showBanner(lead + errorText(err));
      } else {
        logDetail("Word-import", err);
        deps.showBanner(lead + fileFault(err));
      }
      return null;
    }
    try {
      created = await deps.invoke("create_import", { source: path, text: result.markdown });
    } catch (err) {
      deps.showBanner(lead + errorText(err));
      return null;
    }
    if (typeof deps.refreshLibrary === "function") {
      try {
        deps.refreshLibrary();
      } catch {
        // the library reads its folders again on its own too
      }
    }
    await deps.openPath(created);
    // The messages belong to the new text; a switch that did not happen shows its own.
    if (!samePath(deps.currentPath(), created)) return created;
    if (result.changes > 0 || result.comments > 0) {
      deps.showBanner(
        uiText(
          "Redaktørens rettelser er markeret i teksten. Klik i en for at godtage eller afvise den.",
          "The editor's changes are marked in the text. Click one to accept or reject it.",
        ),
        [
          { label: uiText("Godtag alle", "Accept all"), run: () => resolveAllSuggestions(deps.view(), true) },
          { label: uiText("Afvis alle", "Reject all"), run: () => resolveAllSuggestions(deps.view(), false) },
          { label: uiText("Ét ad gangen", "One at a time"), run: () => {} },
        ],
        { perText: true, closable: true },
      );
    } else if (result.warnings.length > 0) {
      deps.notify(warningsText(result.warnings.length));
    }
    return created;
  }

  return async function importWord(path) {
    let bytes;
    let inspect;
    let info;
    try {
      bytes = await deps.invoke("read_docx", { path });
      ({ inspect } = await load.tracked());
    } catch (err) {
      deps.showBanner(readFailure(err));
      return;
    }
    try {
      info = await inspect(bytes);
    } catch (err) {
      // The zip reader's own words are neither the user's language nor helpful.
      if (!err?.tooLarge) logDetail("Word-fil", err);
      deps.showBanner(readFailure(fileFault(err)));
      return;
    }
    const offer = offerText(fileNameOf(path), info.changes, info.comments.size);
    let answered = false;
    const id = deps.showBanner(offer.message, [
      {
        label: offer.accept,
        run: () => {
          deps.hideBanner(id);
          if (answered) return null;
          answered = true;
          return makeCopy(path, bytes);
        },
      },
      { label: uiText("Nej tak", "No thanks"), run: () => deps.hideBanner(id) },
    ]);
  };
}
