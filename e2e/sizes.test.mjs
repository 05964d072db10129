// What a writer sees at the window sizes they use, in both languages: the
// shortcut help in rows with all its sections in reach, a text column that
// stays readable beside pinned panels, the settings' tab row whole, banners
// beside open panels and below the print view's bar, the goal dialog's radio
// labels clear of their circles, and tooltips out of the way of what a press
// opened. Screenshots of each into e2e/out.
import assert from 'node:assert/strict';
import { appendFileSync } from 'node:fs';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { invokeFromPage, pageAtRest, shootScreen, startWithText, waitFor } from './helpers.mjs';

const LANGS = [
  { lang: 'da', env: { KX_SPROG: 'da' }, settings: { language: 'da' }, help: 'Genveje', sections: ['Skriv', 'Find', 'Vis', 'Filer'] },
  { lang: 'en', env: { KX_SPROG: 'en' }, settings: { language: 'en' }, help: 'Shortcuts', sections: ['Write', 'Find', 'View', 'Files'] },
];
const SIZES = [
  [800, 600],
  [1024, 700],
  [1600, 1000],
];

async function sizeTo(driver, width, height) {
  await driver.manage().window().setRect({ width, height });
  // Inner size: the window less nothing (the program draws its own title bar).
  await waitFor(() => driver.executeScript('return innerWidth === arguments[0] && innerHeight === arguments[1]', width, height), `the window ${width}×${height}`);
}

const overlap = (a, b) => a && b && a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
const rect = (driver, css) =>
  driver.executeScript(
    'const e = document.querySelector(arguments[0]); if (!e || !e.getClientRects().length) return null; const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };',
    css,
  );

async function content(driver) {
  const el = await driver.findElement(By.css('.cm-content'));
  await waitFor(async () => {
    await el.click();
    return true;
  }, 'the editor to take a click');
  return el;
}

test('the shortcut help: key and meaning side by side, sections whole, all four in reach', async () => {
  for (const l of LANGS) {
    const program = await startWithText('Hjælp.md', '# Hjælp\n\nEn tekst.\n', l.settings, l.env);
    const { driver } = program;
    try {
      for (const [width, height] of [[1024, 700], [1280, 800], [1600, 1000]]) {
        await sizeTo(driver, width, height);
        const text = await content(driver);
        await text.sendKeys(Key.F1);
        await waitFor(() => driver.executeScript('return !!document.querySelector(`.keys-sheet[aria-label="${arguments[0]}"]`)', l.help), 'the shortcut help');
        const seen = await driver.executeScript(`
          const sheet = document.querySelector('.keys-sheet');
          const inWindow = (r) => r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
          const s = sheet.getBoundingClientRect();
          const out = { sheetInWindow: inWindow(s), sections: [], apart: [], splitLabels: [] };
          for (const h of sheet.querySelectorAll('h3')) {
            h.scrollIntoView({ block: 'nearest', inline: 'nearest' });
            const r = h.getBoundingClientRect();
            const box = sheet.getBoundingClientRect();
            const first = h.parentElement.querySelector('dt');
            const f = first.getBoundingClientRect();
            // Its first row follows right below the label, in the same column.
            if (Math.abs(f.left - r.left) > 2 || f.top < r.bottom - 1 || f.top - r.bottom > 24) out.splitLabels.push(h.textContent);
            out.sections.push({ name: h.textContent, reached: r.top >= box.top && r.bottom <= box.bottom && r.left >= box.left && r.right <= box.right && inWindow(r) });
          }
          for (const dt of sheet.querySelectorAll('dt')) {
            const dd = dt.nextElementSibling;
            const a = dt.getBoundingClientRect();
            const b = dd.getBoundingClientRect();
            // Side by side: the meaning starts right of the key, on the key's line.
            if (!(b.left >= a.right && Math.abs(b.top - a.top) < 6)) out.apart.push(dt.textContent + ' / ' + dd.textContent);
          }
          sheet.scrollTop = 0;
          return out;`);
        assert.equal(seen.sheetInWindow, true, `${l.lang} ${width}×${height}: the sheet inside the window`);
        assert.deepEqual(seen.sections.map((x) => x.name), l.sections);
        for (const x of seen.sections) assert.ok(x.reached, `${l.lang} ${width}×${height}: "${x.name}" can be scrolled into view`);
        assert.deepEqual(seen.apart, [], `${l.lang} ${width}×${height}: rows with key and meaning apart`);
        assert.deepEqual(seen.splitLabels, [], `${l.lang} ${width}×${height}: labels split from their rows`);
        shootScreen(`sizes-shortcuts-${l.lang}-${width}x${height}.png`);
        await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
        await waitFor(() => driver.executeScript('return !document.querySelector(".keys")'), 'the help closed');
      }
    } finally {
      await program.stop();
    }
  }
});

