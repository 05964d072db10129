// Slash commands and suggestions in the real program: "/dato" and Enter
// puts today's date in the saved text; a suggested replacement shows in
// place and its bubble's "Godtag" keeps the new text. Screenshots of the
// menu and the bubble go to e2e/out.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { editorAtEnd, holdsFor, pageShot, root, startWithText, waitFor } from './helpers.mjs';

function launch(text, settings = {}) {
  return startWithText('Prøve.md', text, settings);
}

const lineText = (driver, n) =>
  driver.executeScript('const l = document.querySelectorAll(".cm-content .cm-line")[arguments[0]]; return l ? l.textContent : null;', n);


async function shoot(driver, name) {
  const dir = path.join(root, 'e2e', 'out');
  mkdirSync(dir, { recursive: true });
  await pageShot(driver, path.join(dir, name));
}

const MONTHS = ['januar', 'februar', 'marts', 'april', 'maj', 'juni', 'juli', 'august', 'september', 'oktober', 'november', 'december'];

test('"/dato" and Enter put the date in the saved text', async () => {
  const program = await launch('Skrevet\n');
  try {
    const { driver, file } = program;
    const content = await editorAtEnd(driver);
    await content.sendKeys('Hej /');
    await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-cmd-menu")'), 'the menu on "/"');
    const sections = await driver.executeScript('return [...document.querySelectorAll(".kx-cmd-menu completion-section")].map((s) => s.textContent)');
    assert.deepEqual(sections, ['Skabeloner', 'Omform', 'Tjek', 'AI']);
    await shoot(driver, 'slash-menu-sections.png');
    await content.sendKeys('da');
    await waitFor(
      () => driver.executeScript('const o = document.querySelector(".kx-cmd-menu li[aria-selected]"); return o && o.textContent.startsWith("/dato")'),
      'the date command first',
    );
    await shoot(driver, 'slash-menu.png');
    await content.sendKeys(Key.ENTER);
    const now = new Date();
    const date = `${now.getDate()}. ${MONTHS[now.getMonth()]} ${now.getFullYear()}`;
    await waitFor(() => readFileSync(file, 'utf8') === `Skrevet\nHej ${date}\n` || readFileSync(file, 'utf8') === `Skrevet\nHej ${date}`, 'the date saved').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });
    assert.equal(await driver.executeScript('return !!document.querySelector(".kx-cmd-menu")'), false);
    // Right after a letter the slash is only a slash.
    await content.sendKeys('x/');
    await waitFor(() => driver.executeScript('return document.querySelector(".cm-content").textContent.includes("x/")'), 'the slash in the text');
    await holdsFor(async () => !(await driver.executeScript('return !!document.querySelector(".kx-cmd-menu")')), 'no command menu after "x/"', 300);
  } finally {
    await program.stop();
  }
});

test('a letter template: its field takes the typing, Tab goes on to its end', async () => {
  const program = await launch('Udkast\n', { authorName: 'Ida Holm' });
  try {
    const { driver, file } = program;
    const content = await editorAtEnd(driver);
    await content.sendKeys('/brev');
    await waitFor(
      () => driver.executeScript('const o = document.querySelector(".kx-cmd-menu li[aria-selected]"); return o && o.textContent.startsWith("/brev")'),
      'the letter command first',
    );
    await content.sendKeys(Key.ENTER);
    await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-stop-active")'), 'the active stop marked');
    // The first fill-in is selected, so typing replaces its default.
    assert.equal(await driver.executeScript('return document.querySelector(".kx-stop-active").textContent'), 'navn');
    assert.equal(await driver.executeScript('return window.getSelection().toString()'), 'navn');
    await content.sendKeys('Ole', Key.TAB, '!');
    const now = new Date();
    const date = `${now.getDate()}. ${MONTHS[now.getMonth()]} ${now.getFullYear()}`;
    const expected = `Udkast\n${date}\n\nKære Ole\n\n\n\nVenlig hilsen\nIda Holm!`;
    await waitFor(() => readFileSync(file, 'utf8').replace(/\n$/, '') === expected, 'the filled letter saved').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });
  } finally {
    await program.stop();
  }
});

test('a suggestion shows in place, and its bubble accepts it', async () => {
  const program = await launch('Et {~~gammelt~>nyt~~} ord {>>tjek<<} her.\n\nSlut.\n');
  try {
    const { driver, file } = program;
    await editorAtEnd(driver);
    await waitFor(async () => (await lineText(driver, 0)) === 'Et gammeltnyt ord tjek her.', 'the marks hidden');
    const classes = await driver.executeScript(
      'return [".kx-rev-old", ".kx-rev-new", ".kx-note"].map((c) => [...document.querySelectorAll(c)].map((e) => e.textContent).join(""))',
    );
    assert.deepEqual(classes, ['gammelt', 'nyt', 'tjek']);
    // The caret inside the suggestion brings the bubble.
    await driver.findElement(By.css('.kx-rev-old')).click();
    await waitFor(() => driver.executeScript('return !!document.querySelector(".kx-suggest-bubble")'), 'the bubble');
    const label = await driver.executeScript('return document.querySelector(".kx-suggest-bubble span").textContent');
    assert.equal(label, 'Erstat');
    await shoot(driver, 'suggestion-bubble.png');
    const accept = await driver.findElement(By.xpath('//div[contains(@class,"kx-suggest-bubble")]/button[1]'));
    await accept.click();
    await waitFor(() => readFileSync(file, 'utf8') === 'Et nyt ord {>>tjek<<} her.\n\nSlut.\n', 'the accepted text saved').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });
  } finally {
    await program.stop();
  }
});
