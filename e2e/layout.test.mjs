// Layout faults a writer meets, in the real window: a window name that is
// valid UTF-8 for a file named in Latin-1, a huge goal that stays inside the
// window, a goal dialog that leaves the corner's own line free, and a
// heading's "#" in sight with both side panels pinned. Screenshots light and dark.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { invokeFromPage, shootPage, shootScreen, startWithText, waitFor } from './helpers.mjs';

const TAG = '<!-- kx:maal type=hoejst antal=1e308 enhed=anslag -->\n';

const rectOf = (driver, css) =>
  driver.executeScript('const e = document.querySelector(arguments[0]); if (!e) return null; const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };', css);
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test('window name, huge goal, goal dialog and heading marks stay right', async () => {
  const program = await startWithText('Lang.md', `## Overskrift\n\nEn kort tekst.\n\n${TAG}`, { theme: 'lys' });
  const { driver, file } = program;
  try {
    await driver.manage().window().setRect({ width: 1280, height: 800 });

    // A file named in Latin-1: the window's name is valid UTF-8 and keeps its letters.
    const folder = path.dirname(file);
    writeFileSync(Buffer.concat([Buffer.from(`${folder}/K`), Buffer.from([0xe6]), Buffer.from('rlighed.md')]), 'Tekst\n');
    // The page writes a byte of a name that is not UTF-8 as U+EF00 plus the byte.
    assert.ok(await invokeFromPage(driver, 'open_document', { path: `${folder}/K\uefe6rlighed.md` }));
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    const name = await waitFor(() => {
      const r = spawnSync('xprop', ['-id', String(xid), '_NET_WM_NAME'], { encoding: 'buffer' });
      const out = r.stdout.toString('utf8');
      return out.includes('rlighed') ? r.stdout : null;
    }, 'the window name');
    assert.doesNotThrow(() => new TextDecoder('utf-8', { fatal: true }).decode(name), 'valid UTF-8');
    assert.match(name.toString('utf8'), /= "Kærlighed"/);

    // The huge goal: the corner's lines stay inside the window.
    const count = await driver.findElement(By.id('count'));
    await waitFor(async () => (await driver.executeScript('return document.querySelector("#count .count-short")?.textContent ?? ""')).includes('1E308'), 'the goal in the corner');
    await driver.actions().move({ origin: count }).perform();
    await waitFor(() => driver.executeScript('return getComputedStyle(document.querySelector("#count .count-long")).opacity === "1"'), 'the long line');
    const width = await driver.executeScript('return window.innerWidth');
    for (const css of ['#count .count-short', '#count .count-long']) {
      const r = await rectOf(driver, css);
      assert.ok(r.left >= 0 && r.right <= width, `${css} inside the window: ${JSON.stringify(r)}`);
    }
    await shootPage(driver, 'layout-goal-light.png');

    // The dialog leaves "Ret mål" free.
    await driver.findElement(By.css('#count .count-long button')).click();
    await waitFor(() => driver.findElement(By.css('form.goal-pop')), 'the goal dialog');
    await driver.actions().move({ origin: count }).perform();
    const dialog = await rectOf(driver, 'form.goal-pop');
    const edit = await rectOf(driver, '#count .count-long button');
    assert.ok(!overlaps(dialog, edit), `the dialog ${JSON.stringify(dialog)} leaves "Ret mål" ${JSON.stringify(edit)} free`);
    // The driver's screenshot stalls with this dialog open; the X server's does not.
    shootScreen('layout-goal-dialog-light.png');
    await driver.executeScript('document.body.classList.add("dark")');
    await waitFor(() => driver.executeScript('return getComputedStyle(document.body).colorScheme === "dark"'), 'the dark theme');
    shootScreen('layout-goal-dialog-dark.png');
    await driver.executeScript('document.querySelector("form.goal-pop button:not([type=submit]):not(.goal-remove)").click()');

    // Both side panels pinned at 1280 px: the heading's marks are not cut off.
    await driver.executeScript('document.body.classList.add("left-pinned", "right-pinned")');
    // The marks show on the caret's line.
    const content = await driver.findElement(By.css('.cm-content'));
    await content.click();
    await content.sendKeys(Key.chord(Key.CONTROL, Key.HOME));
    const mark = await waitFor(async () => {
      const r = await rectOf(driver, '.kx-hmark');
      const main = await rectOf(driver, '#main');
      return r && main ? { mark: r, main } : null;
    }, 'the heading mark');
    assert.ok(mark.mark.left >= mark.main.left, `the mark ${JSON.stringify(mark.mark)} inside the text's area ${JSON.stringify(mark.main)}`);
    await shootPage(driver, 'layout-heading-pinned-dark.png');
    await driver.executeScript('document.body.classList.remove("dark")');
    await shootPage(driver, 'layout-heading-pinned-light.png');

    // The widest marks, a level-6 heading's, at 1024 and 1280 px: whole, inside the scroller that would clip them.
    await driver.executeScript(`const view = document.querySelector('.cm-content').cmTile.root.view;
      view.dispatch({ changes: { from: 0, insert: '###### Seks\\n\\n' }, selection: { anchor: 2 }, userEvent: 'input.type' });`);
    for (const width of [1024, 1280]) {
      await driver.manage().window().setRect({ width, height: 800 });
      await waitFor(() => driver.executeScript('return window.innerWidth === arguments[0]', width), `the window ${width} px wide`);
      const six = await waitFor(() => driver.executeScript(`
        const m = [...document.querySelectorAll('.kx-hmark')].find((e) => e.textContent.startsWith('######'));
        if (!m) return null;
        const r = m.getBoundingClientRect();
        const s = document.querySelector('.cm-scroller').getBoundingClientRect();
        const main = document.querySelector('#main').getBoundingClientRect();
        return { mark: r.left, scroller: s.left, main: main.left };`), 'the level-6 heading mark');
      assert.ok(six.mark >= six.scroller && six.mark >= six.main, `${width} px: the level-6 marks are whole: ${JSON.stringify(six)}`);
    }
    await shootPage(driver, 'layout-heading6-pinned.png');
  } finally {
    await program.stop();
  }
});

