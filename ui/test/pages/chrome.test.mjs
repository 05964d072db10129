// The pieces beside the editor: the count display with its goal dialog, the
// outline view and the shortcut help.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Text } from "@codemirror/state";
import { createEditorState } from "../../editor/setup.js";
import { CountDisplay, changeBetween, readAmount, readDate, readTime, showDate, showTime } from "../../pages/countDisplay.js";
import { OutlineView, currentHeading, dropSide } from "../../pages/outlineView.js";
import { shortcutSections, splitKeys, toggleShortcutHelp } from "../../pages/shortcuts.js";
import { watchScrollbars } from "../../pages/scrollbars.js";
import { loadUiLanguage } from "../../shared/i18n.js";
import { bannerEntries, resetBanner } from "../../shared/banner.js";
import { withDom } from "../editor/dom.mjs";

async function withView(text, cursor, fn) {
  await withDom(async (window) => {
    const { EditorView } = await import("@codemirror/view");
    const count = window.document.createElement("div");
    count.id = "count";
    window.document.body.append(count);
    const view = new EditorView({ state: createEditorState(text, null, cursor, null), parent: window.document.getElementById("editor") });
    try {
      await fn(view, window, count);
    } finally {
      view.destroy();
    }
  });
}

function manualTimers() {
  const queue = [];
  return {
    setTimeout: (fn) => queue.push(fn),
    clearTimeout: () => {},
    run: () => queue.splice(0).forEach((fn) => fn()),
    get pending() {
      return queue.length;
    },
  };
}

const GOAL = "<!-- kx:maal type=mindst antal=10 enhed=ord frist=2026-03-12 -->\n";

test("the count shows words, a selection's words, and a goal's progress without a selection", async () => {
  await withView(`Et to tre fire\n\n${GOAL}`, 0, async (view, window, el) => {
    const timers = manualTimers();
    const display = new CountDisplay(el, view, { ...timers, now: () => new Date(2026, 2, 10), readability: () => ({ lix: 31.6, label: "let" }) });
    display.update();
    assert.ok(el.classList.contains("has-goal"));
    assert.equal(el.querySelector(".count-short").textContent, "4 af mindst 10 ord");
    assert.equal(el.querySelector(".count-short").dataset.state, "under");
    assert.equal(el.querySelector(".count-bar > span").style.width, "40%");
    assert.equal(el.querySelector(".count-long").textContent, "2 dage til deadline · 14 anslag · 0,0 normalsider · under 1 min. at læse · LIX 32 (let) · Ret mål");

    view.dispatch({ selection: { anchor: 0, head: 5 } });
    display.update();
    assert.ok(!el.classList.contains("has-goal"));
    assert.equal(el.querySelector(".count-short").textContent, "2 ord markeret");
    assert.equal(el.querySelector(".count-bar"), null);
    assert.equal(el.querySelector(".count-long button"), null, "no goal button while something is selected");
  });
});

test("hidden and without a goal, the count waits for the pointer; shown, it updates 250 ms after typing", async () => {
  await withView("Et to", 5, async (view, window, el) => {
    const timers = manualTimers();
    const display = new CountDisplay(el, view, timers);
    display.update();
    assert.equal(el.querySelector(".count-short").textContent, "2 ord");
    view.dispatch({ changes: { from: 5, insert: " tre" } });
    display.schedule();
    assert.equal(timers.pending, 0, "nothing is counted while hidden");
    el.dispatchEvent(new window.MouseEvent("mouseenter"));
    assert.equal(el.querySelector(".count-short").textContent, "3 ord");
    display.setAlways(true);
    el.dispatchEvent(new window.MouseEvent("mouseleave"));
    view.dispatch({ changes: { from: 0, insert: "Nul " } });
    display.schedule();
    assert.equal(timers.pending, 1);
    timers.run();
    assert.equal(el.querySelector(".count-short").textContent, "4 ord");
  });
});

