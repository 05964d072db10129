// The goal and the status of the open text in the real window: the goal
// dialog writes the goal tag, the autosave puts it in the file, the corner
// shows the progress; removing the goal removes the tag; a status set through
// the window's library hook becomes the file's first line and stays there
// through later saves. Screenshots of the dialog and the corner, light and dark.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { editorAtEnd, pageAtRest, shootPage, shootScreen, startWithText, waitFor } from './helpers.mjs';

// 950 characters on one line: "højst 1000 anslag" is near.
const BODY = 'Skriv en tekst med et mål. '.repeat(40).slice(0, 949) + '.';
const TAG = '<!-- kx:maal type=hoejst antal=1000 enhed=anslag -->\n';

const countState = (driver) =>
  driver.executeScript(`
    const c = document.getElementById("count");
    const s = c.querySelector(".count-short");
    const bar = c.querySelector(".count-bar");
    return { goal: c.classList.contains("has-goal"), short: s ? s.textContent : null, state: s ? s.dataset.state ?? null : null, bar: bar ? bar.dataset.state : null };`);

async function hoverCount(driver) {
  const count = await driver.findElement(By.id('count'));
  await driver.actions().move({ origin: count }).perform();
  return count;
}

async function openDialog(driver) {
  await hoverCount(driver);
  const button = await driver.findElement(By.css('#count .count-long button'));
  await waitFor(async () => {
    await button.click();
    return true;
  }, 'the goal button to take a click');
  return waitFor(() => driver.findElement(By.css('form.goal-pop[role="dialog"]')), 'the goal dialog');
}

