// The writer's hidden text and code stay as the writer wrote them, in the real
// program: a source's footnote reference goes after the comment the caret
// stands in, a saved check finding whose word now stands only in a note, code
// or a hidden block is gone and its tools write nothing, and a goal tag in a
// code block is text (no goal, shown, and the body runs on past it for the
// outline, trim and clean-up). The AI help runs on the fake `claude` and the
// fake page server; the seal needs an unlocked keyring.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { editorAtEnd, noSecretService, savedText, shootPage, showAiTab, startWithFakeClaude, startWithText, waitFor } from './helpers.mjs';

const script = (driver, code, ...args) => driver.executeScript(code, ...args);
const VIEW = 'document.querySelector(".cm-content").cmTile.root.view';
const docText = (driver) => script(driver, `return ${VIEW}.state.doc.toString()`);
const INIT = JSON.stringify({ type: 'system', subtype: 'init', apiKeySource: 'none' });
const answering = (structured) => ({
  steps: [{ line: INIT }, { line: JSON.stringify({ type: 'result', is_error: false, structured_output: structured }) }],
});
const PAGES = { 'kilde.test/by': [{ body: '<p>Byen har 60.000 indbyggere i dag.</p>' }] };

test('"Indsæt som fodnote" with the caret inside the writer\'s comment puts the reference after the comment', { skip: noSecretService() }, async () => {
  const findings = {
    findings: [{ summary: 'Tallet står der.', source: { title: 'Kommunen', url: 'https://kilde.test/by', quote: 'Byen har 60.000 indbyggere i dag.', publisher: 'Byen', date: '2024' } }],
  };
  const program = await startWithFakeClaude('By.md', 'Byen er stor. Mere tekst.\n', answering(findings), PAGES);
  const { driver, file } = program;
  try {
    // After "Byen er stor." a blank and a comment to oneself, with real keys: the caret stays inside it.
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.chord(Key.CONTROL, Key.HOME));
    for (let i = 0; i < 'Byen er stor.'.length; i++) await content.sendKeys(Key.ARROW_RIGHT);
    await content.sendKeys(' ', Key.chord(Key.CONTROL, Key.ALT, 'n'));
    await waitFor(async () => (await docText(driver)) === 'Byen er stor. <!--  --> Mere tekst.\n', 'the empty comment');
    await content.sendKeys('husk at tjekke tallet');
    await savedText(file, 'the comment', (t) => t === 'Byen er stor. <!-- husk at tjekke tallet --> Mere tekst.\n');

    await showAiTab(driver);
    await script(driver, `
      const field = document.querySelector('.cl-ask input');
      field.value = 'Hvor mange bor i byen?';
      field.dispatchEvent(new Event('input'));
      field.form.requestSubmit();`);
    await waitFor(
      () => script(driver, `const b = [...document.querySelectorAll('.cl-icon')].find((x) => x.title === 'Indsæt som fodnote'); b?.click(); return !!b;`),
      'the source\'s footnote button clicked',
      60000,
    );
    const saved = await savedText(file, 'the footnote', (t) => t.includes('[^1]: '));
    assert.ok(saved.startsWith('Byen er stor. <!-- husk at tjekke tallet -->[^1] Mere tekst.\n'), saved);
    assert.match(saved, /^\[\^1\]: Byen: \[Kommunen\]\(https:\/\/kilde\.test\/by/m, 'the definition is a line of the text');
    await shootPage(driver, 'writersplaces-footnote.png');
  } finally {
    await program.stop();
  }
});