test("a long text is counted away from the page, one count at a time, showing the last figures meanwhile", async () => {
  const { COUNT_AWAY_FROM } = await import("../../pages/countDisplay.js");
  const words = Math.ceil(COUNT_AWAY_FROM / 4);
  await withView("ord ".repeat(words), 0, async (view, window, el) => {
    const asked = [];
    const counter = (text) => new Promise((resolve) => asked.push({ text, resolve }));
    const answer = (i, n) => asked[i].resolve({ words: n, chars: n, pages: 0, minutes: 0 });
    const settle = () => new Promise((r) => setTimeout(r, 0));
    const display = new CountDisplay(el, view, { ...manualTimers(), counter });
    display.setAlways(true);
    assert.equal(asked.length, 1);
    assert.equal(el.querySelector(".count-short"), null, "nothing is shown before the first answer");
    answer(0, words);
    await settle();
    assert.equal(el.querySelector(".count-short").textContent, `${new Intl.NumberFormat("da-DK").format(words)} ord`);

    // Typing on: the old figure stays while the new version is counted, and
    // a second update while the worker is busy asks for nothing more.
    view.dispatch({ changes: { from: 0, insert: "nyt " } });
    display.update();
    display.update();
    assert.equal(asked.length, 2);
    assert.ok(asked[1].text.startsWith("nyt "));
    assert.equal(el.querySelector(".count-short").textContent, `${new Intl.NumberFormat("da-DK").format(words)} ord`);
    // The text moves on again before the answer: the answer is shown, and the
    // newest version is asked for at once.
    view.dispatch({ changes: { from: 0, insert: "mere " } });
    answer(1, words + 1);
    await settle();
    assert.equal(el.querySelector(".count-short").textContent, `${new Intl.NumberFormat("da-DK").format(words + 1)} ord`);
    assert.equal(asked.length, 3);
    assert.ok(asked[2].text.startsWith("mere nyt "));

    // A long selection goes the same way.
    answer(2, words + 2);
    await settle();
    view.dispatch({ selection: { anchor: 0, head: view.state.doc.length } });
    display.update();
    assert.equal(asked.length, 4);
    answer(3, 7);
    await settle();
    assert.equal(el.querySelector(".count-short").textContent, "7 ord markeret");
  });
});

test("the change between two versions of a long text is the edit itself, wherever it falls", () => {
  const lines = Array.from({ length: 30000 }, (_, i) => (i % 3 === 2 ? "" : `Linje ${i % 7} med de samme ord.`));
  const a = Text.of(lines);
  const edits = [
    { from: a.length, to: a.length, insert: "x" },
    { from: 0, to: 0, insert: "x" },
    { from: 0, to: 5, insert: "" },
    { from: a.length - 4, to: a.length, insert: "ord.\n\nNy" },
    { from: 400000, to: 400000, insert: "\n" },
    { from: 250000, to: 250030, insert: "andre ord" },
  ];
  for (const edit of edits) {
    const b = a.replace(edit.from, edit.to, Text.of(edit.insert.split("\n")));
    const change = changeBetween(a, b);
    const applied = a.sliceString(0, change.from) + change.insert + a.sliceString(change.to);
    assert.equal(applied, b.toString(), JSON.stringify(edit));
    assert.ok(change.to - change.from <= edit.to - edit.from && change.insert.length <= edit.insert.length, JSON.stringify({ edit, change }));
  }
});