test('the goal dialog writes the goal, the corner shows it, and the status hook writes the first line', async () => {
  assert.equal(BODY.length, 950);
  const program = await startWithText('Mål.md', BODY + '\n', { theme: 'lys' });
  const { driver, file } = program;
  try {
    const content = await driver.findElement(By.css('.cm-content'));
    await waitFor(async () => {
      await content.click();
      return true;
    }, 'the editor to take a click');

    // Save a goal: the amount field has the focus with its content selected.
    let dialog = await openDialog(driver);
    assert.equal(await dialog.getAttribute('aria-label'), 'Mål for teksten');
    assert.equal(await driver.executeScript('return document.activeElement.className'), 'goal-amount');
    await driver.switchTo().activeElement().sendKeys('1000');
    await shootPage(driver, 'goal-dialog-light.png');
    await dialog.findElement(By.css('button[type="submit"]')).click();
    await waitFor(() => driver.executeScript('return !document.querySelector("form.goal-pop")'), 'the dialog to close');
    assert.equal(await driver.executeScript('return document.activeElement.classList.contains("cm-content")'), true, 'the focus goes back to the text');

    await waitFor(() => readFileSync(file, 'utf8') === BODY + '\n\n' + TAG, 'the goal tag in the file after the autosave');
    await waitFor(async () => (await countState(driver)).short === '950 af højst 1.000 anslag', 'the goal in the corner');
    assert.deepEqual(await countState(driver), { goal: true, short: '950 af højst 1.000 anslag', state: 'naer', bar: 'naer' });
    // The tag itself is hidden in the editor.
    assert.equal(await driver.executeScript('return document.querySelector(".cm-content").textContent.includes("kx:maal")'), false);

    await hoverCount(driver);
    await waitFor(() => driver.executeScript('return getComputedStyle(document.querySelector("#count .count-long")).opacity === "1"'), 'the long line on hover');
    assert.match(await driver.executeScript('return document.querySelector("#count .count-long").textContent'), /^950 anslag · 0,4 normalsider · .* · Ret mål$/);
    await shootPage(driver, 'goal-corner-light.png');

    // The same in the dark theme.
    await driver.executeScript('document.body.classList.add("dark")');
    await driver.actions().move({ origin: content }).perform();
    await hoverCount(driver);
    await waitFor(() => driver.executeScript('return getComputedStyle(document.querySelector("#count .count-long")).opacity === "1"'), 'the long line on hover');
    await shootPage(driver, 'goal-corner-dark.png');
    await driver.executeScript('setTimeout(() => document.querySelector("#count .count-long button").click(), 0)');
    dialog = await waitFor(() => driver.findElement(By.css('form.goal-pop[role="dialog"]')), 'the goal dialog again');
    // The driver's screenshot stalls with this dialog open; the X server's does not.
    await pageAtRest(driver, 'the goal dialog drawn');
    shootScreen('goal-dialog-dark.png');

    // Remove the goal: the tag goes from the file.
    await driver.executeScript('document.querySelector("form.goal-pop .goal-remove").click()');
    await waitFor(() => !readFileSync(file, 'utf8').includes('kx:maal'), 'the goal tag removed from the file');
    await waitFor(async () => (await countState(driver)).goal === false, 'the corner without a goal');
    assert.equal((await countState(driver)).short, '211 ord');

    // The status through the window's hook: the open text is changed in the editor and saved at once.
    const answer = await driver.executeAsyncScript(
      'const done = arguments[arguments.length - 1]; window.__kxSetStatus(arguments[0], "igang").then(() => done("ok"), (e) => done(String(e)));',
      file,
    );
    assert.equal(answer, 'ok');
    await waitFor(() => readFileSync(file, 'utf8').split('\n')[0] === '<!-- kx:status vaerdi=igang -->', 'the status as the first line');
    assert.equal(await driver.executeScript('return document.querySelector(".cm-content").textContent.includes("kx:status")'), false);
    // Typing later keeps the tag: the editor, not only the file, holds it.
    await content.click();
    await content.sendKeys(Key.chord(Key.CONTROL, Key.END));
    await content.sendKeys('Slut');
    await waitFor(() => readFileSync(file, 'utf8').includes('Slut'), 'the typed words saved', 15000).catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(readFileSync(file, 'utf8').slice(-80))}`);
    });
    assert.equal(readFileSync(file, 'utf8').split('\n')[0], '<!-- kx:status vaerdi=igang -->');
  } finally {
    await program.stop();
  }
});

test('a long text is counted in the worker: the corner shows its words and follows typing', async () => {
  // 60,000 words, far past what the page counts itself.
  const program = await startWithText('Lang.md', 'Et ord mere. '.repeat(20_000), { alwaysShowCount: true });
  const { driver } = program;
  try {
    await waitFor(async () => (await countState(driver)).short === '60.000 ord', 'the words of the long text');
    const content = await editorAtEnd(driver);
    await content.sendKeys(' Og to til.');
    await waitFor(async () => (await countState(driver)).short === '60.003 ord', 'the typed words counted');
  } finally {
    await program.stop();
  }
});

test('typing and new paragraphs in the middle of a long text of paragraphs are counted in the worker from the change', async () => {
  // 50,000 words in 10,000 paragraphs, with a goal at the end.
  const goal = '<!-- kx:maal type=mindst antal=60000 enhed=ord -->\n';
  const program = await startWithText('Afsnit.md', 'Et afsnit med fem ord.\n\n'.repeat(10_000) + goal, { alwaysShowCount: true });
  const { driver } = program;
  try {
    await waitFor(async () => (await countState(driver)).short === '50.000 af mindst 60.000 ord', 'the words of the long text');
    const content = await editorAtEnd(driver);
    await driver.executeScript(`
      const v = document.querySelector('.cm-content').cmTile.root.view;
      const line = v.state.doc.lineAt(Math.floor(v.state.doc.length / 2));
      v.dispatch({ selection: { anchor: line.to }, scrollIntoView: true });
      v.focus();`);
    await content.sendKeys(' Og to til');
    await waitFor(async () => (await countState(driver)).short === '50.003 af mindst 60.000 ord', 'the typed words counted');
    await content.sendKeys(Key.ENTER, Key.ENTER, 'Et nyt afsnit', Key.ENTER, Key.ENTER);
    await waitFor(async () => (await countState(driver)).short === '50.006 af mindst 60.000 ord', 'the new paragraph counted');
    await content.sendKeys(Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE);
    await waitFor(async () => (await countState(driver)).short === '50.006 af mindst 60.000 ord', 'the word shortened, not gone');
  } finally {
    await program.stop();
  }
});

test('typing below the goal tag at the end of a long text is counted, and a hashtag line typed there is the tag line', async () => {
  const goal = '<!-- kx:maal type=mindst antal=60000 enhed=ord -->\n';
  const program = await startWithText('Slut.md', 'Et afsnit med fem ord.\n\n'.repeat(10_000) + goal, { alwaysShowCount: true });
  const { driver } = program;
  const tagLine = () => driver.executeScript('const l = document.querySelector(".cm-line.kx-tagline"); return l ? l.textContent : null');
  try {
    await waitFor(async () => (await countState(driver)).short === '50.000 af mindst 60.000 ord', 'the words of the long text');
    const content = await editorAtEnd(driver);
    await content.sendKeys('Fire ord mere her');
    await waitFor(async () => (await countState(driver)).short === '50.004 af mindst 60.000 ord', 'the typed words counted');
    await content.sendKeys(Key.ENTER, Key.ENTER, '#roman #udkast');
    await waitFor(async () => (await tagLine()) === '#roman #udkast', 'the typed tag line');
    assert.equal((await countState(driver)).short, '50.004 af mindst 60.000 ord');
    await content.sendKeys(...Array(7).fill(Key.BACK_SPACE), 'og mere');
    await waitFor(async () => (await countState(driver)).short === '50.007 af mindst 60.000 ord', 'the line counted as words');
    await waitFor(async () => (await tagLine()) === null, 'no tag line any more');
  } finally {
    await program.stop();
  }
});

test('a long text with a goal shows the goal and its bar at once, without the pointer on the corner', async () => {
  // 210,000 characters, counted in the worker; openbox as a writer's desktop has one.
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await waitFor(() => /window id/.test(spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout), 'openbox');
  const goal = '<!-- kx:maal type=mindst antal=50000 enhed=ord -->\n';
  const program = await startWithText('Lang med mål.md', 'Dette er en sætning med otte ord i alt. '.repeat(5250) + '\n\n' + goal);
  const { driver } = program;
  try {
    const state = await waitFor(async () => {
      const s = await countState(driver);
      return s.goal && s.short ? s : null;
    }, 'the goal in the corner');
    assert.deepEqual(state, { goal: true, short: '47.250 af mindst 50.000 ord', state: 'under', bar: 'under' });
    shootScreen('goal-long-text.png');
    // The corner follows typing without the pointer too.
    const content = await editorAtEnd(driver);
    await content.sendKeys('Nye ord her.');
    await waitFor(async () => (await countState(driver)).short === '47.253 af mindst 50.000 ord', 'the typed words in the goal');
  } finally {
    await program.stop();
    wm.kill();
  }
});

const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8' });

// The loss of a digit after a leading blank, reported at 40 ms a key, did not
// come back here in eight runs; the keys go on guarding it.
test('amounts typed fast into the goal dialog with real keys: nothing lost, read as the interface language writes numbers', async () => {
  for (const [lang, cases] of [
    ['da', [[' 44', '44'], [' 45', '45'], ['  46', '46'], ['1.000', '1000'], ['0,0000001', '0.0000001'], ['7,5', '7.5']]],
    ['en', [[' 44', '44'], ['1,000', '1000'], ['1.000', '1'], ['7.5', '7.5']]],
  ]) {
    const program = await startWithText('Hurtig.md', 'Tekst.\n', { language: lang }, { KX_SPROG: lang });
    const { driver, file } = program;
    try {
      const content = await driver.findElement(By.css('.cm-content'));
      await waitFor(async () => {
        await content.click();
        return true;
      }, 'the editor to take a click');
      for (const [typed, written] of cases) {
        await openDialog(driver);
        await waitFor(() => driver.executeScript('return document.activeElement?.className === "goal-amount"'), 'the amount field focused');
        xdotool('type', '--delay', '40', typed);
        xdotool('key', 'Return');
        await waitFor(() => readFileSync(file, 'utf8').includes(` antal=${written} `), `${lang} ${JSON.stringify(typed)} saved as ${written}`).catch(() => {
          throw new Error(`${lang} ${JSON.stringify(typed)}: the file reads ${JSON.stringify(readFileSync(file, 'utf8'))}`);
        });
      }
    } finally {
      await program.stop();
    }
  }
});
