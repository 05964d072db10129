// Real keys under a window manager (openbox, keys through xdotool): leaving a
// quote or a list leaves it in the file too, pasted web text keeps its
// meaning, and the goal dialog reads Danish numbers and dates and says what
// it cannot read. The file's bytes, read by cmark-gfm, are the evidence.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { editorAtEnd, invokeFromPage, limitFor, shootScreen, startWithText, waitFor } from './helpers.mjs';

const sh = (cmd, args, input) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8', input });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.error ?? r.stderr}`);
  return r.stdout;
};
const markdownHtml = (text) => sh('cmark-gfm', ['-e', 'strikethrough', '-e', 'autolink'], text);

async function withWindowManager(fn) {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  try {
    await waitFor(() => /window id/.test(spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout), 'openbox');
    await fn();
  } finally {
    const ended = new Promise((resolve) => wm.once('exit', resolve));
    wm.kill('SIGTERM');
    await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, limitFor(5000)))]);
  }
}

// The text window in front with the keyboard focus, as a click would leave it.
async function activate(driver) {
  const id = await waitFor(() => invokeFromPage(driver, 'test_x11_window', { label: 'main' }), 'the window id');
  sh('xdotool', ['windowactivate', '--sync', String(id)]);
  await waitFor(() => driver.executeScript('return document.hasFocus()'), 'the window to have the focus');
}

const key = (...keys) => sh('xdotool', ['key', '--delay', '60', ...keys]);
// Text with line breaks: each break is a press of Return.
const type = (text) =>
  text.split('\n').forEach((piece, i) => {
    if (i > 0) key('Return');
    if (piece) sh('xdotool', ['type', '--delay', '60', '--', piece]);
  });

async function savedAs(file, want, what) {
  await waitFor(() => readFileSync(file, 'utf8') === want, what).catch((err) => {
    throw new Error(`${err.message}; the file reads ${JSON.stringify(readFileSync(file, 'utf8'))}`);
  });
}

test('Enter on an empty quote or list line leaves it in the file too', async () => {
  await withWindowManager(async () => {
    const program = await startWithText('Citat.md', 'Start\n');
    const { driver, file } = program;
    try {
      await activate(driver);
      await editorAtEnd(driver);
      type('\n> citat\nmere\n\nude\n\n- en\nto\n\nslut');
      const want = 'Start\n\n> citat\n> mere\n\nude\n\n- en\n- to\n\nslut';
      await savedAs(file, want, 'the typed quote and list saved');
      assert.equal(
        markdownHtml(readFileSync(file, 'utf8')),
        '<p>Start</p>\n<blockquote>\n<p>citat\nmere</p>\n</blockquote>\n<p>ude</p>\n<ul>\n<li>en</li>\n<li>to</li>\n</ul>\n<p>slut</p>\n',
      );
      // The editor's own marks agree: the text after them is neither quote nor item.
      const marks = await driver.executeScript(
        'return Object.fromEntries([...document.querySelectorAll(".cm-content .cm-line")].map((l) => [l.textContent, l.className]))',
      );
      assert.match(marks['citat'] ?? marks['> citat'], /kx-quote/);
      assert.doesNotMatch(marks['ude'], /kx-quote|kx-li/);
      assert.doesNotMatch(marks['slut'], /kx-quote|kx-li/);
    } finally {
      await program.stop();
    }
  });
});

test('pasted web text with Markdown characters keeps its meaning', async () => {
  await withWindowManager(async () => {
    const program = await startWithText('Klip.md', 'Start\n\n');
    const { driver, file } = program;
    try {
      await activate(driver);
      await editorAtEnd(driver);
      // Formatted text as a web page puts it on the clipboard, pasted into the editor.
      await driver.executeScript(`
        const data = new DataTransfer();
        data.setData('text/html', '<p><b>Regnestykket</b>: 2*3*4 og _x_ og # ikke en overskrift</p>');
        data.setData('text/plain', 'Regnestykket: 2*3*4 og _x_ og # ikke en overskrift');
        document.querySelector('.cm-content').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));`);
      const want = 'Start\n\n**Regnestykket**: 2\\*3\\*4 og \\_x\\_ og # ikke en overskrift';
      await savedAs(file, want, 'the pasted text saved');
      assert.equal(
        markdownHtml(readFileSync(file, 'utf8')),
        '<p>Start</p>\n<p><strong>Regnestykket</strong>: 2*3*4 og _x_ og # ikke en overskrift</p>\n',
      );
    } finally {
      await program.stop();
    }
  });
});

