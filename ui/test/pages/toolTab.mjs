// A tab of the right panel under test: a real editor view on `doc` and the
// tool rail with a "fraklip" tab first, in a DOM without layout.
import { EditorView } from "@codemirror/view";
import { withDom } from "../editor/dom.mjs";
import { createEditorState, setCritic } from "../../editor/setup.js";
import * as critic from "../../history/critic.js";
import { createToolPanel } from "../../pages/tools.js";

/** Runs `fn({window, view, root, tools, body, tab})` with the tab made by `makeTab(view, window)` added. */
export async function withToolTab(doc, makeTab, fn) {
  await withDom(
    async (window) => {
      setCritic(critic);
      const view = new EditorView({ state: createEditorState(doc, null, null, null), parent: window.document.getElementById("editor") });
      const root = window.document.createElement("aside");
      window.document.body.append(root);
      const tools = createToolPanel(root, { timers: { setTimeout: () => 0, clearTimeout() {}, idle: () => {} } });
      const tab = makeTab(view, window);
      tools.addTab({ id: "fraklip", label: "Fraklip", group: "tekst", render() {} });
      tools.addTab(tab);
      try {
        await fn({ window, view, root, tools, tab, body: root.querySelector(".rp-body") });
      } finally {
        view.destroy();
      }
    },
    {
      prepare(window) {
        window.Range.prototype.getClientRects = () => [];
        window.Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0 });
      },
    },
  );
}
