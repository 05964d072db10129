import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorView } from "@codemirror/view";
import { EditorSelection } from "@codemirror/state";
import { withDom } from "../editor/dom.mjs";
import { createEditorState, setCritic } from "../../editor/setup.js";
import * as critic from "../../history/critic.js";
import { findClaudeBlocks } from "../../editor/claudeBlocks.js";
import { findParked } from "../../editor/parked.js";
import { AiHelpPanel, cleanupStretch, elapsedText, fileName, shownScope, selectionLabel, usageLine } from "../../assistant/aihelp.js";
import { clearResults, savedResults } from "../../assistant/results.js";
import { loadUiLanguage } from "../../shared/i18n.js";

const CLAUDE = { id: "claude", name: "Claude", ready: true, detail: "", web: true };
const READY = { chosen: "claude", providers: [CLAUDE] };
const settle = async (n = 5) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};

function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

class MemoryStorage {
  constructor(items = {}) {
    this.items = { ...items };
  }
  getItem(k) {
    return k in this.items ? this.items[k] : null;
  }
  setItem(k, v) {
    this.items[k] = String(v);
  }
}

/**
 * A panel over a real editor on `doc` and a fake bridge: `answers` maps a
 * command to its answer or a function of the arguments.
 */
async function withPanel(doc, answers, fn, { storage = new MemoryStorage({ "kx-ai-ok-claude": "1" }), path = "/tekster/By.md" } = {}) {
  await withDom(async (window) => {
    setCritic(critic);
    clearResults();
    const view = new EditorView({ state: createEditorState(doc, null, null, null), parent: window.document.getElementById("editor") });
    const calls = [];
    const banners = [];
    const notices = [];
    const events = [];
    const channels = [];
    const state = { path };
    for (const name of ["kx-open-settings", "kx-parked"]) window.addEventListener(name, (e) => events.push([name, e.detail ?? null]));
    const body = window.document.createElement("div");
    body.dataset.tab = "claude";
    window.document.body.append(body);
    let shown = 0;
    const panel = new AiHelpPanel({
      view: () => view,
      path: () => state.path,
      show: () => shown++,
      invoke: async (name, args) => {
        calls.push([name, args]);
        const a = answers[name];
        return typeof a === "function" ? a(args) : a;
      },
      banners: {
        show: (message, actions = []) => banners.push({ message, actions }) ,
        notice: (message) => notices.push(message),
        close() {},
      },
      channel: (onmessage) => {
        const c = { onmessage, closed: false, close() {
          this.closed = true;
        } };
        channels.push(c);
        return c;
      },
      storage,
      window,
      document: window.document,
      setInterval: () => 0,
      clearInterval() {},
    });
    panel.render(body);
    // The tab asks for the status when it opens; the tests count what follows.
    await settle();
    calls.length = 0;
    try {
      await fn({ view, panel, calls, banners, notices, events, channels, state, body, shown: () => shown, window });
    } finally {
      view.destroy();
      clearResults();
    }
  });
}

const commands = (calls) => calls.map(([name]) => name);

test("without a ready provider the feature shows the banner with Settings and sends no text", async () => {
  const cases = [
    [{ chosen: null, providers: [{ ...CLAUDE, ready: false }] }, /AI-hjælpen er ikke sat op/],
    [{ chosen: "claude", providers: [{ ...CLAUDE, ready: false, detail: "Ikke logget ind" }] }, /^Claude: Ikke logget ind$/],
  ];
  for (const [status, message] of cases) {
    await withPanel("Byen er stor.\n", { ai_status: status }, async ({ panel, calls, banners, events, body }) => {
      await panel.factcheck();
      await settle();
      assert.deepEqual(commands(calls), ["ai_status"]);
      assert.match(banners[0].message, message);
      banners[0].actions[0].run();
      assert.deepEqual(events, [["kx-open-settings", "ai"]]);
      assert.equal(panel.waiting, 0);
      // The idle panel offers the set-up when no provider is ready.
      assert.ok(body.querySelector(".cl-setup"));
    });
  }
});

