// The goal tag: reading the one that counts, writing it back as one change,
// its progress, and the deadline texts on local calendar dates.
process.env.TZ = "Europe/Copenhagen";

import { test } from "node:test";
import assert from "node:assert/strict";
import { deadlineCornerText, findGoalBlock, formatGoal, goalLine, goalProgress, parseGoal, setGoal } from "../../editor/goal.js";
import { daysUntil, deadlinePassed, timeOfDay } from "../../shared/deadline.js";
import { deadlineText } from "../../shared/settingspanel.js";
import { loadUiLanguage } from "../../shared/i18n.js";

const tag = (attrs) => `<!-- kx:maal ${attrs} -->\n`;

test("the last valid goal tag counts, with its line break", () => {
  const text = "Tekst\n" + tag("type=mindst antal=10 enhed=ord") + tag("type=hoejst antal=1000 enhed=anslag frist=2025-3-1") + tag("type=hoejst antal=0 enhed=ord");
  const goal = parseGoal(text);
  assert.deepEqual(
    { kind: goal.kind, n: goal.n, unit: goal.unit, deadline: goal.deadline },
    { kind: "hoejst", n: 1000, unit: "anslag", deadline: null },
    "the second tag wins; 'frist=2025-3-1' is no deadline; antal=0 does not count",
  );
  assert.equal(text.slice(goal.from, goal.to), tag("type=hoejst antal=1000 enhed=anslag frist=2025-3-1"));
  assert.deepEqual(findGoalBlock(text), { from: goal.from, to: goal.to });
  for (const bad of ["", tag("type=meget antal=5 enhed=ord"), tag("type=cirka antal=x enhed=ord"), tag("type=cirka antal=5 enhed=linjer")]) {
    assert.equal(parseGoal(bad), null, bad);
    assert.equal(findGoalBlock(bad), null, bad);
  }
  assert.equal(parseGoal(tag("type=cirka antal=2.5 enhed=sider frist=2026-05-01T09:30")).deadline, "2026-05-01T09:30");
  assert.equal(parseGoal(tag("type=cirka antal=2.5 enhed=sider frist=2026-05-01T9:30")).deadline, null);
});

test("a goal tag in code is text: only a tag outside code counts, for the goal, the hidden blocks and the body's end", async () => {
  const { hiddenBlocks } = await import("../../editor/parkRange.js");
  const { bodyEnd } = await import("../../editor/dim.js");
  const real = tag("type=mindst antal=10 enhed=ord");
  const inner = tag("type=hoejst antal=500 enhed=ord");
  const cases = [
    ["in a fenced block", `Tekst\n\n\`\`\`\n${inner}\`\`\`\n`, null],
    ["in a tilde fence", `Tekst\n\n~~~md\n${inner}~~~\n`, null],
    ["in inline code", `Tekst \`${inner.trim()}\` mere\n`, null],
    ["in an indented code block", `Tekst\n\n    ${inner}`, null],
    ["in code, before the real tag", `Tekst\n\n\`\`\`\n${inner}\`\`\`\n\n${real}`, 10],
    ["the real tag, then one in code", `Tekst\n\n${real}\n\`\`\`\n${inner}\`\`\`\n`, 10],
  ];
  for (const [name, text, n] of cases) {
    assert.equal(parseGoal(text)?.n ?? null, n, name);
    const goal = findGoalBlock(text);
    assert.equal(goal && text.slice(goal.from, goal.to), n === null ? null : real, name);
    assert.ok(!hiddenBlocks(text).some((b) => text.slice(b.from, b.to).includes("antal=500")), `${name}: the one in code stays in sight`);
    if (n === null) assert.equal(bodyEnd(text), text.length, `${name}: the body runs to the end`);
  }
  // Setting a goal beside one in code adds the real tag; the code keeps its line.
  const coded = `Tekst\n\n\`\`\`\n${inner}\`\`\`\n`;
  assert.deepEqual(setGoal(coded, { kind: "mindst", n: 10, unit: "ord", deadline: null }), { from: coded.length, to: coded.length, insert: "\n" + real });
});

test("setting a goal appends after nothing, one or two line feeds, and replaces or removes an existing one", () => {
  const goal = { kind: "hoejst", n: 1000, unit: "anslag", deadline: null };
  const line = "<!-- kx:maal type=hoejst antal=1000 enhed=anslag -->\n";
  assert.equal(formatGoal(goal), line);
  assert.equal(formatGoal({ ...goal, n: 2.5, unit: "sider", deadline: "2026-05-01T09:30" }), "<!-- kx:maal type=hoejst antal=2.5 enhed=sider frist=2026-05-01T09:30 -->\n");
  // Plain decimal notation in the file, read back to the same number.
  for (const [n, written] of [[1e-7, "0.0000001"], [1.5e-10, "0.00000000015"], [1e21, "1000000000000000000000"], [2.5e22, "25000000000000000000000"], [1234.5, "1234.5"]]) {
    const tag = formatGoal({ ...goal, n });
    assert.ok(tag.includes(` antal=${written} `), tag);
    assert.equal(parseGoal(tag).n, n);
  }
  const cases = [
    ["", { from: 0, to: 0, insert: line }],
    ["Tekst", { from: 5, to: 5, insert: "\n\n" + line }],
    ["Tekst\n", { from: 6, to: 6, insert: "\n" + line }],
    ["Tekst\n\n", { from: 7, to: 7, insert: line }],
  ];
  for (const [text, change] of cases) assert.deepEqual(setGoal(text, goal), change, JSON.stringify(text));
  const text = "Tekst\n\n" + tag("type=mindst antal=10 enhed=ord");
  assert.deepEqual(setGoal(text, goal), { from: 7, to: text.length, insert: line });
  assert.deepEqual(setGoal(text, null), { from: 7, to: text.length, insert: "" });
  assert.equal(setGoal("Tekst", null), null);
});