// Each case: a text whose "TK" stands in the body and in one other place; a
// check finds the one in the body, the writer fills it in, and the finding's
// tool is used.
const FINDING_CASES = [
  ['a note, "Kommentar"', 'Her mangler TK endnu. Noten {>>TK<<} står her.\n', 'Kommentar'],
  ['a note, "Dæmp"', 'Her mangler TK endnu. Noten {>>TK<<} står her.\n', 'Dæmp'],
  ['a fenced code block, "Kommentar"', 'Her mangler TK endnu.\n\n```\nTK i koden\n```\n', 'Kommentar'],
  ['inline code, "Dæmp"', 'Her mangler TK endnu. Og `TK` i koden.\n', 'Dæmp'],
  // Hidden in the editor; last, since its text is replaced no more.
  ['a footnote\'s hidden definition, "Kommentar"', 'Her mangler TK endnu.[^1]\n\n[^1]: TK i kilden.\n', 'Kommentar'],
];

test('a check finding whose word now stands only in a note, code or a hidden block is gone, and its tools write nothing', async () => {
  const program = await startWithText('Fund.md', 'Tekst.\n');
  const { driver, file } = program;
  try {
    for (const [name, text, tool] of FINDING_CASES) {
      await script(driver, `${VIEW}.dispatch({ changes: { from: 0, to: ${VIEW}.state.doc.length, insert: arguments[0] }, userEvent: "input.paste" })`, text);
      const content = await editorAtEnd(driver);
      await content.sendKeys(Key.ENTER, '/tjek');
      await waitFor(() => script(driver, 'return !!document.querySelector(".kx-cmd-menu")'), `${name}: the command menu`);
      await content.sendKeys(Key.ENTER);
      await waitFor(
        () => script(driver, `const c = document.querySelector(".cr-result .cl-card"); return c?.querySelector(".cl-quote")?.textContent === "TK" && !!c.querySelector(".cl-tools")`),
        `${name}: the finding in the body`,
      );
      // The writer fills in the gap in the body; the only "TK" left is elsewhere.
      await script(driver, `const v = ${VIEW}; const at = v.state.doc.toString().indexOf("TK"); v.dispatch({ changes: { from: at, to: at + 2, insert: "1.200" }, userEvent: "input.type" })`);
      const before = await docText(driver);
      const clicked = await script(driver, `
        const b = [...document.querySelector(".cr-result .cl-card .cl-tools").querySelectorAll("button")].find((x) => x.textContent === arguments[0]);
        b?.click();
        return !!b;`, tool);
      assert.ok(clicked, `${name}: the tool`);
      assert.equal(await docText(driver), before, `${name}: nothing written`);
      await waitFor(
        () => script(driver, 'return document.querySelector(".cr-result .cl-card .cl-unverified")?.textContent === "Stedet står ikke længere sådan i teksten."'),
        `${name}: the finding shown as gone`,
      );
      await savedText(file, `${name}: the text saved as it was`, (t) => t === before);
      if (name === FINDING_CASES[0][0]) await shootPage(driver, 'writersplaces-gone.png');
    }
  } finally {
    await program.stop();
  }
});