test("typing in a long text has each version counted at once, and the corner drawn when typing pauses", async () => {
  const { COUNT_AWAY_FROM } = await import("../../pages/countDisplay.js");
  const words = Math.ceil(COUNT_AWAY_FROM / 4);
  await withView("ord ".repeat(words), 0, async (view, window, el) => {
    const asked = [];
    const counter = (text) => new Promise((resolve) => asked.push({ text, resolve }));
    const answer = (i, n) => asked[i].resolve({ words: n, chars: n, pages: 0, minutes: 0 });
    const settle = () => new Promise((r) => setTimeout(r, 0));
    const shown = () => el.querySelector(".count-short").textContent;
    const figure = (n) => `${new Intl.NumberFormat("da-DK").format(n)} ord`;
    const timers = manualTimers();
    const display = new CountDisplay(el, view, { ...timers, counter });
    display.setAlways(true);
    answer(0, words);
    await settle();

    view.dispatch({ changes: { from: 0, insert: "nyt " } });
    display.schedule();
    assert.equal(asked.length, 2, "a key's version is asked for at once");
    view.dispatch({ changes: { from: 0, insert: "og " } });
    display.schedule();
    assert.equal(asked.length, 2, "one count at a time");
    answer(1, words + 1);
    await settle();
    assert.equal(shown(), figure(words), "nothing is drawn before typing pauses");
    assert.equal(asked.length, 3, "the newest version is asked for when the answer comes");
    assert.ok(asked[2].text.startsWith("og nyt "));
    answer(2, words + 2);
    await settle();
    assert.equal(shown(), figure(words));

    timers.run();
    assert.equal(shown(), figure(words + 2), "the pause draws the figure already counted");
    assert.equal(asked.length, 3);
    // A selection changes no version: nothing more is counted.
    view.dispatch({ selection: { anchor: 4 } });
    display.schedule();
    assert.equal(asked.length, 3);

    // A goal tag written: the goal is read, and the version counted, when typing pauses.
    view.dispatch({ changes: { from: view.state.doc.length, insert: `\n\n${GOAL}` } });
    display.schedule();
    assert.equal(asked.length, 3);
    timers.run();
    assert.equal(asked.length, 4);
    answer(3, 12);
    await settle();
    assert.equal(shown(), "12 af mindst 10 ord");
  });
});

test("a long text's goal follows edits away from it and is read again when an edit touches a goal tag", async () => {
  const { COUNT_AWAY_FROM } = await import("../../pages/countDisplay.js");
  const { parseGoal } = await import("../../editor/goal.js");
  const para = "Et afsnit med nogle ord i.\n\n";
  const body = para.repeat(Math.ceil(COUNT_AWAY_FROM / para.length));
  await withView(`${body}${GOAL}${body}Slut.\n`, 0, async (view, window, el) => {
    const counter = () => new Promise(() => {});
    const display = new CountDisplay(el, view, { ...manualTimers(), counter });
    const goalTag = () => view.state.doc.toString().indexOf("<!-- kx:maal");
    const edits = [
      ["typing before it", () => ({ from: 10, insert: "nye ord " })],
      ["a paragraph taken away before it", () => ({ from: 0, to: para.length })],
      ["typing after it", () => ({ from: view.state.doc.length, insert: " Mere." })],
      ["its amount changed", () => ({ from: goalTag() + GOAL.indexOf("10"), to: goalTag() + GOAL.indexOf("10") + 2, insert: "25" })],
      ["a line joined to it", () => ({ from: goalTag() - 2, to: goalTag() })],
      ["a later goal written", () => ({ from: view.state.doc.length, insert: "\n<!-- kx:maal type=hoejst antal=3 enhed=ord -->\n" })],
      ["typing between the two", () => ({ from: goalTag() + GOAL.length, insert: "x" })],
      ["the last goal removed", () => ({ from: view.state.doc.toString().lastIndexOf("<!-- kx:maal"), to: view.state.doc.length })],
    ];
    assert.deepEqual(display.whole().goal, parseGoal(view.state.doc.toString()));
    for (const [name, edit] of edits) {
      view.dispatch({ changes: edit() });
      assert.deepEqual(display.whole().goal, parseGoal(view.state.doc.toString()), name);
    }
    assert.equal(display.whole().goal.n, 25);
  });
});