test("a second query asks for a fresh status only when the known provider was not ready", async () => {
  // The first status is the one the tab asked for when it opened.
  const statuses = [{ ...READY, providers: [{ ...CLAUDE, ready: false }] }, READY];
  await withPanel("Tekst.\n", { ai_status: () => statuses.shift() ?? READY, claude_factcheck: [] }, async ({ panel, calls }) => {
    await panel.factcheck();
    await panel.factcheck();
    const refreshes = calls.filter(([n]) => n === "ai_status").map(([, a]) => a.refresh);
    assert.deepEqual(refreshes, [true, false]);
  });
});

test("consent is asked once per provider; Send runs the feature, Cancel drops it", async () => {
  const storage = new MemoryStorage();
  let status = READY;
  await withPanel(
    "Byen er stor.\n",
    { ai_status: () => status, claude_factcheck: [], seal_text: "ab" },
    async ({ panel, calls, body }) => {
      await panel.factcheck();
      assert.ok(panel.consent, "asked");
      assert.match(body.querySelector(".cl-consent").textContent, /sendes til Claude via din egen konto/);
      assert.ok(!commands(calls).includes("claude_factcheck"));
      body.querySelector(".cl-cancel").click();
      await settle();
      assert.equal(panel.consent, null);
      assert.ok(!commands(calls).includes("claude_factcheck"));
      assert.equal(storage.getItem("kx-ai-ok-claude"), null);

      await panel.factcheck();
      body.querySelector(".cl-send").click();
      await settle();
      assert.equal(storage.getItem("kx-ai-ok-claude"), "1");
      assert.equal(commands(calls).filter((n) => n === "claude_factcheck").length, 1);

      await panel.factcheck();
      assert.equal(panel.consent, null, "not asked again");
      await settle();
      assert.equal(commands(calls).filter((n) => n === "claude_factcheck").length, 2);

      status = { chosen: "gemini", providers: [CLAUDE, { id: "gemini", name: "Gemini", ready: true, detail: "", web: true }] };
      await panel.factcheck();
      assert.equal(panel.consent?.name, "Gemini", "another provider asks again");
    },
    { storage },
  );
});

test("storage that throws fails closed: the panel asks, and holds the consent in memory", async () => {
  const throwing = {
    getItem() {
      throw new Error("SecurityError");
    },
    setItem() {
      throw new Error("QuotaExceededError");
    },
  };
  await withPanel(
    "Byen er stor.\n",
    { ai_status: READY, claude_factcheck: [], seal_text: "ab" },
    async ({ panel, calls, body }) => {
      await panel.factcheck();
      assert.ok(panel.consent);
      body.querySelector(".cl-send").click();
      await settle();
      await panel.factcheck();
      assert.equal(panel.consent, null);
      await settle();
      assert.equal(commands(calls).filter((n) => n === "claude_factcheck").length, 2);
    },
    { storage: throwing },
  );
});

test("requests queue one after another; Stop voids the queue and the late answer, and cancels only a running request", async () => {
  const trim = deferred();
  await withPanel("Byen er meget stor. Og den er gammel.\n", { ai_status: READY, claude_cut: () => trim.promise, claude_factcheck: [], claude_cancel: null }, async ({ view, panel, calls, body }) => {
    panel.stop();
    assert.ok(!commands(calls).includes("claude_cancel"), "nothing to cancel while idle");

    const cut = panel.cut(false);
    await settle();
    assert.equal(panel.status.kind, "running");
    assert.match(panel.status.label, /^Skærer lidt i By\.md$/);
    const check = panel.factcheck();
    await settle();
    assert.equal(panel.waiting, 1);
    assert.equal(body.querySelector(".cl-queue").textContent, "Ét kald venter i kø.");

    panel.stop();
    assert.equal(panel.waiting, 0);
    assert.equal(panel.status.kind, "idle");
    assert.ok(commands(calls).includes("claude_cancel"));
    trim.resolve([{ quote: "meget", reason: "fyld" }]);
    await cut;
    await check;
    await settle();
    assert.equal(view.state.doc.toString(), "Byen er meget stor. Og den er gammel.\n", "the late answer changes nothing");
    assert.ok(!commands(calls).includes("claude_factcheck"), "the queued request was dropped");
    assert.equal(panel.status.kind, "idle");
  });
});