// Code is text, in an indented block as in a fenced one: a goal tag there
// is shown as written and counts for nothing, and a check's finding that
// stands in code says so and offers no tool that could not act.
test('code is text: a goal tag in an indented block shows, and a finding in code says it is in code', async () => {
  const text = [
    'Her står teksten.',
    '',
    '    <!-- kx:maal type=hoejst antal=500 enhed=ord -->',
    '    TK i koden',
    '',
    '```',
    'TK i blokken',
    '```',
    '',
  ].join('\n');
  const program = await startWithText('Kode.md', text);
  const { driver, file } = program;
  try {
    await waitFor(() => script(driver, 'return document.querySelector("#count .count-short")?.textContent.endsWith(" ord") ?? false'), 'the count');
    assert.equal(await script(driver, 'return document.getElementById("count").classList.contains("has-goal")'), false, 'no goal');
    assert.ok(
      await script(driver, 'return [...document.querySelectorAll(".cm-line")].some((l) => l.textContent.includes("<!-- kx:maal type=hoejst antal=500 enhed=ord -->"))'),
      'the tag shown on its line as the code it is',
    );

    const content = await editorAtEnd(driver);
    await content.sendKeys('/tjek');
    await waitFor(() => script(driver, 'return !!document.querySelector(".kx-cmd-menu")'), 'the command menu');
    await content.sendKeys(Key.ENTER);
    const cards = await waitFor(async () => {
      const found = await script(driver, `return [...document.querySelectorAll(".cr-result .cl-card")].map((c) => ({
        quote: c.querySelector(".cl-quote")?.textContent,
        note: c.querySelector(".cl-in-code")?.textContent ?? null,
        tools: [...c.querySelectorAll(".cl-tools button")].map((b) => b.textContent),
      }))`);
      return found.length >= 2 ? found : null;
    }, 'the findings');
    assert.deepEqual(
      cards.filter((c) => c.quote === 'TK'),
      [0, 1].map(() => ({ quote: 'TK', note: 'Stedet står i kode. Kode bliver hverken dæmpet eller kommenteret.', tools: [] })),
      JSON.stringify(cards),
    );
    await shootPage(driver, 'writersplaces-incode.png');
    // Its quote still leads to the place in the code.
    await script(driver, 'document.querySelector(".cr-result .cl-card .cl-quote").click()');
    await waitFor(async () => {
      const sel = await script(driver, `const s = ${VIEW}.state.selection.main; return ${VIEW}.state.sliceDoc(s.from, s.to)`);
      return sel === 'TK';
    }, 'the place in the code selected');
    await savedText(file, 'the text as it was', (t) => t === text);
  } finally {
    await program.stop();
  }
});

const CODED = [
  '# Kapitel',
  '',
  'Byen er stor.',
  '',
  '```md',
  '<!-- kx:maal type=hoejst antal=500 enhed=ord -->',
  '```',
  '',
  '## Efter koden',
  '',
  'Sidste afsnit.',
  '',
].join('\n');

test('a goal tag in a code block is text: no goal, shown in the text, and the body runs on past it', { skip: noSecretService() }, async () => {
  const program = await startWithFakeClaude('Kode.md', CODED, answering({ cuts: [{ quote: 'Sidste afsnit', reason: 'fyld' }] }));
  const { driver, file, setClaude, prompt } = program;
  try {
    const content = await editorAtEnd(driver);
    await waitFor(() => script(driver, 'return document.querySelector("#count .count-short")?.textContent.endsWith(" ord") ?? false'), 'the count');
    assert.equal(await script(driver, 'return document.getElementById("count").classList.contains("has-goal")'), false, 'no goal');
    assert.ok(
      await script(driver, 'return document.querySelector(".cm-content").textContent.includes("<!-- kx:maal type=hoejst antal=500 enhed=ord -->")'),
      'the tag is shown as the code it is',
    );

    await content.sendKeys(Key.chord(Key.CONTROL, 'j'));
    const rows = await waitFor(
      () => script(driver, 'const r = [...document.querySelectorAll("#lv-disposition .outline-row")]; return r.length ? r.map((b) => b.textContent) : null'),
      'the outline',
    );
    assert.deepEqual(rows, ['Kapitel', 'Efter koden']);
    await shootPage(driver, 'writersplaces-goalcode.png');

    await showAiTab(driver);
    await script(driver, 'window.dispatchEvent(new CustomEvent("kx-claude", { detail: "cut" }))');
    await savedText(file, 'the last paragraph dimmed', (t) => t.includes('{--Sidste afsnit--}.'));

    setClaude(answering({ forkert: [] }));
    await script(driver, 'window.dispatchEvent(new CustomEvent("kx-claude", { detail: "clean" }))');
    await waitFor(() => prompt().startsWith('Du renskriver en tekst'), 'the clean-up asked for');
    assert.ok(prompt().includes('{--Sidste afsnit--}.'), 'the clean-up takes the text after the code too');
    assert.equal(readFileSync(file, 'utf8'), CODED.replace('Sidste afsnit', '{--Sidste afsnit--}'), 'the code block is whole');
  } finally {
    await program.stop();
  }
});