test("progress states at the edges", () => {
  const counts = (n) => ({ chars: n, words: n, pages: n / 2400 });
  const cases = [
    ["hoejst", "anslag", 1000, 949, "ok"],
    ["hoejst", "anslag", 1000, 950, "naer"],
    ["hoejst", "anslag", 1000, 1000, "naer"],
    ["hoejst", "anslag", 1000, 1001, "over"],
    ["mindst", "ord", 10, 9, "under"],
    ["mindst", "ord", 10, 10, "ok"],
    ["cirka", "ord", 1000, 899, "under"],
    ["cirka", "ord", 1000, 900, "ok"],
    ["cirka", "ord", 1000, 1100, "ok"],
    ["cirka", "ord", 1000, 1101, "over"],
  ];
  for (const [kind, unit, n, value, state] of cases) {
    const p = goalProgress(counts(value), { kind, n, unit });
    assert.equal(p.state, state, `${kind} ${n} ${unit} at ${value}`);
    assert.equal(p.value, value);
    assert.equal(p.ratio, value / n);
  }
});

test("the short line is formatted for the interface language", async () => {
  const goal = { kind: "hoejst", n: 1000, unit: "anslag" };
  assert.equal(goalLine({ value: 950 }, goal), "950 af højst 1.000 anslag");
  assert.equal(goalLine({ value: 1.25 }, { kind: "cirka", n: 2.5, unit: "sider" }), "1,3 af cirka 2,5 normalsider");
  // A goal past any text's length is written short, not as 309 digits.
  assert.equal(goalLine({ value: 3 }, { kind: "hoejst", n: 1e308, unit: "anslag" }), "3 af højst 1E308 anslag");
  await loadUiLanguage(async () => "en");
  try {
    assert.equal(goalLine({ value: 12345 }, { kind: "mindst", n: 20000, unit: "ord" }), "12,345 of at least 20,000 words");
  } finally {
    await loadUiLanguage(async () => "da");
  }
});

// Summer time begins in Copenhagen on 29 March 2026 and ends on 25 October:
// those days are 23 and 25 hours long.
test("deadline texts count local calendar days across summer-time changes", async () => {
  assert.equal(new Date(2026, 2, 29, 12).getTimezoneOffset(), -120, "the test runs in Copenhagen time");
  const cases = [
    // now, deadline, corner (da), library (da), corner (en), library (en)
    [new Date(2026, 2, 28, 22, 0), "2026-03-30", "2 dage til deadline", "2 dage", "2 days left", "2 days"],
    [new Date(2026, 2, 28, 23, 59), "2026-03-29T09:30", "Deadline i morgen kl. 09.30", "i morgen kl. 09.30", "Due tomorrow at 09.30", "tomorrow 09.30"],
    [new Date(2026, 2, 29, 0, 30), "2026-03-29", "Deadline i dag", "i dag", "Due today", "today"],
    [new Date(2026, 2, 29, 9, 29), "2026-03-29T09:30", "Deadline i dag kl. 09.30", "i dag kl. 09.30", "Due today at 09.30", "today 09.30"],
    [new Date(2026, 2, 29, 9, 30), "2026-03-29T09:30", "Over deadline kl. 09.30", "over kl. 09.30", "Overdue since 09.30", "overdue 09.30"],
    [new Date(2026, 2, 30, 1, 0), "2026-03-28", "2 dage over deadline", "2 dage over", "2 days overdue", "2 days late"],
    [new Date(2026, 9, 24, 23, 30), "2026-10-26", "2 dage til deadline", "2 dage", "2 days left", "2 days"],
    [new Date(2026, 9, 26, 0, 10), "2026-10-25", "1 dag over deadline", "1 dag over", "1 day overdue", "1 day late"],
    [new Date(2026, 9, 25, 23, 59), "2026-10-26", "1 dag til deadline", "i morgen", "1 day left", "tomorrow"],
  ];
  for (const lang of ["da", "en"]) {
    await loadUiLanguage(async () => lang);
    for (const [now, deadline, daCorner, daLib, enCorner, enLib] of cases) {
      const what = `${deadline} at ${now.toString()}`;
      assert.equal(deadlineCornerText(deadline, now), lang === "da" ? daCorner : enCorner, what);
      assert.equal(deadlineText(deadline, now).text, lang === "da" ? daLib : enLib, what);
    }
  }
  await loadUiLanguage(async () => "da");
  assert.equal(deadlineText("2026-03-29T09:30", new Date(2026, 2, 29, 9, 30)).late, true);
  assert.equal(deadlineText("2026-03-29", new Date(2026, 2, 29, 23, 59)).late, false);
  // A day without a time is never passed, not even at its last minute.
  assert.equal(deadlinePassed("2026-03-29", new Date(2026, 2, 29, 23, 59)), false);
  assert.equal(timeOfDay("2026-03-29T07:05"), "07.05");
  assert.equal(timeOfDay("2026-03-29"), null);
  assert.equal(daysUntil("2026-3-29", new Date()), null);
});