async function openGoalDialog(driver) {
  const count = await driver.findElement(By.id('count'));
  await driver.actions().move({ origin: count }).perform();
  const button = await driver.findElement(By.css('#count .count-long button'));
  await waitFor(async () => {
    await button.click();
    return true;
  }, 'the goal button to take a click');
  await waitFor(() => driver.findElement(By.css('form.goal-pop[role="dialog"]')), 'the goal dialog');
  // The amount has the focus with its content selected: typing replaces it.
  await waitFor(() => driver.executeScript('return document.activeElement.classList.contains("goal-amount")'), 'the amount focused');
}

const focusField = (driver, css) => driver.executeScript(`document.querySelector(arguments[0]).focus(); document.querySelector(arguments[0]).select();`, css);
const dialogOpen = (driver) => driver.executeScript('return !!document.querySelector("form.goal-pop")');

test('the goal dialog takes Danish numbers and dates typed with real keys and says what it cannot read', async () => {
  await withWindowManager(async () => {
    const program = await startWithText('Mål.md', 'En kort tekst.\n');
    const { driver, file } = program;
    try {
      await activate(driver);
      await editorAtEnd(driver);

      // "7,5" with the keyboard: a Danish decimal.
      await openGoalDialog(driver);
      type('7,5');
      key('Return');
      await savedAs(file, 'En kort tekst.\n\n<!-- kx:maal type=hoejst antal=7.5 enhed=anslag -->\n', 'the goal 7,5');

      // "1.000" is a thousand; the deadline typed day first, the time with a full stop.
      await openGoalDialog(driver);
      assert.equal(await driver.executeScript('return document.querySelector(".goal-amount").value'), '7,5');
      type('1.000');
      await focusField(driver, '.goal-date');
      assert.equal(await driver.executeScript('return document.querySelector(".goal-date").placeholder'), 'dd.mm.åååå');
      type('1.5.2027');
      await focusField(driver, '.goal-time');
      type('9.30');
      key('Return');
      const full = 'En kort tekst.\n\n<!-- kx:maal type=hoejst antal=1000 enhed=anslag frist=2027-05-01T09:30 -->\n';
      await savedAs(file, full, 'the goal 1.000 with its deadline');

      // A half-typed date and a time past the day are refused with a word, and nothing is saved.
      await openGoalDialog(driver);
      assert.deepEqual(
        await driver.executeScript('return [".goal-amount", ".goal-date", ".goal-time"].map((c) => document.querySelector(c).value)'),
        ['1.000', '01.05.2027', '09.30'],
      );
      await focusField(driver, '.goal-date');
      type('1.5');
      key('Return');
      const error = () => driver.executeScript('const e = document.querySelector(".goal-error"); return e && !e.hidden ? e.textContent : null');
      assert.equal(await waitFor(error, 'the message on the date'), 'Datoen kan ikke læses. Skriv den som dd.mm.åååå.');
      assert.equal(await driver.executeScript('return document.activeElement.getAttribute("aria-invalid")'), 'true');
      shootScreen('goal-dialog-date-error.png');
      await focusField(driver, '.goal-date');
      type('1.5.2027');
      await focusField(driver, '.goal-time');
      type('25');
      key('Return');
      await waitFor(async () => /^Klokkeslættet kan ikke læses/.test((await error()) ?? ''), 'the message on the time');
      assert.equal(await dialogOpen(driver), true);
      assert.equal(readFileSync(file, 'utf8'), full);
      key('Escape');
      await waitFor(async () => !(await dialogOpen(driver)), 'the dialog closed');
    } finally {
      await program.stop();
    }
  });
});