test("a queued fact-check runs after the trim it waited for", async () => {
  const trim = deferred();
  await withPanel("Byen er meget stor.\n", { ai_status: READY, claude_cut: () => trim.promise, claude_factcheck: [], seal_text: "ab" }, async ({ view, panel, calls }) => {
    const cut = panel.cut(false);
    await settle();
    const check = panel.factcheck();
    await settle();
    assert.ok(!commands(calls).includes("claude_factcheck"));
    trim.resolve([{ quote: "meget", reason: "fyld" }]);
    await cut;
    await check;
    await settle();
    const order = commands(calls).filter((n) => n.startsWith("claude_"));
    assert.deepEqual(order, ["claude_cut", "claude_factcheck"]);
    assert.match(view.state.doc.toString(), /^Byen er \{--meget--\} stor\./);
    assert.equal(findClaudeBlocks(view.state.doc.toString()).length, 1);
  });
});

test("progress steps redraw the running status; usage sets the warning line; a failure shows as an error", async () => {
  const run = deferred();
  await withPanel("Byen er stor.\n", { ai_status: READY, claude_factcheck: () => run.promise }, async ({ panel, channels, body }) => {
    const check = panel.factcheck();
    await settle();
    assert.equal(body.querySelector(".cl-step").textContent, "Spørger Claude");
    channels[0].onmessage(JSON.stringify({ kind: "step", text: "Tjekker citaterne på 2 sider" }));
    assert.equal(body.querySelector(".cl-step").textContent, "Tjekker citaterne på 2 sider");
    channels[0].onmessage({ kind: "usage", fiveHour: 0.9, sevenDay: 0.8 });
    assert.equal(panel.usage, "Du har brugt 80 procent af ugens Claude-forbrug.");
    run.reject("Claude svarede ikke.");
    await check;
    assert.equal(panel.status.kind, "error");
    assert.equal(body.querySelector(".cl-error").textContent, "Claude svarede ikke.");
    assert.ok(body.querySelector(".cl-usage"));
    assert.ok(channels[0].closed);
  });
});

test("usage lines, elapsed time, file names and scope labels", async () => {
  const usage = [
    [{ fiveHour: 0.9, sevenDay: 0.8 }, "Du har brugt 80 procent af ugens Claude-forbrug."],
    [{ fiveHour: 0.756, sevenDay: 0.1 }, "Du har brugt 76 procent af Claude-forbruget for de seneste fem timer."],
    [{ fiveHour: null, sevenDay: 0.5 }, ""],
    [{ fiveHour: 0.2, sevenDay: null }, ""],
  ];
  for (const [record, line] of usage) assert.equal(usageLine(record), line);
  assert.deepEqual([0, 59_999, 60_000, 125_400].map(elapsedText), ["0 s", "59 s", "1 min 0 s", "2 min 5 s"]);
  assert.deepEqual(["/a/b/Fil.md", "C:\\x\\Y.md", "Z.md"].map(fileName), ["Fil.md", "Y.md", "Z.md"]);
  assert.equal(selectionLabel(" ord  to\n"), "markeringen (2 ord)");
  await loadUiLanguage(async () => "en");
  try {
    assert.equal(shownScope(selectionLabel("word")), "the selection (1 word)");
    assert.equal(shownScope("hele teksten"), "the whole text");
  } finally {
    await loadUiLanguage(async () => "da");
  }
});

test("the whole-text clean-up stretch skips a leading status tag and stops before the blocks at the end", () => {
  const cases = [
    ["Tekst her.\n\n", "Tekst her."],
    ["<!-- kx:status vaerdi=s1 -->\nTekst her.\n", "Tekst her."],
    ["Tekst.\n\n<!-- kx:parkeret id=p1 dato=2026-01-01\nGammelt\n-->\n", "Tekst."],
    ["<!-- kx:status vaerdi=s1 -->\n", ""],
    // A definition between two paragraphs goes along; those at the end do not.
    ["Første afsnit.[^1]\n\n[^1]: Kilden står her.\n\nAndet afsnit.\n\n[^2]: Sidst.\n", "Første afsnit.[^1]\n\n[^1]: Kilden står her.\n\nAndet afsnit."],
    ["Første.\n<!-- kx:claude id=c1 type=research dato=x\n{}\n-->\nAndet.\n", "Første.\n<!-- kx:claude id=c1 type=research dato=x\n{}\n-->\nAndet."],
  ];
  for (const [text, stretch] of cases) {
    const { from, to } = cleanupStretch(text);
    assert.equal(text.slice(from, to), stretch, JSON.stringify(text));
  }
});

