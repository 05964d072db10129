// Counting a text and the goal evaluated against the count.
import { test } from "node:test";
import assert from "node:assert/strict";
import { TextCounter, count, countText, formatCount } from "../../editor/count.js";
import {
  daysUntil,
  deadlineCornerText,
  deadlinePassed,
  formatGoal,
  goalLine,
  goalProgress,
  parseGoal,
  setGoal,
  timeOfDay,
} from "../../editor/goal.js";
import { loadUiLanguage } from "../../shared/i18n.js";

const words = (n) => Array.from({ length: n }, () => "ord").join(" ");

async function inLanguage(lang, fn) {
  await loadUiLanguage(async () => lang);
  try {
    return await fn();
  } finally {
    await loadUiLanguage(async () => "da");
  }
}

test("what is counted: marks and hidden passages go, footnote texts stay", () => {
  const cases = [
    ["# Overskrift\n\n**Fed** og _kursiv_ og `kode`", "Overskrift\n\nFed og kursiv og kode"],
    ["> Citat\n- punkt\n- [x] gjort\n3. tre", "Citat\npunkt\ngjort\ntre"],
    ["Et [link](https://x.dk) og ![billede](a.png)", "Et link og billede"],
    ["Tekst[^1]\n\n[^1]: Fodnotens tekst", "Tekst\n\nFodnotens tekst"],
    ["Før\n\n```js\nlet x = 1;\n```\n\nEfter", "Før\n\n\n\nEfter"],
    ["Et {--dæmpet--} ord", "Et  ord"],
    ["Som vist [@hansen2020, s. 4] her", "Som vist her"],
    ["Før\n\n---\n\n<u>Under</u>", "Før\n\n\nUnder"],
    ["| a | b |\n|---|:-:|\n| c | d |", "  a   b  \n  c   d  "],
    ["Synlig\n\n<!-- kx:parkeret id=p1 dato=2026-01-01\nParkeret tekst\n-->\n", "Synlig\n\n"],
    ["Tekst <!-- en note --> videre {++indsat++}", "Tekst videre "],
  ];
  for (const [text, want] of cases) assert.equal(countText(text), want, JSON.stringify(text));
});

test("words, characters, pages and reading time", () => {
  const page = "x".repeat(2400);
  assert.equal(count(page).pages, 1);
  assert.equal(count("a\r\nbb\nccc").chars, 6);
  assert.equal(count("  to   ord\n").words, 2);
  assert.equal(count("😀 é").chars, 3, "code points, not UTF-16 units");
  assert.equal(count(words(110)).minutes, 0.5);
});

test("formatCount in Danish and English", async () => {
  const c = { words: 1, chars: 2400, pages: 1, minutes: 109 / 220 };
  assert.deepEqual(formatCount(c), { short: "1 ord", long: "1 ord · 2.400 anslag · 1,0 normalsider · under 1 min. at læse" });
  assert.equal(formatCount(count(words(110))).long.split(" · ")[3], "1 min. at læse");
  assert.equal(formatCount(count(words(109))).long.split(" · ")[3], "under 1 min. at læse");
  await inLanguage("en", () => {
    assert.deepEqual(formatCount({ words: 1, chars: 1, pages: 1 / 2400, minutes: 1 / 220 }), {
      short: "1 word",
      long: "1 word · 1 character · 0.0 standard pages · under 1 min. to read",
    });
    assert.equal(formatCount(count(words(660))).long, "660 words · 2,639 characters · 1.1 standard pages · 3 min. to read");
  });
});

test("goal tags: the last valid one counts, a bad deadline is dropped", () => {
  const text = [
    "Tekst",
    "<!-- kx:maal type=mindst antal=500 enhed=ord -->",
    "<!-- kx:maal type=hoejst antal=2,5 enhed=sider -->",
    "<!-- kx:maal type=cirka antal=1000 enhed=ord frist=2025-3-1 -->",
    "",
  ].join("\n");
  const g = parseGoal(text);
  assert.deepEqual({ ...g }, { kind: "cirka", n: 1000, unit: "ord", deadline: null, from: text.indexOf("<!-- kx:maal type=cirka"), to: text.length });
  assert.equal(parseGoal("<!-- kx:maal type=cirka antal=0 enhed=ord -->"), null);
  assert.equal(formatGoal({ kind: "hoejst", n: 7.5, unit: "sider", deadline: "2025-03-01T09:30" }), "<!-- kx:maal type=hoejst antal=7.5 enhed=sider frist=2025-03-01T09:30 -->\n");
});

