// The AI help tab of the right panel: the window's AiHelpPanel drawn as the
// tab "claude".

import { uiText } from "../shared/i18n.js";
import { icon } from "../shared/icons.js";
import { AiHelpPanel } from "./aihelp.js";
import { findClaudeBlocks } from "../editor/claudeBlocks.js";

export const TAB_ID = "claude";

/** `ctx`: as AiHelpPanel's (view, path, show, invoke, banners, channel, storage, window, document). */
export function createAssistantTab(ctx) {
  const panel = new AiHelpPanel(ctx);
  return {
    panel,
    docOpened: (path) => panel.docOpened(path),
    tab() {
      return {
        id: TAB_ID,
        label: uiText("AI-hjælp", "AI help"),
        group: "hjaelp",
        icon: icon("aiHelp", ctx.document ?? document),
        hint: uiText("Faktatjek, research og forslag til teksten", "Fact-checks, research and suggestions for the text"),
        count: () => findClaudeBlocks(ctx.view()?.state.doc.toString() ?? "").length,
        render: (body) => panel.render(body),
      };
    },
  };
}