test("a clean-up replaces the range and parks the old text; an edited range or one with comments goes to the clippings", async () => {
  const tagged = "<!-- kx:status vaerdi=s1 -->\nbyen er stor\n";
  await withPanel(tagged, { ai_status: READY, claude_clean: "Byen er stor.\n\n[?1] uklart" }, async ({ view, panel, calls, notices, events }) => {
    await panel.clean();
    await settle();
    assert.equal(calls.find(([n]) => n === "claude_clean")[1].text, "byen er stor");
    const doc = view.state.doc.toString();
    assert.ok(doc.startsWith("<!-- kx:status vaerdi=s1 -->\nByen er stor.\n\n[?1] uklart\n"), doc);
    assert.deepEqual(findParked(doc).map((p) => p.text ?? doc.slice(p.from, p.to)).length, 1);
    assert.match(doc, /kx:parkeret[^\n]*\nbyen er stor\n-->/);
    assert.equal(notices.at(-1), "Renskrevet. Den gamle tekst ligger i Fraklip, og 1 uklare steder står i en kommentar nederst. Ctrl+Z fortryder.");
    assert.deepEqual(events, [["kx-parked", null]]);
  });

  const run = deferred();
  await withPanel("byen er stor\n", { ai_status: READY, claude_clean: () => run.promise }, async ({ view, panel, notices }) => {
    const cleaning = panel.clean();
    await settle();
    view.dispatch({ changes: { from: 0, insert: "X" } });
    run.resolve("Byen er stor.");
    await cleaning;
    const doc = view.state.doc.toString();
    assert.ok(doc.startsWith("Xbyen er stor\n"));
    assert.match(doc, /kx:parkeret[^\n]*\nByen er stor\.\n-->/);
    assert.match(notices.at(-1), /^Teksten blev ændret undervejs/);
  });

  const commented = "byen <!-- husk kilden --> er stor\n";
  await withPanel(commented, { ai_status: READY, claude_clean: "Byen er stor." }, async ({ view, panel, notices, events }) => {
    view.dispatch({ selection: EditorSelection.single(0, commented.length - 1) });
    await panel.clean();
    const doc = view.state.doc.toString();
    assert.ok(doc.startsWith(commented), "the comment stays");
    assert.match(doc, /kx:parkeret[^\n]*\nByen er stor\.\n-->/);
    assert.equal(notices.at(-1), "Teksten har kommentarer, som renskriften ikke kan bevare, så den er ikke rørt. Renskriften ligger i Fraklip.");
    assert.deepEqual(events, [["kx-parked", null]]);
  });

  await withPanel("   \n", { ai_status: READY }, async ({ panel, calls, notices }) => {
    await panel.clean();
    assert.ok(!commands(calls).includes("claude_clean"));
    assert.equal(notices.at(-1), "Der er ingen tekst at renskrive.");
  });

  // A definition inside the text goes along and must come back as it was.
  const noted = "byen er stor[^1]\n\n[^1]: Kilden står her.\n\nden er gammel\n";
  for (const [answer, changed] of [
    ["Byen er stor.[^1]\n\n[^1]: Kilden står her.\n\nDen er gammel.", true],
    ["Byen er stor.[^1]\n\n[^1]: Kilden står der.\n\nDen er gammel.", false],
  ]) {
    await withPanel(noted, { ai_status: READY, claude_clean: answer }, async ({ view, panel, calls, notices }) => {
      await panel.clean();
      assert.equal(calls.find(([n]) => n === "claude_clean")[1].text, noted.trimEnd());
      const doc = view.state.doc.toString();
      assert.equal(doc.startsWith(answer), changed, doc);
      if (!changed) assert.equal(notices.at(-1), "Renskriften ændrede tekstens fodnoter, så teksten er ikke rørt. Renskriften ligger i Fraklip.");
    });
  }
});

