// Where the AI help writes into the text, in the real program with the fake
// `claude` on PATH and the writer's real clicks and keys (xdotool): a
// source's footnote and a question's comment never land inside code or a
// footnote definition but at the end of the paragraph before, and a
// clean-up the writer typed into while it was on its way is not applied,
// the new words staying where they were typed and the caret with them.
// Needs an unlocked keyring for the fact-check's seal.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { focusWindowForKeys, invokeFromPage, noSecretService, savedText, showAiTab, startWithFakeClaude, waitFor } from './helpers.mjs';

const skip = noSecretService();
const script = (driver, code, ...args) => driver.executeScript(code, ...args);
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

const INIT = JSON.stringify({ type: 'system', subtype: 'init', apiKeySource: 'none' });
const result = (structured) => JSON.stringify({ type: 'result', is_error: false, structured_output: structured });
const answering = (structured, held = null) => ({ steps: [{ line: INIT }, ...(held ? [{ hold_file: held }] : []), { line: result(structured) }] });

const PAGES = { 'kilde.test/by': [{ body: '<p>Byen har 60.000 indbyggere i dag.</p>' }] };
// The claim's words stand only in code, never a place to write: its source's footnote goes to the caret.
const CLAIMS = {
  claims: [{
    quote: 'kode linje', verdict: 'forkert', explanation: 'Kommunen siger noget andet.',
    sources: [{ title: 'Kommunen', url: 'https://kilde.test/by', quote: 'Byen har 60.000 indbyggere i dag.' }],
  }],
};
const QUESTION = 'Hvor kommer tallet fra?';
const TEXT = 'Byen er stor.\n\n```\nkode linje\n```\n\nSidste afsnit.\n\n[^1]: kilde tekst her.';

const gates = mkdtempSync(path.join(os.tmpdir(), 'penvik-aiplaces-'));
let program;
let xid;
before(async () => {
  if (skip) return;
  program = await startWithFakeClaude('Steder.md', TEXT, answering(CLAIMS), PAGES);
  xid = String(await invokeFromPage(program.driver, 'test_x11_window', { label: 'main' }));
  await focusWindowForKeys(program.driver);
  await showAiTab(program.driver);
});
after(async () => {
  await program?.stop();
  rmSync(gates, { recursive: true, force: true });
});

// A real click at the middle of the element `css`.
async function clickOn(driver, css) {
  const at = await waitFor(
    () => script(driver, `const n = document.querySelector(arguments[0]);
      if (!n) return null; n.scrollIntoView({ block: 'center' }); const r = n.getBoundingClientRect();
      const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
      return r.width > 0 && n.contains(document.elementFromPoint(x, y)) ? [String(x), String(y)] : null;`, css),
    css,
  );
  xdotool('mousemove', '--window', xid, ...at, 'click', '1');
}

// The caret by the writer's hand: a real click on `word` in the text, or Ctrl+End.
async function caretAt(driver, word) {
  if (word === null) {
    await clickOn(driver, '.cm-line');
    xdotool('key', 'ctrl+End');
    return;
  }
  const at = await waitFor(() => script(driver, `
    for (const line of document.querySelectorAll('.cm-line')) {
      const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const i = node.data.indexOf(arguments[0]);
        if (i < 0) continue;
        const range = document.createRange();
        range.setStart(node, i + 1);
        range.setEnd(node, i + 2);
        const r = range.getBoundingClientRect();
        return [String(Math.round(r.left)), String(Math.round(r.top + r.height / 2))];
      }
    }
    return null;`, word), `"${word}" in the text`);
  xdotool('mousemove', '--window', xid, ...at, 'click', '1');
}

const caret = (driver) => script(driver, "return document.querySelector('.cm-content').cmTile.root.view.state.selection.main.head");
const docText = (driver) => script(driver, "return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString()");

