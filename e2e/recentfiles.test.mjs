// Names and lines from outside, shown safely: a text whose name and first
// heading hold a mark that turns the direction of text (U+202E) shows both
// with U+FFFD in the library list; the desktop's list of recent files gets
// only texts the writer opened in the libraries or named, and never such a
// name, a new text the program removed untouched, an emergency copy, or a
// link that now leads outside the libraries.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { test } from 'node:test';
import { driverFor, invokeFromPage, programsIn, shootScreen, showLibrary, testHome, waitFor } from './helpers.mjs';
import { run } from './endinghelpers.mjs';

const rowOf = `(name) => [...document.querySelectorAll("#lv-bibliotek .lib-list .lib-row")].find((r) => r.querySelector(".lib-name")?.textContent === name) ?? null`;

// The texts opened so far, as the log counts them (the test commands are
// not there outside test mode).
const opened = (data) => (readFileSync(path.join(data, 'log', 'penvik.log'), 'utf8').match(/ aabnet en fil$/gm) ?? []).length;

// Opens `file` in a window of its own (or has `start` do it) and waits until it is open.
async function openInWindow(driver, data, file, start = () => invokeFromPage(driver, 'new_window', { path: file })) {
  const before = opened(data);
  await start();
  await waitFor(() => opened(data) > before, `${path.basename(file)} open`);
}

test('a heading and a name with U+202E show safely in the library; the desktop\'s recent files get only what the writer opened and may see as it is', async () => {
  const home = testHome();
  delete home.env.KX_TEST;
  Object.assign(home.env, { LANG: 'da_DK.UTF-8', LANGUAGE: 'da', KX_SPROG: 'da' });
  const lib = path.join(home.dir, 'Tekster');
  mkdirSync(lib, { recursive: true });
  const roman = path.join(lib, 'roman.md');
  writeFileSync(roman, 'Roman.\n');
  // Read backwards, "rtl" U+202E "gnp.md" passes for "rtldm.png".
  const rtl = path.join(lib, 'rtl\u202egnp.md');
  writeFileSync(rtl, '# Over\u202eskrift\n\nBrødtekst.\n');
  const real = path.join(lib, 'ægte.md');
  writeFileSync(real, 'Ægte.\n');
  const link = path.join(lib, 'led.md');
  symlinkSync(real, link);
  const secret = path.join(home.dir, '.ssh', 'id_ed25519');
  mkdirSync(path.dirname(secret), { recursive: true });
  writeFileSync(secret, 'HEMMELIG NØGLE\n');
  const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
  const copy = path.join(data, 'backup', 'ikke-gemt-1a2b3c4d-1700000000000-roman.md');
  mkdirSync(path.dirname(copy), { recursive: true });
  writeFileSync(copy, 'Roman.\nkopi\n');
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [lib] }));
  const recentFiles = path.join(home.env.XDG_DATA_HOME, 'recently-used.xbel');
  const xbel = () => (existsSync(recentFiles) ? readFileSync(recentFiles, 'utf8') : '');
  const uri = (p) => pathToFileURL(p).href;
  const wd = await driverFor(home);
  try {
    const driver = await wd.start([roman]);
    await waitFor(() => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("Roman.")'), 'the text');

    // The library list: the name and the heading's line with U+FFFD, and
    // nothing that turns the direction anywhere in the list.
    await showLibrary(driver);
    const shown = await waitFor(
      () => driver.executeScript(`const r = (${rowOf})(arguments[0]); return r && r.querySelector(".lib-preview") ? { preview: r.querySelector(".lib-preview").textContent, list: r.closest(".lib-list").textContent } : null;`, 'rtl\ufffdgnp.md'),
      'the row of rtl\ufffdgnp.md with its preview',
    );
    shootScreen('recentfiles-library.png');
    assert.equal(shown.preview, 'Over\ufffdskrift Brødtekst.');
    assert.equal(/[\u202a-\u202e\u2066-\u2069]/.test(shown.list), false, `the list shows a direction mark: ${JSON.stringify(shown.list)}`);

    // Opened inside the library: the name with the mark, and the link (to a text there, then).
    await openInWindow(driver, data, rtl);
    await openInWindow(driver, data, link);
    await waitFor(() => xbel().includes(uri(link)), 'the link among the recent files while it leads into the library');
    // A new text never typed into, which the program removes at the end.
    const untitled = await invokeFromPage(driver, 'new_text', { near: roman });
    assert.ok(untitled, 'a new text');
    await openInWindow(driver, data, untitled);
    // An emergency copy named on the command line of a second start.
    await openInWindow(driver, data, copy, async () => {
      const second = await run([copy], { cwd: home.dir, env: home.env });
      assert.equal(second.code, 0, second.stderr);
    });
    // The link now leads to a key outside the libraries.
    rmSync(link);
    symlinkSync(secret, link);
    // The text named at the start is saved again: the lists are written anew.
    await driver.executeScript(
      'const c = document.querySelector(".cm-content"); const v = c.cmTile.root.view; v.focus(); v.dispatch({ selection: { anchor: v.state.doc.length } });',
    );
    await driver.actions().sendKeys('!').perform();
    await waitFor(() => readFileSync(roman, 'utf8').includes('!'), 'the typing saved', undefined, () => readFileSync(roman, 'utf8'));
    await waitFor(() => {
      const s = JSON.parse(readFileSync(path.join(data, 'session.json'), 'utf8'));
      return s.recent[0] === roman && s.recent.includes(rtl);
    }, 'the session list with the text first and the name with the mark kept');
    await waitFor(() => xbel().includes(uri(roman)) && !xbel().includes(uri(link)), 'the recent files written anew without the link').catch((err) => {
      throw new Error(`${err.message}: ${xbel()}`);
    });
    await driver
      .executeScript('window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({cmd: "request_quit", args: {}}));')
      .catch(() => {});
    await waitFor(() => programsIn(home).length === 0, 'the program to end');
    await driver.quit().catch(() => {});
    assert.equal(existsSync(untitled), false, 'the untouched new text removed');
    const list = xbel();
    assert.ok(list.includes(uri(roman)), list);
    for (const [what, p] of [['the name with the mark', rtl], ['the removed new text', untitled], ['the emergency copy', copy], ['the link leading outside', link]]) {
      assert.equal(list.includes(uri(p)), false, `${what} among the recent files: ${list}`);
    }
    assert.equal(/%E2%80%AE/i.test(list), false, `a direction mark among the recent files: ${list}`);
    const session = JSON.parse(readFileSync(path.join(data, 'session.json'), 'utf8'));
    assert.ok(session.recent.includes(rtl), 'the program\'s own list keeps the name with the mark');
    for (const [what, p] of [['the copy', copy], ['the removed text', untitled]]) {
      assert.equal(session.recent.includes(p), false, `${what} among the session's recent texts`);
    }
    assert.equal(readFileSync(secret, 'utf8'), 'HEMMELIG NØGLE\n');
  } finally {
    await wd.stop();
    for (const pid of programsIn(home)) {
      try {
        process.kill(Number(pid));
      } catch {
        // gone
      }
    }
    home.cleanup();
  }
});
