// The help tab of the right panel, for now: the saved command results and
// the answer blocks of the open text.

import { uiText } from "../shared/i18n.js";
import { createBlockPanel } from "./blocks.js";
import { clearResults, hasResults, onResultsChange, renderResults } from "./results.js";
import { findClaudeBlocks } from "../editor/claudeBlocks.js";

export const TAB_ID = "claude";

/**
 * `ctx`: the block panel's context (view, path, invoke, banners, aiName,
 * document) plus show() → shows this tab and opens the panel, and
 * redraw() → draws this tab again where it shows.
 */
export function createAssistantTab(ctx) {
  const panel = createBlockPanel(ctx);
  let lastPath = null;

  onResultsChange((added) => {
    if (added) ctx.show();
    else ctx.redraw();
  });

  return {
    panel,
    /** A text was shown in the window: another text empties the saved results. */
    docOpened(path) {
      const key = String(path ?? "").toLowerCase();
      if (lastPath !== null && key !== lastPath) clearResults();
      lastPath = key;
    },
    tab() {
      return {
        id: TAB_ID,
        label: uiText("AI-hjælp", "AI help"),
        group: "hjaelp",
        hint: uiText("Fund, faktatjek og research til teksten", "Findings, fact-checks and research for the text"),
        count: () => findClaudeBlocks(ctx.view()?.state.doc.toString() ?? "").length,
        render: (body) => {
          const parts = [...renderResults(), ...panel.saved()];
          if (parts.length === 0 && !hasResults()) {
            const empty = ctx.document.createElement("p");
            empty.className = "rp-empty";
            empty.textContent = uiText("Her kommer fund fra kommandoer og svar fra faktatjek og research.", "Findings of commands and answers of fact-checks and research show here.");
            parts.push(empty);
          }
          body.append(...parts);
        },
      };
    },
  };
}