test('text under the title bar fades into the ground without a mask, and clicks there reach the text', async () => {
  let text = '# Fortælling\n\n';
  for (let i = 0; i < 40; i++) text += 'Det var en mørk og stormfuld nat, og vinden rev i tagene over byen. '.repeat(3) + '\n\n';
  const program = await startWithText('Lang.md', text);
  const { driver } = program;
  try {
    await driver.executeScript('document.querySelector(".cm-scroller").scrollTop = 333');
    const fade = await waitFor(() => driver.executeScript(`
      if (!document.body.classList.contains('has-titlebar')) return null;
      const scroller = document.querySelector('.cm-scroller');
      const s = getComputedStyle(scroller);
      const after = getComputedStyle(document.getElementById('editor'), '::after');
      const top = scroller.getBoundingClientRect().top;
      const hit = document.elementFromPoint(scroller.getBoundingClientRect().left + scroller.clientWidth / 2, top + 40);
      return {
        mask: [s.maskImage, s.webkitMaskImage].filter((m) => m && m !== 'none'),
        content: after.content, top: after.top, height: after.height, image: after.backgroundImage,
        ground: getComputedStyle(document.querySelector('.cm-editor')).backgroundColor,
        clickReachesText: !!hit && !!hit.closest('.cm-content'),
      };`), 'the editor under its title bar');
    // A mask would paint the whole text into a layer of its own at every frame.
    assert.deepEqual(fade.mask, [], 'no mask on the scroller');
    assert.equal(fade.content, '""');
    assert.equal(fade.top, '0px');
    assert.equal(fade.height, '48px');
    assert.ok(fade.image.startsWith(`linear-gradient(${fade.ground}`), `from the editor's ground (${fade.ground}): ${fade.image}`);
    assert.ok(fade.clickReachesText, 'a click in the fade reaches the text');
    // Read only (no title bar of its own there): no fade.
    await driver.executeScript('document.body.classList.add("ro")');
    assert.equal(await driver.executeScript(`return getComputedStyle(document.getElementById('editor'), '::after').content`), 'none');
  } finally {
    await program.stop();
  }
});