test("the goal dialog saves a goal as one goal edit and removes it again", async () => {
  await withView("Tekst", 0, async (view, window, el) => {
    const events = [];
    const origDispatch = view.dispatch.bind(view);
    view.dispatch = (spec) => {
      events.push(spec.userEvent);
      origDispatch(spec);
    };
    const display = new CountDisplay(el, view, manualTimers());
    display.update();
    el.querySelector(".count-long button").click();
    const form = window.document.querySelector("form.goal-pop");
    assert.equal(form.getAttribute("aria-label"), "Mål for teksten");
    const amount = form.querySelector(".goal-amount");
    assert.equal(window.document.activeElement, amount);
    assert.equal(amount.value, "7.400", "the starting amount in Danish");
    const submit = () => form.dispatchEvent(new window.Event("submit", { cancelable: true }));
    const error = () => (form.querySelector(".goal-error").hidden ? null : form.querySelector(".goal-error").textContent);
    amount.value = "0";
    submit();
    assert.ok(window.document.querySelector("form.goal-pop"), "a zero amount saves nothing");
    assert.match(error(), /^Antallet kan ikke læses/);
    assert.equal(amount.getAttribute("aria-invalid"), "true");
    form.querySelector("input[value=cirka]").checked = true;
    form.querySelector("select").value = "sider";
    const date = form.querySelector(".goal-date");
    const time = form.querySelector(".goal-time");
    assert.equal(date.placeholder, "dd.mm.åååå");
    amount.value = "2,5";
    // Half-filled or impossible deadlines are refused with a word; the field says which.
    for (const [typedDate, typedTime, message, field] of [
      ["1.5", "", /^Datoen kan ikke læses\. Skriv den som dd\.mm\.åååå\.$/, date],
      ["30.02.2026", "", /^Datoen kan ikke læses/, date],
      ["1.5.2026", "9.3", /^Klokkeslættet kan ikke læses/, time],
      ["1.5.2026", "24.00", /^Klokkeslættet kan ikke læses/, time],
      ["", "14.30", /^Skriv også datoen til klokkeslættet, som dd\.mm\.åååå\.$/, date],
    ]) {
      date.value = typedDate;
      time.value = typedTime;
      submit();
      assert.match(error() ?? "", message, `${typedDate} ${typedTime}`);
      assert.equal(field.getAttribute("aria-invalid"), "true");
      assert.equal(window.document.activeElement, field);
      assert.ok(window.document.querySelector("form.goal-pop"));
    }
    date.value = "1.5.2026";
    time.value = "9.30";
    submit();
    assert.equal(window.document.querySelector("form.goal-pop"), null);
    assert.equal(window.document.activeElement, view.contentDOM, "the corner's button is gone, so the text gets the focus");
    assert.equal(view.state.doc.toString(), "Tekst\n\n<!-- kx:maal type=cirka antal=2.5 enhed=sider frist=2026-05-01T09:30 -->\n");
    assert.deepEqual(events, ["input.goal"]);
    assert.ok(el.classList.contains("has-goal"));

    // Opened again, the dialog shows the stored goal in Danish.
    el.querySelector(".count-long button").click();
    const again = window.document.querySelector("form.goal-pop");
    assert.deepEqual([".goal-amount", ".goal-date", ".goal-time"].map((c) => again.querySelector(c).value), ["2,5", "01.05.2026", "09.30"]);
    window.document.querySelector(".goal-remove").click();
    assert.equal(view.state.doc.toString(), "Tekst\n\n");
  });
});

