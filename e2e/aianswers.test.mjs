// What the AI help does with an answer, in the real program with the fake
// `claude` on PATH and the fake page server: a research answer is stored
// with its members in their order, trim and clean-up work on the whole body
// around a footnote definition further up, a clean-up's notice shows behind
// a failed trim's error, and an answer of 50 MB is refused with the text
// untouched and the page answering. Needs an unlocked keyring for the seal.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { editorAtEnd, noSecretService, savedText, showAiTab, startWithFakeClaude, waitFor } from './helpers.mjs';

const script = (driver, code, ...args) => driver.executeScript(code, ...args);
const skip = noSecretService();

const INIT = JSON.stringify({ type: 'system', subtype: 'init', apiKeySource: 'none' });
const result = (structured) => JSON.stringify({ type: 'result', is_error: false, structured_output: structured });
const answering = (structured) => ({ steps: [{ line: INIT }, { line: result(structured) }] });

const PAGES = {
  'kilde.test/by': [{ body: '<p>Byen har 60.000 indbyggere i dag.</p>' }],
  'anden.test/aar': [{ body: '<p>Byen blev grundlagt omkring år 1250.</p>' }],
};

async function startAi(claude, text) {
  const program = await startWithFakeClaude('By.md', text, claude, PAGES);
  try {
    await watchBanner(program.driver);
  } catch (err) {
    await program.stop();
    throw err;
  }
  return program;
}

const click = (driver, css) => script(driver, `document.querySelector(${JSON.stringify(css)}).click()`);
const send = (driver, detail) => script(driver, `window.dispatchEvent(new CustomEvent("kx-claude", { detail: ${JSON.stringify(detail)} }))`);
const watchBanner = (driver) =>
  script(driver, `
    window.__kxBannerLog = [];
    const el = document.getElementById('banner');
    const note = () => {
      const t = el.querySelector('.banner-bar span')?.textContent;
      if (t && window.__kxBannerLog.at(-1) !== t) window.__kxBannerLog.push(t);
    };
    new MutationObserver(note).observe(el, { childList: true, subtree: true });`);
const bannerLog = (driver) => script(driver, 'return window.__kxBannerLog ?? []');
const sawBanner = (driver, test) =>
  waitFor(async () => (await bannerLog(driver)).find((m) => test(m)), 'the banner message', 60000);

function blockData(saved) {
  const at = saved.indexOf('<!-- kx:claude');
  assert.ok(at >= 0, saved);
  return JSON.parse(saved.slice(saved.indexOf('\n', at) + 1, saved.indexOf('\n-->', at)));
}

test('a research answer is stored with the members of every object in their order', { skip }, async () => {
  // The model gives the members in an order of its own, differing from object to object.
  const findings = {
    findings: [
      { source: { date: '2024', quote: 'Byen har 60.000 indbyggere i dag.', url: 'https://kilde.test/by', title: 'Kommunen', publisher: 'Byen' }, summary: 'Tallet står der.' },
      { summary: 'Året står der.', source: { publisher: 'Arkivet', url: 'https://anden.test/aar', title: 'Arkivet', quote: 'Byen blev grundlagt omkring år 1250.', date: '' } },
    ],
  };
  const program = await startAi(answering(findings), 'Byen har 60.000 indbyggere.\n');
  const { driver, file } = program;
  try {
    await showAiTab(driver);
    await script(driver, `
      const field = document.querySelector('.cl-ask input');
      field.value = 'Hvor mange bor i byen?';
      field.dispatchEvent(new Event('input'));
      field.form.requestSubmit();`);
    const saved = await savedText(file, 'the research block', (t) => t.includes('<!-- kx:claude'));
    const data = blockData(saved);
    for (const f of data.findings) {
      assert.deepEqual(Object.keys(f), ['summary', 'source']);
      assert.deepEqual(Object.keys(f.source), ['title', 'url', 'quote', 'publisher', 'date', 'check']);
    }
    assert.equal(data.findings[0].source.check, 'fundet');
  } finally {
    await program.stop();
  }
});