test('panels, settings, banners and dialogs at 800×600, 1024×700 and 1600×1000', async () => {
  for (const l of LANGS) {
    const body = '# Overskrift\n\nDet var en mørk og stormfuld nat, og vinden rev i tagene over byen.\n';
    const program = await startWithText('Vindue.md', body, { ...l.settings, theme: 'lys' }, l.env);
    const { driver, file } = program;
    try {
      await sizeTo(driver, 1600, 1000);
      // Pin both panels with their keys.
      const text = await content(driver);
      await text.sendKeys(Key.chord(Key.CONTROL, 'w'));
      await waitFor(() => driver.executeScript('return document.body.classList.contains("left-pinned")'), 'the left panel pinned');
      await text.sendKeys(Key.chord(Key.CONTROL, 'e'));
      await waitFor(() => driver.executeScript('return document.body.classList.contains("right-pinned")'), 'the right panel pinned');

      // A real banner: an outside change merged into unsaved typing.
      await text.sendKeys(Key.chord(Key.CONTROL, Key.HOME));
      await text.sendKeys('Nu ');
      appendFileSync(file, '\nEn linje udefra.\n');
      await waitFor(() => driver.executeScript('const b = document.getElementById("banner"); return !!b && !b.hidden && b.textContent.length > 0'), 'the banner about the outside change');
      const notice = await driver.executeScript('return document.querySelector("#banner span").textContent');
      // Text windows draw no authorship marks: the notice promises no line.
      assert.equal(notice, l.lang === 'da' ? 'Teksten er rettet udefra.' : 'The text was changed outside the app.');

      // A version with a long name, the newest in the list.
      const NAME = 'Whatever happened to the second draft of chapter three';
      await invokeFromPage(driver, 'history_keep', { path: file, text: `${body}\nMange nye ord om natten og vinden og byen.\n`, authors: [] });
      const versions = await waitFor(async () => {
        const list = await invokeFromPage(driver, 'history_list', { path: file });
        return Array.isArray(list) && list.length ? list : null;
      }, 'the versions of the text');
      const newest = versions.reduce((a, b) => (b.ts > a.ts || (b.ts === a.ts && b.id > a.id) ? b : a));
      await invokeFromPage(driver, 'history_label', { id: newest.id, label: NAME });

      for (const [width, height] of SIZES) {
        const at = `${l.lang} ${width}×${height}`;
        await sizeTo(driver, width, height);
        await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: false, right: false } }))');
        // The text column keeps room for words: the pinned panels slide over it when the window is narrow.
        // The text area's edges move over a quarter second.
        const column = await waitFor(async () => {
          await pageAtRest(driver, `${at}: the text area at rest`);
          const main = await rect(driver, '#main');
          const line = await rect(driver, '.cm-line');
          return main && line ? { main, line } : null;
        }, `${at}: the text area and its line`);
        assert.ok(column.line.width >= 360, `${at}: the text column is ${column.line.width} px wide`);
        const docked = await driver.executeScript('return !document.body.classList.contains("smal")');
        if (width >= 1600) assert.equal(docked, true, `${at}: the pinned panels dock beside the text`);
        shootScreen(`sizes-pinned-${l.lang}-${width}x${height}.png`);

        // The right panel open: the banner keeps clear of its heading.
        await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { right: true } }))');
        await waitFor(async () => {
          const head = await rect(driver, '#right .rp-head');
          const banner = await rect(driver, '#banner');
          return head && banner && head.right <= width + 0.5 && !overlap(head, banner);
        }, `${at}: the banner beside the right panel's heading`).catch(async (err) => {
          throw new Error(`${err.message}: ${JSON.stringify({ head: await rect(driver, '#right .rp-head'), banner: await rect(driver, '#banner') })}`);
        });
        shootScreen(`sizes-banner-panel-${l.lang}-${width}x${height}.png`);
        await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: false, right: false } }))');

        // The versions: a version's name is read whole beside its count.
        await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: true } }))');
        await driver.executeScript('document.getElementById("lp-tab-versioner").click()');
        const named = await waitFor(
          () =>
            driver.executeScript(`
              const e = [...document.querySelectorAll('#left .vs-named')].find((n) => n.textContent === arguments[0]);
              if (!e || !e.getClientRects().length) return null;
              const panel = document.getElementById('left').getBoundingClientRect();
              const r = e.getBoundingClientRect();
              return { scroll: e.scrollWidth, client: e.clientWidth, inPanel: r.left >= panel.left && r.right <= panel.right };`, NAME),
          `${at}: the named version`,
        );
        assert.ok(named.scroll <= named.client + 1 && named.inPanel, `${at}: the version's name is whole: ${JSON.stringify(named)}`);
        shootScreen(`sizes-versions-${l.lang}-${width}x${height}.png`);
        await driver.executeScript('document.getElementById("lp-tab-bibliotek").click()');
        await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: false } }))');

        // The settings on the commands tab: the tab row whole, its tabs inside it.
        await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-open-settings", { detail: "kommandoer" }))');
        const tabs = await waitFor(
          () =>
            driver.executeScript(`
              const row = document.querySelector('.settings.open .st-tabs');
              const tab = document.querySelector('#st-tab-kommandoer[aria-selected="true"]');
              if (!row || !tab || !document.querySelector('#st-panel-kommandoer .cx-new')) return null;
              const r = row.getBoundingClientRect();
              const t = tab.getBoundingClientRect();
              return { row: r.height, scroll: row.scrollHeight, client: row.clientHeight, tabTop: t.top - r.top, tabBottom: r.bottom - t.bottom, tab: t.height };`),
          `${at}: the settings on the commands tab`,
        );
        assert.ok(tabs.scroll <= tabs.client + 1 && tabs.tabTop >= -0.5 && tabs.tabBottom >= -0.5, `${at}: the tab row is whole: ${JSON.stringify(tabs)}`);
        shootScreen(`sizes-settings-commands-${l.lang}-${width}x${height}.png`);
        await driver.executeScript('document.querySelector(".settings.open .settings-head button").click()');
        await waitFor(() => driver.executeScript('return !document.querySelector(".settings.open")'), 'the settings closed');

        // The goal dialog: each radio label stands clear of its circle.
        await driver.executeScript('setTimeout(() => document.querySelector("#count .count-long button").click(), 0)');
        await waitFor(() => driver.findElement(By.css('form.goal-pop[role="dialog"]')), `${at}: the goal dialog`);
        const gaps = await driver.executeScript(`
          return [...document.querySelectorAll('form.goal-pop [role="radiogroup"] label')].map((label) => {
            const radio = label.querySelector('input').getBoundingClientRect();
            const range = document.createRange();
            range.selectNodeContents(label.lastChild);
            return range.getBoundingClientRect().left - radio.right;
          });`);
        assert.equal(gaps.length, 3);
        for (const g of gaps) assert.ok(g >= 4, `${at}: a radio label ${g} px from its circle`);
        const pop = await rect(driver, 'form.goal-pop');
        assert.ok(pop.left >= 0 && pop.right <= width && pop.top >= 0 && pop.bottom <= height, `${at}: the goal dialog inside the window: ${JSON.stringify(pop)}`);
        shootScreen(`sizes-goal-${l.lang}-${width}x${height}.png`);
        await driver.executeScript('document.querySelector("form.goal-pop button:not([type=submit]):not(.goal-remove)").click()');
        await waitFor(() => driver.executeScript('return !document.querySelector("form.goal-pop")'), 'the goal dialog closed');

        // The print view: the banner lies below its bar, clear of "Luk".
        await (await content(driver)).sendKeys(Key.chord(Key.CONTROL, 'p'));
        await waitFor(() => rect(driver, '.pv-bar .pv-close'), `${at}: the print view`);
        const printed = await waitFor(async () => {
          const close = await rect(driver, '.pv-bar .pv-close');
          const bar = await rect(driver, '.pv-bar');
          const banner = await rect(driver, '#banner');
          return close && bar && banner ? { close, bar, banner } : null;
        }, `${at}: the print view's bar and the banner`);
        assert.ok(!overlap(printed.close, printed.banner) && printed.banner.top >= printed.bar.bottom - 0.5, `${at}: the banner clear of the print view's bar: ${JSON.stringify(printed)}`);
        shootScreen(`sizes-print-${l.lang}-${width}x${height}.png`);
        await driver.findElement(By.css('.pv-bar .pv-close')).click();
        await waitFor(() => driver.executeScript('return !document.body.classList.contains("print-preview")'), 'the print view closed');
      }

      // A pressed button's tooltip steps aside: the library's "+" opens its menu right below it.
      const plus = await driver.findElement(By.css('#left .lib-plus'));
      const titleOf = () => driver.executeScript('const e = document.querySelector("#left .lib-plus"); return e.hasAttribute("title") ? e.getAttribute("title") : null;');
      const plusTitle = await titleOf();
      assert.ok(plusTitle);
      await driver.actions().move({ origin: plus }).press().release().perform();
      await waitFor(() => driver.executeScript('return !!document.querySelector("[role=menu]")'), `${l.lang}: the "+" menu`);
      assert.equal(await titleOf(), null, `${l.lang}: no tooltip over the "+" menu`);
      shootScreen(`sizes-plus-menu-${l.lang}.png`);
      await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
      await driver.actions().move({ origin: await driver.findElement(By.css('.cm-content')) }).perform();
      await waitFor(async () => (await titleOf()) === plusTitle, `${l.lang}: the "+" tooltip back once the pointer left`);

      // Unpinned and slid in over the text: the banner still keeps clear of the panel's heading.
      const again = await content(driver);
      await again.sendKeys(Key.chord(Key.CONTROL, 'e'));
      await waitFor(() => driver.executeScript('return !document.body.classList.contains("right-pinned")'), 'the right panel unpinned');
      await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { right: true } }))');
      await waitFor(async () => {
        const head = await rect(driver, '#right .rp-head');
        const banner = await rect(driver, '#banner');
        return head && banner && head.right <= 1600.5 && head.left < 1600 - 300 && !overlap(head, banner);
      }, `${l.lang}: the banner beside the slid-in right panel's heading`).catch(async (err) => {
        throw new Error(`${err.message}: ${JSON.stringify({ head: await rect(driver, '#right .rp-head'), banner: await rect(driver, '#banner') })}`);
      });
      shootScreen(`sizes-banner-slid-${l.lang}.png`);
    } finally {
      await program.stop();
    }
  }
});