test("a clean-up of a range the writer typed in or at the end of is not applied, and the caret never moves under the writer", async () => {
  const text = "Første afsnit her.\n\nrenskrevet to\n\nSidste.\n";
  const start = text.indexOf("renskrevet");
  const end = start + "renskrevet to".length;
  const cases = [
    // [what, selection, the writer's edit while waiting, the caret then, applied?]
    ["typing at the end of the range", [start, end], { from: end, insert: ".QQ" }, end + 3, false],
    ["typing at its start", [start, end], { from: start, insert: "QQ " }, start + 3, false],
    ["typing inside it", [start, end], { from: start + 3, insert: "Q" }, start + 4, false],
    ["typing at the end of the whole text's body", null, { from: text.indexOf("Sidste.") + 7, insert: " QQ" }, text.indexOf("Sidste.") + 10, false],
    ["typing in another paragraph", [start, end], { from: 6, insert: "QQ" }, 8, true],
  ];
  for (const [what, selection, edit, caret, applied] of cases) {
    const run = deferred();
    await withPanel(text, { ai_status: READY, claude_clean: () => run.promise }, async ({ view, panel, notices }) => {
      if (selection) view.dispatch({ selection: { anchor: selection[0], head: selection[1] } });
      const cleaning = panel.clean();
      await settle();
      view.dispatch({ changes: edit, selection: { anchor: caret }, userEvent: "input.type" });
      run.resolve(selection ? "RENSKREVET TO." : "RENSKREVET.");
      await cleaning;
      const doc = view.state.doc.toString();
      const typed = doc.slice(0, caret).endsWith(edit.insert);
      if (applied) {
        assert.ok(doc.startsWith("FørsteQQ afsnit her.\n\nRENSKREVET TO.\n\nSidste.\n"), `${what}: applied where the range went: ${JSON.stringify(doc)}`);
        assert.match(notices.at(-1), /^Renskrevet\./, what);
      } else {
        assert.ok(doc.startsWith(text.slice(0, edit.from) + edit.insert), `${what}: the text as the writer left it: ${JSON.stringify(doc)}`);
        assert.ok(!doc.slice(0, doc.indexOf("<!-- kx:parkeret")).includes("RENSKREVET"), `${what}: not applied`);
        assert.match(doc, /kx:parkeret[^\n]*\nRENSKREVET/, `${what}: the clean-up in the clippings`);
        assert.match(notices.at(-1), /^Teksten blev ændret undervejs/, what);
      }
      assert.ok(typed, `${what}: the caret stays after what the writer typed`);
    });
  }
  // A writer who did nothing meanwhile finds the caret at the cleaned text, as before.
  await withPanel(text, { ai_status: READY, claude_clean: "RENSKREVET TO." }, async ({ view, panel }) => {
    view.dispatch({ selection: { anchor: start, head: end } });
    await panel.clean();
    await settle();
    assert.equal(view.state.selection.main.head, start);
  });
});

test("the clean-up notice says where the unclear places are: at the bottom, or after a selection", async () => {
  const text = "byen er stor. den er gammel.\n";
  await withPanel(text, { ai_status: READY, claude_clean: "Byen er stor.\n\n<!-- Uklare steder:\n[?1] Der stod: »x«. Bud: y.\n-->" }, async ({ view, panel, notices }) => {
    view.dispatch({ selection: EditorSelection.single(0, 13) });
    await panel.clean();
    assert.equal(notices.at(-1), "Renskrevet. Den gamle tekst ligger i Fraklip, og 1 uklare steder står i en kommentar lige efter det renskrevne. Ctrl+Z fortryder.");
  });
});

test("the tab asks for the status when it opens: it names the provider, or offers the set-up", async () => {
  const gemini = { id: "gemini", name: "Gemini", ready: true, detail: "", web: true };
  await withPanel("Tekst.\n", { ai_status: { chosen: "gemini", providers: [{ ...CLAUDE, ready: false }, gemini] } }, async ({ body }) => {
    assert.match(body.querySelector(".cl-intro").textContent, /^Gemini læser kun med.*sendes til Gemini via din egen konto\.$/);
  });
  await withPanel("Tekst.\n", { ai_status: { chosen: null, providers: [{ ...CLAUDE, ready: false }] } }, async ({ body, calls }) => {
    assert.ok(body.querySelector(".cl-setup"));
    assert.deepEqual(calls, [], "asked once, before any request");
  });
});