const NOTED = 'Byen er meget stor.[^1]\n\n[^1]: Kilden står her.\n\nDen er også meget gammel.\n\n[^2]: Sidst.\n';

test('trim and clean-up take the whole body around a footnote definition further up', { skip }, async () => {
  const cuts = { cuts: [{ quote: 'meget gammel', reason: 'fyld' }, { quote: 'Kilden står her.', reason: 'x' }] };
  const program = await startAi(answering(cuts), NOTED);
  const { driver, file, record, setClaude } = program;
  try {
    await showAiTab(driver);
    await send(driver, 'cut');
    const dimmed = await savedText(file, 'the dimmed place', (t) => t.includes('{--meget gammel--}'));
    assert.ok(dimmed.includes('[^1]: Kilden står her.\n'), 'the definition is not dimmed');
    assert.ok(readFileSync(path.join(record, 'claude.stdin'), 'utf8').includes('Den er også meget gammel.'));

    setClaude(answering({ tekst: 'Byen er meget stor.[^1]\n\n[^1]: Kilden står her.\n\nDen er også {--meget gammel--}!', uklare: [] }));
    await send(driver, 'clean');
    const cleaned = await savedText(file, 'the cleaned text', (t) => t.includes('gammel--}!'));
    assert.ok(cleaned.startsWith('Byen er meget stor.[^1]\n\n[^1]: Kilden står her.\n\nDen er også {--meget gammel--}!\n\n[^2]: Sidst.\n'), cleaned);
  } finally {
    await program.stop();
  }
});

test('after a failed trim leaves its error, a clean-up of a selection still says what it did', { skip }, async () => {
  const program = await startAi({ steps: [{ line: INIT }, { line: result({ forkert: [] }) }] }, 'byen er stor. den er gammel.\n');
  const { driver, file, setClaude } = program;
  try {
    await showAiTab(driver);
    await send(driver, 'cut');
    await sawBanner(driver, (m) => m === 'Svaret havde ikke den aftalte form.');
    setClaude(answering({ tekst: 'Byen er stor.', uklare: [{ nr: 1, teksten: 'stor', bud: 'stor' }] }));
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.chord(Key.CONTROL, Key.HOME));
    for (let i = 0; i < 13; i++) await content.sendKeys(Key.chord(Key.SHIFT, Key.ARROW_RIGHT));
    await waitFor(() => script(driver, 'return document.getSelection().toString() === "byen er stor."'), 'the selection');
    await send(driver, 'clean');
    await savedText(file, 'the cleaned selection', (t) => t.startsWith('Byen er stor.'));
    const notice = await sawBanner(driver, (m) => m.startsWith('Renskrevet.'));
    assert.equal(notice, 'Renskrevet. Den gamle tekst ligger i Fraklip, og 1 uklare steder står i en kommentar lige efter det renskrevne. Ctrl+Z fortryder.');
  } finally {
    await program.stop();
  }
});

test('a fact-check answer of 50 MB is refused: the text stays as it was and the page answers', { skip }, async () => {
  const text = 'Byen har 60.000 indbyggere. Den blev grundlagt i 1250 ved åen.\n';
  const big = {
    big: 50_000_000,
    head: '{"type":"result","is_error":false,"structured_output":{"claims":[{"quote":"Byen har 60.000 indbyggere.","verdict":"korrekt","explanation":"',
    tail: '","sources":[]}]}}',
  };
  const program = await startAi({ steps: [{ line: INIT }, big] }, text);
  const { driver, file } = program;
  try {
    await showAiTab(driver);
    await click(driver, '.cl-factcheck');
    await waitFor(
      async () => (await script(driver, 'return document.querySelector(".cl-error")?.textContent ?? ""')) === 'Svaret havde ikke den aftalte form.',
      'the refusal in the tab',
      120000,
    );
    const content = await editorAtEnd(driver);
    await content.sendKeys('Slut.');
    const saved = await savedText(file, 'the typing', (t) => t.includes('Slut.'));
    assert.equal(saved, text + 'Slut.');
  } finally {
    await program.stop();
  }
});
