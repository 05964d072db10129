// The help tab in the real program: a fact-check block sealed on this
// computer lists its claims worst first, marking a claim rewrites the block in
// the saved file, a block changed by one letter shows as not checked here,
// a model's text stays text; and a check command's findings become cards
// that dim the text, turn "gone" when the place is edited away, and stop at
// 100. Needs an unlocked keyring for the seal.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { editorAtEnd, invokeFromPage, panelSettled, savedText, shootScreen, startWithText, waitFor } from './helpers.mjs';

const source = (quote) => ({ title: 'Byens historie', url: 'https://example.org/by', quote, publisher: 'Byarkivet', date: '', check: 'fundet' });
const CLAIMS = [
  { quote: 'Borgmesteren hedder Hansen', verdict: 'korrekt', explanation: 'Det står i arkivet.', sources: [source('Borgmester Hansen blev valgt i 2021')] },
  { quote: 'Byen har 100.000 indbyggere', verdict: 'forkert', explanation: 'Tallet er 60.000. <img src=x onerror=alert(1)>', sources: [source('Byen har 60.000 indbyggere i dag')] },
  { quote: 'Den blev grundlagt i 1200', verdict: 'upræcis', explanation: 'Snarere omkring 1250.', sources: [source('grundlagt omkring år 1250 ved åen')] },
];
const BODY = 'Byen har 100.000 indbyggere. Den blev grundlagt i 1200. Borgmesteren hedder Hansen.\n\n';

// The block as the panel writes it (the JSON holds nothing that needs escaping here).
const blockText = (claims, seal) =>
  `<!-- kx:claude id=c1 type=faktatjek dato=2026-03-05\n${JSON.stringify({ what: 'hele teksten', claims, seal })}\n-->\n`;

const script = (driver, code, ...args) => driver.executeScript(code, ...args);
const saved = savedText;

// The seal of the claims, made by this computer's key from a page of the program.
async function sealOf(claims) {
  const program = await startWithText('Segl.md', 'Forsegling.\n');
  try {
    const seal = await invokeFromPage(program.driver, 'seal_text', { text: JSON.stringify(claims) });
    assert.match(String(seal), /^[0-9a-f]{64}$/, 'the keyring gives a seal');
    return seal;
  } finally {
    await program.stop();
  }
}

// Pins the right panel open and shows the help tab.
async function openHelpTab(driver) {
  await driver.findElement(By.css('.cm-content')).sendKeys(Key.chord(Key.CONTROL, 'e'));
  const tab = await waitFor(async () => {
    const t = await driver.findElement(By.css('#rp-tab-claude'));
    return (await t.isDisplayed()) && t;
  }, 'the help tab in the rail');
  assert.equal(await tab.getText(), 'AI-hjælp');
  await waitFor(async () => {
    await tab.click();
    return script(driver, 'return document.querySelector(".rp-body")?.dataset.tab === "claude"');
  }, 'the help tab shown');
}

const bannerText = (driver) => script(driver, 'return document.querySelector(".banner-bar span")?.textContent ?? null');