test("setting a goal appends, replaces and removes", () => {
  const goal = { kind: "hoejst", n: 7400, unit: "anslag", deadline: null };
  const tag = formatGoal(goal);
  const cases = [
    ["", { from: 0, to: 0, insert: tag }],
    ["Tekst", { from: 5, to: 5, insert: `\n\n${tag}` }],
    ["Tekst\n", { from: 6, to: 6, insert: `\n${tag}` }],
    ["Tekst\n\n", { from: 7, to: 7, insert: tag }],
  ];
  for (const [text, want] of cases) assert.deepEqual(setGoal(text, goal), want, JSON.stringify(text));
  const withGoal = `Tekst\n\n${tag}`;
  assert.deepEqual(setGoal(withGoal, null), { from: 7, to: withGoal.length, insert: "" });
  assert.equal(setGoal("Tekst", null), null);
});

test("progress states by kind", () => {
  const at = (kind, n, unit, counts) => goalProgress(counts, { kind, n, unit }).state;
  const chars = (n) => ({ chars: n, words: 0, pages: n / 2400 });
  const wordsOf = (n) => ({ chars: 0, words: n, pages: 0 });
  const cases = [
    [at("hoejst", 1000, "anslag", chars(949)), "ok"],
    [at("hoejst", 1000, "anslag", chars(950)), "naer"],
    [at("hoejst", 1000, "anslag", chars(1000)), "naer"],
    [at("hoejst", 1000, "anslag", chars(1001)), "over"],
    [at("mindst", 10, "ord", wordsOf(9)), "under"],
    [at("mindst", 10, "ord", wordsOf(10)), "ok"],
    [at("cirka", 1000, "ord", wordsOf(899)), "under"],
    [at("cirka", 1000, "ord", wordsOf(900)), "ok"],
    [at("cirka", 1000, "ord", wordsOf(1100)), "ok"],
    [at("cirka", 1000, "ord", wordsOf(1101)), "over"],
    [at("mindst", 1, "sider", chars(2400)), "ok"],
  ];
  cases.forEach(([got, want], i) => assert.equal(got, want, `case ${i}`));
});

test("deadlines: days, time of day, passed and the corner's text", async () => {
  const now = new Date(2026, 2, 10, 12, 0);
  assert.equal(daysUntil("2026-03-12", now), 2);
  assert.equal(daysUntil("2026-03-09T23:00", now), -1);
  assert.equal(timeOfDay("2026-03-10T09:30"), "09.30");
  assert.equal(timeOfDay("2026-03-10"), null);
  assert.equal(deadlinePassed("2026-03-10T09:30", now), true);
  assert.equal(deadlinePassed("2026-03-10", now), false, "a day without a time never passes");
  const cases = [
    ["2026-03-10T09:30", "Over deadline kl. 09.30", "Overdue since 09.30"],
    ["2026-03-10T13:00", "Deadline i dag kl. 13.00", "Due today at 13.00"],
    ["2026-03-10", "Deadline i dag", "Due today"],
    ["2026-03-11T08:00", "Deadline i morgen kl. 08.00", "Due tomorrow at 08.00"],
    ["2026-03-11", "1 dag til deadline", "1 day left"],
    ["2026-03-15", "5 dage til deadline", "5 days left"],
    ["2026-03-09", "1 dag over deadline", "1 day overdue"],
    ["2026-03-07", "3 dage over deadline", "3 days overdue"],
  ];
  for (const [d, da] of cases) assert.equal(deadlineCornerText(d, now), da);
  await inLanguage("en", () => {
    for (const [d, , en] of cases) assert.equal(deadlineCornerText(d, now), en);
  });
});

test("the goal's short line", async () => {
  const goal = { kind: "hoejst", n: 7400, unit: "anslag" };
  assert.equal(goalLine({ value: 1234 }, goal), "1.234 af højst 7.400 anslag");
  const pages = { kind: "mindst", n: 2, unit: "sider" };
  await inLanguage("en", () => assert.equal(goalLine({ value: 1.25 }, pages), "1.3 of at least 2 standard pages"));
});

test("fenced code is left out of the count with tildes as with backticks", async () => {
  const { count: printCount } = await import("../../print/count.js");
  const cases = [
    ["Før\n\n~~~\nkode her\n~~~\n\nEfter", 2],
    ["Før\n\n~~~~ python\nkode\n~~~\nstadig kode\n~~~~~\n\nEfter", 2],
    ["Før\n\n~~~\nkode uden slut\n\nog mere", 1],
    ["Før\n\n```\nkode ~~~\n```\n\nEfter", 2],
    ["Før\n\n~~~\n```\nkode\n```\n~~~\n\nEfter", 2],
  ];
  for (const [text, words] of cases) {
    assert.equal(count(text).words, words, JSON.stringify(text));
    assert.equal(printCount(text).words, words, `print: ${JSON.stringify(text)}`);
  }
  const goal = "<!-- kx:maal type=mindst antal=3 enhed=ord -->\n";
  assert.equal(goalProgress(count(`Et to\n\n~~~\nfire fem seks\n~~~\n\n${goal}`), parseGoal(goal)).state, "under");
});