test("amounts, dates and times are read as the interface language writes them", async () => {
  const cases = {
    // The thousands separator only groups; the decimal mark is the language's own, whatever digits follow.
    da: [["7,5", 7.5], ["1.000", 1000], ["12.500,25", 12500.25], ["1 000", 1000], ["7.5", null], ["1.0000", null], ["1.00", null], ["12", 12], [",5", 0.5], ["0,0000001", 1e-7], ["", null], ["0", null], ["-1", null], ["x", null], ["1e308", null], ["1,2,3", null], ["9".repeat(400), null]],
    en: [["7.5", 7.5], ["1,000", 1000], ["12,500.25", 12500.25], ["7,5", null], ["1.000", 1], ["1.0000", 1], ["1,0000", null], [".5", 0.5], ["", null]],
  };
  const dates = [["1.5.2026", "2026-05-01"], ["01-05-26", "2026-05-01"], ["1/5 2026", "2026-05-01"], ["2026-05-01", "2026-05-01"], ["29.2.2028", "2028-02-29"], ["29.2.2027", null], ["1.13.2026", null], ["1.5", null], ["maj", null]];
  const times = [["9.30", "09:30"], ["09:30", "09:30"], ["14", "14:00"], ["23.59", "23:59"], ["24", null], ["9.3", null], ["9:60", null], ["kl. 9", null]];
  try {
    for (const lang of ["da", "en"]) {
      await loadUiLanguage(async () => lang);
      for (const [raw, want] of cases[lang]) assert.equal(readAmount(raw), want, `${lang} ${raw}`);
      for (const [raw, want] of dates) assert.equal(readDate(raw), want, `${lang} ${raw}`);
      for (const [raw, want] of times) assert.equal(readTime(raw), want, `${lang} ${raw}`);
    }
    assert.deepEqual([showDate("2026-05-01"), showTime("09:30")], ["01/05/2026", "09:30"]);
  } finally {
    await loadUiLanguage(async () => "da");
  }
  assert.deepEqual([showDate("2026-05-01"), showTime("09:30")], ["01.05.2026", "09.30"]);
});

test("a goal set while a version is shown is refused with a message, also from a dialog opened before", async () => {
  await withView("Tekst", 0, async (view, window, el) => {
    const { EditorState, StateEffect } = await import("@codemirror/state");
    const display = new CountDisplay(el, view, manualTimers());
    display.update();
    el.querySelector(".count-long button").click();
    const form = window.document.querySelector("form.goal-pop");
    assert.ok(form, "the dialog is open");
    // The versions tab shows a version in the same view, read-only.
    const now = view.state;
    view.setState(now.update({ effects: StateEffect.appendConfig.of(EditorState.readOnly.of(true)) }).state);
    form.querySelector("input.goal-amount").value = "5";
    form.dispatchEvent(new window.Event("submit", { cancelable: true }));
    assert.equal(window.document.querySelector("form.goal-pop"), null);
    assert.equal(view.state.doc.toString(), "Tekst", "nothing set on the shown version");
    assert.match(bannerEntries().map((e) => e.message).join("|"), /ældre udgave af teksten/);
    // While the version is shown the dialog does not open at all.
    display.update();
    el.querySelector(".count-long button")?.click();
    assert.equal(window.document.querySelector("form.goal-pop"), null);
    view.setState(now);
    assert.equal(view.state.doc.toString(), "Tekst", "the text now is as it was");
    resetBanner();
  });
});

test("the outline lists the body's headings, marks the current one and moves sections by drop", async () => {
  const text = "# Et\n\n## A\na\n\n## B\u202e\nb\n";
  await withView(text, text.indexOf("b\n"), async (view, window) => {
    const outline = new OutlineView(view, { visible: () => true });
    window.document.body.append(outline.el);
    outline.show();
    const rows = () => [...outline.el.querySelectorAll(".outline-row")];
    assert.deepEqual(
      rows().map((r) => [r.textContent, r.className]),
      // A heading's direction marks show as U+FFFD.
      [["Et", "outline-row outline-1"], ["A", "outline-row outline-2"], ["B\ufffd", "outline-row outline-2 active"]],
    );
    assert.equal(rows()[1].style.paddingLeft, "30px");
    // Dropping # Et onto its own ## A changes nothing.
    assert.equal(outline.drop(0, text.indexOf("## A"), "after"), false);
    assert.equal(view.state.doc.toString(), text);
    assert.equal(outline.drop(text.indexOf("## B"), text.indexOf("## A"), "before"), true);
    assert.equal(view.state.doc.toString(), "# Et\n\n## B\u202e\nb\n\n## A\na\n");
    assert.deepEqual(rows().map((r) => r.textContent), ["Et", "B\ufffd", "A"]);
    assert.equal(view.state.selection.main.head, text.indexOf("## A"));
  });
  // A heading kept in the clippings is none of the text's.
  await withView("Tekst\n\n<!-- kx:parkeret id=p1 dato=2026-01-01\n# Parkeret\n-->\n", 0, async (view) => {
    const outline = new OutlineView(view, { visible: () => true });
    outline.show();
    assert.match(outline.el.textContent, /^Teksten har ingen overskrifter endnu/);
  });
  // One written after the goal tag is the text's, as the clean-up and trim see it.
  await withView("Tekst\n\n<!-- kx:maal type=mindst antal=5 enhed=ord -->\n# Efter\n", 0, async (view) => {
    const outline = new OutlineView(view, { visible: () => true });
    outline.show();
    assert.deepEqual([...outline.el.querySelectorAll(".outline-row")].map((r) => r.textContent), ["Efter"]);
  });
});