test("an answer for a text the writer left waits and lands when the same path opens again", async () => {
  const run = deferred();
  await withPanel("Byen er stor.\n", { ai_status: READY, claude_factcheck: () => run.promise, seal_text: "ab" }, async ({ view, panel, notices, state }) => {
    const check = panel.factcheck();
    await settle();
    state.path = "/tekster/Andet.md";
    run.resolve([{ quote: "Byen er stor", verdict: "korrekt", explanation: "", sources: [] }]);
    await check;
    await settle();
    assert.equal(findClaudeBlocks(view.state.doc.toString()).length, 0);
    assert.match(notices.at(-1), /^Claude er færdig med By\.md\./);
    // The same name in another letter case is another file.
    panel.docOpened("/tekster/by.md");
    assert.equal(findClaudeBlocks(view.state.doc.toString()).length, 0);
    state.path = "/tekster/By.md";
    panel.docOpened("/tekster/By.md");
    const [block] = findClaudeBlocks(view.state.doc.toString());
    assert.equal(block.data.what, "hele teksten");
    assert.equal(notices.at(-1), "Et svar fra AI-hjælpen fra før er lagt ind i fanen AI-hjælp.");
    assert.equal(panel.pending.size, 0);
  });
});

test("an answer that arrives while the same name in another letter case is open leaves that text alone", async () => {
  const claim = { quote: "Byen er stor", verdict: "korrekt", explanation: "", sources: [] };
  const cases = [
    ["fact-check", "claude_factcheck", [claim], (p) => p.factcheck(), /^Claude er færdig med By\.md\./],
    ["trim", "claude_cut", [{ quote: "stor", reason: "fyld" }], (p) => p.cut(false), null],
    ["clean-up", "claude_clean", "Helt ny tekst.", (p) => p.clean(), /^Teksten blev lukket, før renskriften var færdig\./],
    ["command", "ai_command", { provider: "Claude", findings: [{ excerpt: "stor", comment: "Vagt" }] }, (p) => p.runCommandAi({ name: "nylæser", body: "Læs." }, "Byen er stor.", 0), null],
  ];
  for (const [name, command, answer, start, notice] of cases) {
    const run = deferred();
    const doc = "Byen er stor.\n";
    await withPanel(doc, { ai_status: READY, [command]: () => run.promise, seal_text: "ab" }, async ({ view, panel, notices, state }) => {
      const request = start(panel);
      await settle();
      // Linux: another file, not the one the request was made for.
      state.path = "/tekster/by.md";
      panel.docOpened("/tekster/by.md");
      run.resolve(answer);
      await request;
      await settle();
      assert.equal(view.state.doc.toString(), doc, name);
      assert.equal(savedResults().length, 0, name);
      if (notice) assert.match(notices.at(-1) ?? "", notice, name);
    });
  }
});

test("a user command's findings become a saved result with the provider's note", async () => {
  // The backend answers with both lists; only the command's own kind counts.
  const answer = { provider: "Claude", findings: [{ excerpt: "stor", comment: "Vagt ord" }], questions: [] };
  await withPanel("Byen er stor.\n", { ai_status: READY, ai_command: answer }, async ({ panel, calls, notices }) => {
    await panel.runCommandAi({ name: "nylæser", body: "Læs som en ny læser", source: "builtin" }, "Byen er stor.", 0);
    assert.deepEqual(calls.find(([n]) => n === "ai_command")[1].builtin, true);
    assert.equal(calls.find(([n]) => n === "ai_command")[1].output, "findings");
    const [entry] = savedResults();
    assert.equal(entry.result.title, "/nylæser");
    assert.equal(entry.result.note, "Svar fra Claude.");
    assert.equal(entry.result.findings.length, 1);

    await panel.runCommandAi({ name: "spørg", body: "Spørg.", output: "questions" }, "Byen er stor.", 0);
    assert.equal(calls.at(-1)[1].output, "questions");
    const [asked] = savedResults();
    assert.deepEqual([asked.result.kind, asked.result.note], ["questions", "Svar fra Claude. Ingen spørgsmål."]);

    await panel.runCommandAi({ name: "tom" }, "  ", 0);
    assert.equal(notices.at(-1), "Der er ingen tekst at sende.");
  });
});