test('a sealed fact-check: claims worst first, marks reach the file, the last asks to remove the block', async () => {
  const seal = await sealOf(CLAIMS);
  const program = await startWithText('By.md', BODY + blockText(CLAIMS, seal));
  try {
    const { driver, file } = program;
    await openHelpTab(driver);
    await waitFor(() => script(driver, 'return document.querySelectorAll(".cl-block .cl-claim").length === 3 && !!document.querySelector(".cl-block .cl-srcbox")'), 'the claims, checked');
    const claims = await script(
      driver,
      `return [...document.querySelectorAll('.cl-block .cl-claim')].map((c) => ({
         status: c.dataset.status, quote: c.querySelector('.cl-quote').textContent,
         more: c.querySelector('.cl-more')?.textContent ?? null, sources: c.querySelectorAll('.cl-srcbox').length }))`,
    );
    assert.deepEqual(claims, [
      { status: 'forkert', quote: 'Byen har 100.000 indbyggere', more: null, sources: 1 },
      { status: 'upræcis', quote: 'Den blev grundlagt i 1200', more: null, sources: 1 },
      { status: 'korrekt', quote: 'Borgmesteren hedder Hansen', more: 'vis kilden', sources: 0 },
    ]);
    assert.equal(await script(driver, 'return document.querySelector(".cl-tally").textContent'), '3 påstande: 1 forkert, 1 upræcis og 1 korrekt. 0 af 2 håndteret.');
    assert.equal(await script(driver, 'return document.querySelector(".cl-foreign")'), null);
    assert.equal(await script(driver, 'return document.querySelector(".cl-cite").textContent'), '»Byen har 60.000 indbyggere i dag«');
    // The model's text is text: the tag shows as written and makes no element.
    assert.equal(await script(driver, 'return document.querySelectorAll(".rp-body img").length'), 0);
    assert.match(await script(driver, 'return document.querySelector(".cl-claim .cl-verdict").textContent'), /Tallet er 60\.000\. <img src=x onerror=alert\(1\)>$/);
    shootScreen('assistant-factcheck.png');

    await panelSettled(driver);
    await driver.findElement(By.css('.cl-claim[data-status="forkert"] .cl-tick')).click();
    const marked = await saved(file, 'the mark in the saved block', (t) => t.includes('"handled":{"1":{"how":"står","date":"'));
    assert.ok(marked.includes(`"seal":"${seal}","handled"`), 'the mark comes after the seal');
    await waitFor(async () => (await bannerText(driver)) === 'Påstanden er håndteret.', 'the handled banner');

    await panelSettled(driver);
    assert.match(await script(driver, 'return document.querySelector(".cl-tally").textContent'), / 1 af 2 håndteret\.$/);
    await driver.findElement(By.css('.cl-claim[data-status="upræcis"] .cl-tick')).click();
    await saved(file, 'both marks saved', (t) => /"handled":\{"1":\{[^}]*\},"2":\{"how":"står"/.test(t));
    await waitFor(async () => (await bannerText(driver)) === 'Alle påstande er håndteret. Fjern faktatjekket fra teksten?', 'the offer to remove the block');
    await driver.findElement(By.xpath("//*[contains(@class,'banner-bar')]//button[normalize-space(.)='Fjern']")).click();
    const after = await saved(file, 'the block removed', (t) => !t.includes('kx:claude'));
    assert.equal(after.trimEnd(), BODY.trimEnd());
  } finally {
    await program.stop();
  }
});

test('the same block with one letter changed shows as not checked here', async () => {
  const seal = await sealOf(CLAIMS);
  const changed = structuredClone(CLAIMS);
  changed[0].explanation = 'Det står i arkivat.';
  const program = await startWithText('By.md', BODY + blockText(changed, seal));
  try {
    const { driver } = program;
    await openHelpTab(driver);
    const note = await waitFor(() => script(driver, 'return document.querySelector(".cl-foreign")?.textContent ?? null'), 'the note on the block');
    assert.equal(note, 'Fra filen, ikke tjekket her. Kør faktatjekket igen for at få kilderne efterprøvet.');
    const statuses = await script(driver, 'return [...document.querySelectorAll(".cl-block .cl-claim")].map((c) => c.dataset.status)');
    assert.deepEqual(statuses, ['ikke efterprøvet', 'ikke efterprøvet', 'ikke efterprøvet']);
    assert.equal(await script(driver, 'return document.querySelectorAll(".cl-cite").length'), 0);
  } finally {
    await program.stop();
  }
});

// Runs "/tjek" at the end of the text and waits for its result in the help tab.
async function runCheck(driver) {
  const content = await editorAtEnd(driver);
  await content.sendKeys(Key.ENTER, '/tjek');
  await waitFor(
    () => script(driver, 'const o = document.querySelector(".kx-cmd-menu li[aria-selected]"); return !!o && o.textContent.startsWith("/tjek")'),
    'the check command first in the menu',
  );
  await content.sendKeys(Key.ENTER);
  await waitFor(() => script(driver, 'return document.querySelector(".rp-body")?.dataset.tab === "claude" && !!document.querySelector(".cr-result")'), 'the result in the help tab');
  return content;
}

test('a check result: its cards dim the text once, and a place edited away turns gone', async () => {
  const program = await startWithText('Huller.md', 'Her mangler TK et ord.\n\nSlut TK');
  try {
    const { driver, file } = program;
    await runCheck(driver);
    assert.equal(await script(driver, 'return document.querySelector(".cl-saved-head .cl-saved-title").textContent'), '/tjek: 2 fund');
    assert.equal(await script(driver, 'return document.querySelectorAll(".cr-result .cl-card").length'), 2);
    await saved(file, 'the slash gone', (t) => t === 'Her mangler TK et ord.\n\nSlut TK\n');

    const cardButton = (n, label) => driver.findElement(By.xpath(`(//*[contains(@class,'cr-result')]//*[contains(@class,'cl-card')])[${n}]//button[normalize-space(.)='${label}']`));
    await panelSettled(driver);
    await (await cardButton(1, 'Dæmp')).click();
    await saved(file, 'the dimmed place', (t) => t.startsWith('Her mangler {--TK--} et ord.'));
    // Again, now inside the dimmed passage: nothing; the comment that follows shows it.
    await panelSettled(driver);
    await (await cardButton(1, 'Dæmp')).click();
    await (await cardButton(1, 'Kommentar')).click();
    const commented = await saved(file, 'the comment after the place', (t) => /TK <!-- [^\n]+ -->--\}/.test(t));
    assert.equal(commented.split('{--').length, 2, 'one dimmed passage');

    // Everything written anew: the second card finds nothing at its next click.
    const editor = await editorAtEnd(driver);
    await editor.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await editor.sendKeys('Ny tekst.');
    await saved(file, 'the new text', (t) => !t.includes('TK'));
    await panelSettled(driver);
    await driver.findElement(By.xpath("(//*[contains(@class,'cr-result')]//*[contains(@class,'cl-card')])[2]//button[contains(@class,'cl-quote')]")).click();
    await waitFor(
      () => script(driver, 'const c = document.querySelectorAll(".cr-result .cl-card")[1]; return !!c && c.querySelector(".cl-unverified")?.textContent === "Stedet står ikke længere sådan i teksten." && !c.querySelector(".cl-tools")'),
      'the second card gone',
    );
    assert.ok(await script(driver, 'return !!document.querySelectorAll(".cr-result .cl-card")[0].querySelector(".cl-tools")'), 'the first card keeps its tools until it is needed');
    shootScreen('assistant-results.png');
  } finally {
    await program.stop();
  }
});

test('150 findings show 100 cards and the note', async () => {
  const program = await startWithText('Mange.md', `${Array(150).fill('TK').join(', ')}.\n`);
  try {
    const { driver } = program;
    await runCheck(driver);
    assert.equal(await script(driver, 'return document.querySelector(".cl-saved-title").textContent'), '/tjek: 150 fund');
    assert.equal(await script(driver, 'return document.querySelectorAll(".cr-result .cl-card").length'), 100);
    assert.equal(await script(driver, 'return [...document.querySelectorAll(".cr-result > .cl-note")].at(-1)?.textContent'), 'Her står de første 100. Ret dem, og kør kommandoen igen.');
  } finally {
    await program.stop();
  }
});