test("with the caret out of view, the highlight follows one third down the view", async () => {
  const text = "# Et\nx\n# To\ny\n# Tre\nz\n";
  await withView(text, 0, async (view) => {
    const outline = new OutlineView(view, { visible: () => true });
    view.scrollDOM.getBoundingClientRect = () => ({ top: 0, bottom: 300, left: 0, width: 400, height: 300 });
    view.coordsAtPos = () => ({ top: -500, bottom: -480 });
    const asked = [];
    view.posAtCoords = (coords) => {
      asked.push(coords);
      return text.indexOf("y");
    };
    outline.show();
    assert.deepEqual(asked, [{ x: 200, y: 100 }]);
    assert.equal(outline.el.querySelector(".active").textContent, "To");
  });
  assert.equal(currentHeading([{ from: 5 }], 2), null);
  assert.equal(dropSide({ top: 10, height: 20 }, 19), "before");
  assert.equal(dropSide({ top: 10, height: 20 }, 20), "after");
});

test("shortcut help: keys split at their words, no F7 rows in English, Escape closes and gives the focus back", async () => {
  assert.deepEqual(splitKeys("Ctrl+1 til 3"), [{ key: "Ctrl+1" }, { sep: "til" }, { key: "3" }]);
  assert.deepEqual(splitKeys("Alt+↑ / Alt+↓"), [{ key: "Alt+↑" }, { sep: "/" }, { key: "Alt+↓" }]);
  assert.deepEqual(splitKeys("Ctrl+,"), [{ key: "Ctrl+," }]);
  const keysOf = (lang) => shortcutSections(lang).find((s) => s.title === (lang === "en" ? "View" : "Vis")).rows.map((r) => r.keys);
  assert.deepEqual(keysOf("da").slice(3, 8), ["Ctrl+T", "F7", "Shift+F7", "Alt+F7", "F11"]);
  assert.deepEqual(keysOf("en").slice(3, 5), ["Ctrl+T", "F11"]);
  assert.equal(shortcutSections("en")[0].rows.find((r) => r.keys.startsWith("Ctrl+1")).keys, "Ctrl+1 to 3");

  await withDom(async (window) => {
    const doc = window.document;
    const button = doc.createElement("button");
    doc.body.append(button);
    button.focus();
    await loadUiLanguage(async () => "en");
    try {
      toggleShortcutHelp(doc);
      const sheet = doc.querySelector(".keys-sheet");
      assert.equal(sheet.getAttribute("aria-label"), "Shortcuts");
      assert.deepEqual([...sheet.querySelectorAll("h3")].map((h) => h.textContent), ["Write", "Find", "View", "Files"]);
      assert.ok(![...sheet.querySelectorAll("kbd")].some((k) => k.textContent === "F7"));
      doc.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      assert.equal(doc.querySelector(".keys"), null);
      assert.equal(doc.activeElement, button);
      toggleShortcutHelp(doc);
      toggleShortcutHelp(doc);
      assert.equal(doc.querySelector(".keys"), null, "F1 again closes it");
    } finally {
      await loadUiLanguage(async () => "da");
    }
  });
});