test("counting version after version gives what counting each afresh gives", () => {
  const body = Array.from({ length: 60 }, (_, i) => `Afsnit ${i} med *lidt* tekst og et [link](x.md).\n\n`).join("");
  const tails = [
    "",
    "#tag #mere\n",
    "Slut.\n\n#tag\n\n\n\n",
    "<!-- kx:maal type=mindst antal=5 enhed=ord -->\n",
    "Sidst\n\n<!-- kx:parkeret id=p1 dato=2026-01-01\nParkeret tekst\n\nmed afsnit\n-->\n",
    "```\nkode\n\nmere kode\n```\n\nEfter\n",
    "~~~\nkode uden slut\n\nstadig kode\n",
    "{--dæmpet\n\nover afsnit--} og {>>en note<<}\n",
    "Som vist [@hansen2020, s. 4].\n\n    indrykket\n\n    kode\n",
    "😀 é\u00a0ord\u2003ord\r\nslut\n\n\n",
  ];
  const heads = ["", "<!-- kx:status vaerdi=igang -->\n", "\uFEFF<!-- kx:status vaerdi=igang -->\n", "<!-- kx:status vaerdi=a -->\n<!-- kx:status vaerdi=b -->\n"];
  for (const head of heads) {
    for (const tail of tails) {
      const counter = new TextCounter();
      let text = head + body + tail;
      const edits = [
        (t) => t,
        (t) => t.slice(0, 500) + "nye ord " + t.slice(500),
        (t) => t.slice(0, 300) + t.slice(340),
        (t) => t.slice(0, 900) + "\n```\n" + t.slice(900),
        (t) => t.slice(0, 900) + t.slice(905),
        (t) => t.slice(0, 1200) + "\n\n#tag\n\n" + t.slice(1200),
        (t) => t + "mere\n\n",
        (t) => t.slice(0, 50) + "{--" + t.slice(50, 2000) + "--}" + t.slice(2000),
      ];
      for (const edit of edits) {
        text = edit(text);
        assert.deepEqual(counter.count(text), count(text), JSON.stringify({ head, tail, at: text.slice(0, 60) }));
      }
      // The same edits given as changes, and a typist's keys among the paragraphs.
      const changes = [
        { from: 500, to: 500, insert: "nye ord " },
        { from: 300, to: 340, insert: "" },
        { from: 900, to: 900, insert: "\n```\n" },
        { from: 900, to: 905, insert: "" },
        { from: 1200, to: 1200, insert: "\n\n#tag\n\n" },
        { from: 700, to: 700, insert: "\n\n" },
        { from: 640, to: 720, insert: "" },
        { from: 60, to: 62, insert: "x" },
        { from: 2, to: 2, insert: "*" },
        ...Array.from({ length: 30 }, (_, i) => ({ from: 1500 + i, to: 1500 + i, insert: "ab \n"[i % 4] })),
        { from: 1400, to: 1402, insert: "" },
        { from: 50, to: 50, insert: "{--" },
        { from: 2000, to: 2000, insert: "--}" },
        { from: 3000, to: 3000, insert: "mere" },
      ];
      const typist = new TextCounter();
      let typed = head + body + tail;
      typist.count(typed);
      for (const c of changes) {
        if (c.to > typed.length) continue;
        typed = typed.slice(0, c.from) + c.insert + typed.slice(c.to);
        assert.deepEqual(typist.count(typed, c), count(typed), JSON.stringify({ head, tail, change: c }));
      }
    }
  }
});

test("typing at the end of a text, after its last paragraph, counts as counting afresh", () => {
  const body = Array.from({ length: 40 }, (_, i) => `Afsnit ${i} med *lidt* tekst.\n\n`).join("");
  const tails = [
    "",
    "Sidste afsnit\n",
    "<!-- kx:maal type=mindst antal=5 enhed=ord -->\n",
    "Sidst\n\n#tag #mere\n",
    "```\nkode uden slut\n",
    "{--dæmpet uden slut\n",
  ];
  const keys = [..."ord to\n\nny", "-->", "--}", "\n```\n", "[@kilde]", "\n\n# Titel\n", "\n---\n", "😀"];
  for (const tail of tails) {
    const counter = new TextCounter();
    let text = body + tail;
    counter.count(text);
    for (const key of keys) {
      const change = { from: text.length, to: text.length, insert: key };
      text += key;
      assert.deepEqual(counter.count(text, change), count(text), JSON.stringify({ tail, key }));
    }
    // Deleting back from the end, into the last paragraphs of the body.
    for (const n of [1, 3, 12, 40]) {
      const change = { from: text.length - n, to: text.length, insert: "" };
      text = text.slice(0, -n);
      assert.deepEqual(counter.count(text, change), count(text), JSON.stringify({ tail, deleted: n }));
    }
  }
});
