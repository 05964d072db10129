// The Versions tab in the real program: a text changed by another program and
// then typed into lists its versions under "I dag"; one is shown read-only in
// the striped frame, restored into the file, compared with the text now and
// named from its menu.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { invokeFromPage, pageShot, root, startWithText, waitFor } from './helpers.mjs';

async function shoot(driver, name) {
  const dir = path.join(root, 'e2e', 'out');
  mkdirSync(dir, { recursive: true });
  await pageShot(driver, path.join(dir, name));
}

const editorText = (driver) => driver.executeScript('return document.querySelector(".cm-content").innerText');

// The rows as "time | description", headings as "# label".
const listed = (driver) =>
  driver.executeScript(`return [...document.querySelectorAll(".lv-versions .vs-day, .lv-versions .vs-row")].map((el) =>
    el.classList.contains("vs-day") ? "# " + el.textContent : el.querySelector(".vs-what").textContent)`);

async function rowFor(driver, what) {
  return driver.executeScript(
    `return [...document.querySelectorAll(".lv-versions .vs-row")].find((r) => r.querySelector(".vs-what")?.textContent === arguments[0]) ?? null`,
    what,
  );
}

async function clickButton(driver, label) {
  const buttons = await driver.findElements(By.css('.vs-bar button'));
  for (const b of buttons) {
    if ((await b.getText()) === label) return b.click();
  }
  throw new Error(`no button ${label}`);
}