test("scroll bars: shown while scrolling and 900 ms after, and near the editor's right edge", async () => {
  await withDom(async (window) => {
    const doc = window.document;
    const editor = doc.getElementById("editor");
    const panel = doc.createElement("div");
    doc.body.append(panel);
    editor.getBoundingClientRect = () => ({ top: 0, bottom: 500, left: 0, right: 800 });
    const waits = [];
    // Like WebKit's window timers, these refuse to be called as methods of another object.
    const timers = {
      setTimeout(fn, ms) {
        assert.equal(this, undefined, "setTimeout called as a method");
        return waits.push({ fn, ms });
      },
      clearTimeout() {
        assert.equal(this, undefined, "clearTimeout called as a method");
      },
    };
    watchScrollbars(doc, editor, timers);
    panel.dispatchEvent(new window.Event("scroll"));
    panel.dispatchEvent(new window.Event("scroll"));
    assert.ok(panel.classList.contains("is-scrolling"));
    assert.equal(waits.at(-1).ms, 900);
    waits.at(-1).fn();
    assert.ok(!panel.classList.contains("is-scrolling"));
    const move = (x) => doc.dispatchEvent(new window.MouseEvent("mousemove", { clientX: x, clientY: 100 }));
    move(740);
    assert.ok(editor.classList.contains("scroll-near"));
    move(700);
    assert.ok(!editor.classList.contains("scroll-near"));
  });
});

test("texts from files and settings go into the corner and the status marks as text, never as markup", async () => {
  const { statusDot } = await import("../../shared/settingspanel.js");
  await withView("Et to", 0, async (view, window, el) => {
    const display = new CountDisplay(el, view, { ...manualTimers(), readability: () => ({ lix: 20, label: "<img src=x>" }) });
    display.update();
    assert.equal(el.querySelector("img"), null);
    assert.match(el.querySelector(".count-long").textContent, /LIX 20 \(<img src=x>\)/);
    const dot = statusDot("<b>ukendt</b>", null, window.document);
    assert.equal(dot.children.length, 0);
    assert.equal(dot.title, "<b>ukendt</b>. Klik for at skifte");
  });
});

test("the count worker is sent the change between two versions of the text, found through the parts they share", async () => {
  const { changeBetween } = await import("../../pages/countDisplay.js");
  const { Text } = await import("@codemirror/state");
  const lines = Array.from({ length: 5000 }, (_, i) => `Linje ${i} med lidt tekst.`);
  const a = Text.of(lines);
  const cases = [
    [{ from: 40_000, insert: "ny " }],
    [{ from: 0, insert: "Først\n\n" }],
    [{ from: a.length, insert: "\nSidst" }],
    [{ from: 1000, to: 90_000 }],
    [{ from: 50, to: 60, insert: "ø" }, { from: 100_000, insert: "x\ny" }],
    [{ from: 0, to: a.length, insert: "alt nyt" }],
    [{ from: 500, to: 501, insert: a.sliceString(500, 501) }],
  ];
  for (const spec of cases) {
    const b = a.replace(spec[0].from, spec[0].to ?? spec[0].from, Text.of((spec[0].insert ?? "").split("\n")));
    const c = spec[1] ? b.replace(spec[1].from, spec[1].to ?? spec[1].from, Text.of((spec[1].insert ?? "").split("\n"))) : b;
    const { from, to, insert } = changeBetween(a, c);
    const s = a.toString();
    assert.equal(s.slice(0, from) + insert + s.slice(to), c.toString(), JSON.stringify(spec));
    // A small edit is sent as a few lines around it at most, never the text.
    if (spec.length === 1 && (spec[0].to ?? spec[0].from) - spec[0].from < 100) assert.ok(insert.length < 4000, `${insert.length} ${JSON.stringify(spec)}`);
  }
  assert.deepEqual(changeBetween(a, a), { from: a.length, to: a.length, insert: "" });
});