test('a source\'s footnote and a question\'s comment go to the end of the paragraph before code or a definition', { skip }, async () => {
  const { driver, file, setClaude } = program;
  // A fact-check whose source offers "Indsæt som fodnote".
  await script(driver, 'window.dispatchEvent(new CustomEvent("kx-claude", { detail: "factcheck" }))');
  await waitFor(() => script(driver, 'return !!document.querySelector(".cl-srcbox .cl-icon")'), 'the source and its tools', 60000, () =>
    script(driver, 'return [document.querySelector(".rp-body")?.dataset.tab, document.querySelector(".rp-body")?.textContent.slice(0, 400), document.getElementById("banner")?.textContent]'));
  // "/redaktør" asks its questions; each offers "Som kommentar".
  setClaude(answering({ questions: [QUESTION] }));
  await caretAt(driver, 'Sidste');
  xdotool('key', 'End');
  xdotool('type', '--delay', '40', ' /redaktør');
  await waitFor(() => script(driver, 'return document.querySelector(".kx-cmd-menu li .cm-completionLabel")?.textContent === "/redaktør"'), 'the command in the menu');
  xdotool('key', 'Return');
  await waitFor(() => script(driver, 'return [...document.querySelectorAll(".cr-result .cr-comment")].some((n) => n.textContent === arguments[0])', QUESTION), 'the question', 60000);
  // What typing the command left in the text goes again.
  await waitFor(async () => !(await docText(driver)).includes('/redaktør'), 'the command gone from the text');
  // (The fact-check's block stays at the end, hidden after the definition.)
  await script(driver, `const v = document.querySelector('.cm-content').cmTile.root.view;
    v.dispatch({ changes: { from: 0, to: v.state.doc.toString().indexOf('[^1]: kilde'), insert: arguments[0] } })`, TEXT.slice(0, TEXT.indexOf('[^1]:')));
  await savedText(file, 'the text as it was', (t) => t.startsWith(`${TEXT}\n\n<!-- kx:claude`));

  const cases = [
    { what: 'footnote, caret in a fenced block', word: 'kode', tool: '.cl-srcbox .cl-icon:first-child', want: 'Byen er stor.[^2]\n' },
    { what: 'footnote, caret at the end after a definition', word: null, tool: '.cl-srcbox .cl-icon:first-child', want: 'Sidste afsnit.[^3]\n' },
    { what: 'comment, caret in a fenced block', word: 'linje', tool: '.cr-result .cl-tools .rp-btn', want: `Byen er stor.[^2]<!-- ${QUESTION} -->\n` },
    { what: 'comment, caret at the end after a definition', word: null, tool: '.cr-result .cl-tools .rp-btn', want: `Sidste afsnit.[^3]<!-- ${QUESTION} -->\n` },
  ];
  for (const c of cases) {
    await caretAt(driver, c.word);
    await clickOn(driver, c.tool);
    const saved = await savedText(file, c.what, (t) => t.includes(c.want)).catch(async (err) => {
      throw new Error(`${err.message}; the file reads ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });
    assert.ok(saved.includes('```\nkode linje\n```\n'), `${c.what}: the code as it was: ${JSON.stringify(saved)}`);
    assert.ok(saved.includes('[^1]: kilde tekst her.\n'), `${c.what}: the definition as it was: ${JSON.stringify(saved)}`);
  }
  const saved = readFileSync(file, 'utf8');
  assert.match(saved, /\n\[\^2\]: \[Kommunen\]/, saved);
  assert.match(saved, /\n\[\^3\]: \[Kommunen\]/, saved);
});

test('a clean-up the writer typed into at its end is not applied; the typing stays where it went, the caret too', { skip }, async () => {
  const { driver, file, setClaude } = program;
  const held = path.join(gates, 'clean');
  setClaude(answering({ tekst: 'RENSKREVET TO.', uklare: [] }, held));
  // A paragraph of plain words, selected by the writer's hand, then Clean up.
  await script(driver, `const v = document.querySelector('.cm-content').cmTile.root.view;
    v.dispatch({ changes: { from: 0, to: v.state.doc.toString().indexOf('[^1]: kilde'), insert: arguments[0] } })`, 'Første afsnit.\n\nrenskrevet to\n\n');
  await savedText(file, 'the paragraph to clean up', (t) => t.startsWith('Første afsnit.\n\nrenskrevet to\n\n[^1]'));
  await caretAt(driver, 'renskrevet');
  xdotool('key', 'Home', 'shift+End');
  await waitFor(async () => (await script(driver, "const s = document.querySelector('.cm-content').cmTile.root.view.state; return s.sliceDoc(s.selection.main.from, s.selection.main.to)")) === 'renskrevet to', 'the paragraph selected');
  const selected = await script(driver, "const s = document.querySelector('.cm-content').cmTile.root.view.state; return s.sliceDoc(s.selection.main.from, s.selection.main.to)");
  await clickOn(driver, '.cl-clean');
  await waitFor(() => program.prompt().includes(selected) && program.prompt().includes('renskriver'), 'the clean-up reaching the tool', 60000);
  // Typing at the end of the range while the answer is on its way.
  await focusWindowForKeys(driver);
  await caretAt(driver, 'renskrevet');
  xdotool('key', 'End');
  xdotool('type', '--delay', '40', ' QQ');
  await waitFor(async () => (await docText(driver)).includes(`${selected} QQ`), 'the typed words');
  writeFileSync(held, '');
  const saved = await savedText(file, 'the clean-up in the clippings', (t) => t.includes('kx:parkeret'));
  assert.ok(saved.includes(`\n${selected} QQ\n`), `the writer's text as typed: ${JSON.stringify(saved)}`);
  assert.match(saved, /kx:parkeret[^\n]*\nRENSKREVET TO\.\n-->/);
  assert.ok(!saved.slice(0, saved.indexOf('<!-- kx:parkeret')).includes('RENSKREVET'), saved);
  // The next keys land after the typed words, not at the range's start.
  xdotool('type', '--delay', '40', ' ZZ');
  await waitFor(async () => (await docText(driver)).includes(`${selected} QQ ZZ`), 'the keys after the answer where the caret was');
  assert.equal(await caret(driver), (await docText(driver)).indexOf(' QQ ZZ') + ' QQ ZZ'.length);
});