test('versions are listed by day, shown read-only, restored, compared and named', async () => {
  const original = 'Første linje.\n';
  const outside = 'Første linje.\nRettet af et andet program.\n';
  const program = await startWithText('Versioner.md', original);
  try {
    const { driver, file } = program;
    const versions = () => invokeFromPage(driver, 'history_list', { path: file });
    await waitFor(async () => (await versions())?.length === 1, 'the first version');

    // Another program changes the file; the window follows it.
    writeFileSync(file, outside);
    await waitFor(async () => (await editorText(driver)).includes('Rettet af et andet program.'), 'the outside change');
    await waitFor(async () => (await versions())?.[0]?.source === 'external', 'the external version');

    const content = await driver.findElement(By.css('.cm-content'));
    await content.click();
    await content.sendKeys(Key.chord(Key.CONTROL, Key.END));
    await content.sendKeys('Skrevet her.');
    const typed = `${outside}Skrevet her.`;
    await waitFor(() => readFileSync(file, 'utf8') === typed, 'the typing saved');
    await waitFor(async () => (await versions())?.[0]?.source === 'app', 'the app version');

    // The left panel on its Versions tab.
    await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: true } }))');
    // Pinned, so that it stays while the pointer works in the text.
    const click = (how) =>
      waitFor(async () => {
        try {
          await driver.findElement(how).click();
          return true;
        } catch {
          return false;
        }
      }, `a click on ${how}`);
    await waitFor(() => driver.executeScript('return document.body.classList.contains("left-open")'), 'the left panel');
    await driver.executeScript('[...document.querySelectorAll("#left .panel-foot .icon-btn")].at(-1).click()');
    assert.ok(await driver.executeScript('return document.body.classList.contains("left-pinned")'));
    await click(By.id('lp-tab-versioner'));
    let seen = null;
    await waitFor(async () => {
      seen = await listed(driver);
      // A choice made before the panel had settled is made again.
      if (seen.length === 0) await driver.executeScript('document.getElementById("lp-tab-versioner")?.click()');
      return seen.length === 4;
    }, 'the list').catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(seen)}`);
    });
    const list = await listed(driver);
    assert.equal(list[0], '# I dag');
    assert.equal(list[2], 'Rettet udefra');
    assert.equal(list[3], 'Første udgave');
    assert.match(list[1], /Første linje|Skrevet/);
    await shoot(driver, 'versions-list.png');

    // A click shows the outside version read-only in the striped frame.
    const outsideRow = await rowFor(driver, 'Rettet udefra');
    assert.ok(outsideRow, JSON.stringify(list));
    await outsideRow.click();
    await waitFor(() => driver.executeScript('return document.body.classList.contains("previewing")'), 'the preview');
    await waitFor(async () => (await editorText(driver)).trim() === outside.trim(), 'the old text');
    assert.equal(await driver.executeScript('return document.querySelector(".cm-content").contentEditable'), 'false');
    // An edit that comes some other way (a menu's fix, a command, the help) is refused with a word.
    await driver.executeScript(`const view = document.querySelector('.cm-content').cmTile.root.view;
      view.dispatch({ changes: { from: 0, insert: 'Rettet ' }, userEvent: 'input.stylefix' });`);
    const said = await waitFor(
      () => driver.executeScript('return [...document.querySelectorAll(".kx-notify, .banner-bar")].map((b) => b.textContent).join(" | ") || null'),
      'the refusal',
    );
    assert.match(said, /Der vises en ældre udgave af teksten\. Gå tilbage til nu for at rette i teksten\./);
    assert.equal((await editorText(driver)).trim(), outside.trim(), 'the shown version is unchanged');
    const bar = await driver.findElement(By.css('.vs-bar')).getText();
    assert.match(bar, /^I dag kl\. \d\d\.\d\d/);
    await shoot(driver, 'versions-preview.png');
    // The refusal's notice is put away, as the writer would, so that it
    // covers no button below it.
    await driver.executeScript('for (const b of document.querySelectorAll(".kx-notify button")) b.click();');
    await waitFor(() => driver.executeScript('return !document.querySelector(".kx-notify")'), 'the refusal put away');

    // Restored: the file holds it after the autosave, and the text it
    // replaced is still a version.
    await clickButton(driver, 'Gendan denne udgave');
    await waitFor(() => driver.executeScript('return !document.body.classList.contains("previewing")'), 'the preview to end');
    await waitFor(() => readFileSync(file, 'utf8') === outside, 'the restored text in the file', 20000);
    const after = await waitFor(async () => {
      const v = await versions();
      return v && v.length >= 4 ? v : null;
    }, 'the versions after the restore');
    const texts = [];
    for (const v of after) texts.push((await invokeFromPage(driver, 'history_get', { id: v.id })).text);
    assert.equal(texts[0], outside);
    assert.ok(texts.includes(typed), `the replaced text is kept: ${JSON.stringify(texts)}`);
    await waitFor(async () => (await listed(driver)).length === after.length + 1, 'the list rebuilt').catch(async (err) => {
      const cls = await driver.executeScript('return document.body.className + " tab:" + localStorage.getItem("kx-left-tab")');
      await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-versions"))');
      await waitFor(async () => (await listed(driver)).length === after.length + 1, 'the list after kx-versions', 1500).catch(() => {});
      throw new Error(`${err.message}: ${cls} ${JSON.stringify(await listed(driver))} ${JSON.stringify(after)}`);
    });

    // Compared with now: the typed words come back as a suggested deletion.
    const typedRow = await waitFor(async () => {
      const rows = await driver.findElements(By.css('.lv-versions .vs-row'));
      return rows[1] ?? null;
    }, 'the typed version');
    await typedRow.click();
    await waitFor(() => driver.executeScript('return document.body.classList.contains("previewing")'), 'the second preview');
    await clickButton(driver, 'Sammenlign med nu');
    await waitFor(async () => (await editorText(driver)).includes('{~~'), 'the marks');
    assert.match(await editorText(driver), /\{~~.*Skrevet her\..*~>~~\}/s);
    const notice = await waitFor(async () => {
      const t = await driver.executeScript('const b = document.getElementById("banner"); return b ? b.innerText : ""');
      return t && t.includes('forskel') ? t : null;
    }, 'the compare notice');
    assert.match(notice, /1 forskelle fra den udgave er markeret\. Godtag beholder det nye, afvis går tilbage\./);
    await shoot(driver, 'versions-compare.png');

    // Named from the row's menu.
    const first = await rowFor(driver, 'Første udgave');
    // The menu through the page's own event: a synthetic right click can leave
    // this driver waiting.
    await driver.executeScript(
      `const r = arguments[0].getBoundingClientRect();
       arguments[0].dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 5 }))`,
      first,
    );
    const item = await waitFor(async () => {
      const items = await driver.findElements(By.css('[role=menu] [role=menuitem]'));
      for (const i of items) if ((await i.getText()) === 'Navngiv versionen') return i;
      return null;
    }, 'the menu');
    await item.click();
    const field = await driver.findElement(By.css('.lv-versions .lib-rename'));
    // (Shifted and non-ASCII letters do not come through this driver's key events.)
    await field.sendKeys('sendt til forlaget', Key.ENTER);
    await waitFor(async () => (await listed(driver)).includes('sendt til forlaget'), 'the name in the list').catch(async (err) => {
      const labels = (await versions()).map((v) => v.label);
      const focus = await driver.executeScript('const a = document.activeElement; return a ? a.tagName + "." + a.className : "-"');
      throw new Error(`${err.message}: ${JSON.stringify(labels)} ${JSON.stringify(await listed(driver))} ${focus}`);
    });
    await shoot(driver, 'versions-named.png');
  } finally {
    await program.stop();
  }
});
