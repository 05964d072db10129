// The program's end, and its typing kept, when a window's page is killed,
// slowed or not yet holding its text.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeFromPage, releaseStart, shootScreen, slowPages, startProgram, startWithText, waitFor } from './helpers.mjs';
import { programPid, alive, markdownFiles, stopQuietly, QUIT_LIMIT_MS, xdotool, logOf, assertFile, typeInto, openSecondWindow, secondWindowTyped, pageBack, startWithHeldPage, holdCalls, copiesOf, run } from './endinghelpers.mjs';

test('a killed web process: the window comes back with the text as last saved and says what happened', async () => {
  // The session's driver lives in the main window's page: the page that is
  // killed is a second text window's.
  const program = await startWithText('a.md', 'Første linje.\n');
  try {
    const { call, other, page } = await secondWindowTyped(program);
    process.kill(page, 'SIGKILL');
    await waitFor(() => !alive(page), 'the web process to end');
    const shown = await pageBack(call);
    assert.match(shown.banner, /stoppede uventet/);
    assert.match(shown.text, /Anden tekst\.\s*GEMT/);
    // The page takes typing again, and it is saved.
    await typeInto(program.driver, 'tekst-1', 'IGEN');
    await waitFor(() => readFileSync(other, 'utf8') === 'Anden tekst.\nGEMTIGEN', 'typing after the restart saved');
  } finally {
    await stopQuietly(program);
  }
});

test('a killed web process moments after typing: the keys are in the editor after the reload and in the file', async () => {
  const program = await startWithText('a.md', 'Første linje.\n');
  try {
    const { call, other, page } = await secondWindowTyped(program);
    await typeInto(program.driver, 'tekst-1', 'SENEST');
    // A moment later, well inside the autosave pause: the keys have left the
    // page, the file does not have them yet.
    await waitFor(
      async () => String((await call('test_draft', { label: 'tekst-1' })) ?? '').endsWith('GEMTSENEST'),
      "the keys in the backend's copy",
    );
    assert.equal(readFileSync(other, 'utf8'), 'Anden tekst.\nGEMT', 'not saved yet when the page dies');
    process.kill(page, 'SIGKILL');
    await waitFor(() => !alive(page), 'the web process to end');
    const shown = await pageBack(call);
    assert.match(shown.banner, /stoppede uventet.*hentet tilbage/);
    assert.match(shown.text, /Anden tekst\.\s*GEMTSENEST/);
    await waitFor(() => readFileSync(other, 'utf8') === 'Anden tekst.\nGEMTSENEST', 'the keys saved after the reload');
    // The page takes typing again, and it is saved after the brought-back keys.
    await typeInto(program.driver, 'tekst-1', 'IGEN');
    await waitFor(() => readFileSync(other, 'utf8') === 'Anden tekst.\nGEMTSENESTIGEN', 'typing after the restart saved');
  } finally {
    await stopQuietly(program);
  }
});

// The program ends while a window's page cannot save: stopped first, so
// that it neither saves nor answers, then killed during a quit (its last
// typing goes to an emergency copy), or left stopped through the time limit
// of a SIGTERM (the program saves what the page handed over in its file).
for (const ending of ['quit', 'SIGTERM']) {
  test(`a page that cannot save while the program ends (${ending}): its last typing is kept ${ending === 'quit' ? 'as an emergency copy' : 'in its file'}`, async () => {
    const program = await startWithText('a.md', 'Første linje.\n');
    let added = [];
    try {
      const { call, other, page, pid } = await secondWindowTyped(program);
      added = [page];
      await typeInto(program.driver, 'tekst-1', 'SENEST');
      await waitFor(
        async () => String((await call('test_draft', { label: 'tekst-1' })) ?? '').endsWith('GEMTSENEST'),
        "the keys in the backend's copy",
      );
      process.kill(added[0], 'SIGSTOP');
      assert.equal(readFileSync(other, 'utf8'), 'Anden tekst.\nGEMT', 'not saved when the page stops');
      if (ending === 'quit') {
        await call('request_quit', {}).catch(() => null);
        process.kill(added[0], 'SIGKILL');
      } else {
        process.kill(pid, 'SIGTERM');
      }
      await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
      const backup = path.join(program.home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'backup');
      const copies = readdirSync(backup).filter((n) => n.startsWith('ikke-gemt-') && n.endsWith('b.md'));
      if (ending === 'quit') {
        assert.equal(copies.length, 1, `one emergency copy of b.md: ${readdirSync(backup)}`);
        assert.equal(readFileSync(path.join(backup, copies[0]), 'utf8'), 'Anden tekst.\nGEMTSENEST');
      } else {
        assert.equal(readFileSync(other, 'utf8'), 'Anden tekst.\nGEMTSENEST');
        assert.deepEqual(copies, [], 'no emergency copy beside a file that holds the typing');
        assert.match(logOf(program.home), /nedlukning: vinduet tekst-1 svarede ikke i tide; programmets kopi af teksten er gemt i filen/);
      }
      // The saved text window leaves no copy.
      assert.deepEqual(readdirSync(backup).filter((n) => n.endsWith('a.md')), []);
    } finally {
      for (const p of added) {
        try {
          process.kill(p, 'SIGKILL');
        } catch {
          // gone already
        }
      }
      await stopQuietly(program);
    }
  });
}

// Another program changes a text while its page still holds typing no save
// took; the page reads the file again to merge it and cannot finish before
// the program ends (its save and its merge held at the bridge, as on a
// loaded machine with a long text). The other program's text stays in the
// file, and the newest typing the page handed over, also what it typed
// during the merge, is whole in the emergency copy, which the log names.
// Two windows of one program: one that typed on during the merge, one not.
test("SIGTERM while two pages merge another program's change: the other text stays in each file, the typing is whole in the named copies", async () => {
  const program = await startWithText('a.md', 'Første linje.\n');
  try {
    const first = await openSecondWindow(program);
    const { call, pid } = first;
    const third = path.join(path.dirname(program.file), 'c.md');
    writeFileSync(third, 'Tredje tekst.\n');
    const started = await run([third], { cwd: program.home.dir, env: program.home.env });
    assert.equal(started.code, 0, started.stderr);
    await waitFor(async () => (await call('test_window_visible', { label: 'tekst-2' })) === true, 'the third text window');
    const cases = [
      { label: 'tekst-1', file: first.other, name: 'b.md', text: 'Anden tekst.\n', more: 'MERE' },
      { label: 'tekst-2', file: third, name: 'c.md', text: 'Tredje tekst.\n', more: '' },
    ];
    for (const c of cases) {
      const held = await holdCalls(call, c.label, ['save_document', 'merge_texts']);
      const draft = async () => String((await call('test_draft', { label: c.label })) ?? '');
      await typeInto(program.driver, c.label, 'SENEST');
      await waitFor(async () => (await draft()).endsWith('SENEST'), `the keys in ${c.label}'s copy`);
      await waitFor(async () => (await held.held('save_document')) > 0, `${c.label} at its save`);
      c.theirs = `Udefra.\n${c.text}`;
      writeFileSync(c.file, c.theirs);
      // The save finds the file changed; the page reads it again and stops at its merge.
      await held.letGo('save_document');
      await waitFor(async () => (await held.held('merge_texts')) > 0, `${c.label} at its merge`);
      if (c.more) {
        await typeInto(program.driver, c.label, c.more);
        await waitFor(async () => (await draft()).endsWith(`SENEST${c.more}`), `the keys typed during the merge in ${c.label}'s copy`);
      }
    }
    process.kill(pid, 'SIGTERM');
    // The held pages never answer: the end waits for them as long as the pages look busy, 25 s at most.
    await waitFor(() => !alive(pid), 'the program to end', 60_000);
    const log = logOf(program.home);
    assert.match(log, /nedlukning: 1 af 3 vinduer gemt/);
    for (const c of cases) {
      assert.equal(readFileSync(c.file, 'utf8'), c.theirs, `${c.label}: the other program's text is kept; ${log.split('\n').slice(-8).join(' | ')}`);
      const copies = copiesOf(program.home, c.name);
      assert.equal(copies.length, 1, `${c.label}: one emergency copy: ${copies}; ${log.split('\n').slice(-8).join(' | ')}`);
      assert.equal(readFileSync(copies[0], 'utf8'), `${c.text}SENEST${c.more}`);
      const named = `nedlukning: vinduet ${c.label} kunne ikke gemme; det skrevne er i nødkopien `;
      assert.ok(log.split('\n').some((l) => l.includes(named) && l.endsWith(path.basename(copies[0]))), `${c.label}: ${log}`);
    }
  } finally {
    await stopQuietly(program);
  }
});

test('a window shown before its editor holds the text takes no keys it would then drop', async () => {
  const { program, text } = await startWithHeldPage();
  try {
    // Shown by the fallback timer: the page has not reported ready.
    assert.doesNotMatch(logOf(program.home), /klar efter/, 'the window came before its page was ready');
    const seen = () => program.driver.executeScript('return window.__kxKeysSeen()');
    // The held page counts keys once its first script has run.
    const before = (await waitFor(async () => ({ n: await seen() }), 'the page to count keys')).n;
    await typeInto(program.driver, 'main', 'tabt');
    // Ctrl, End and the four letters have reached the held page.
    await waitFor(async () => (await seen()) >= before + 6, 'the keys at the page', undefined, seen);
    const early = await program.driver.executeScript("const c = document.querySelector('.cm-content'); return c ? c.textContent : '';");
    assert.doesNotMatch(early, /tabt/, 'the keys were not taken');
    await releaseStart(program.driver);
    await waitFor(() => /klar efter/.test(logOf(program.home)), 'the page to be ready');
    await typeInto(program.driver, 'main', 'EFTER');
    await waitFor(() => readFileSync(text, 'utf8') === 'Første linje.\nEFTER', 'typing once ready saved', undefined, () => readFileSync(text, 'utf8'));
  } finally {
    await stopQuietly(program);
  }
});

test('SIGTERM while the start text is on its way to the page: the window answers at once that it saved nothing', async () => {
  const { program, text } = await startWithHeldPage();
  try {
    const pid = programPid(program.home);
    assert.ok(pid, 'the program runs');
    // The backend holds the text for the window; the page has not taken it up.
    await waitFor(async () => (await invokeFromPage(program.driver, 'test_draft', { label: 'main' })) != null, "the backend's copy");
    assert.doesNotMatch(logOf(program.home), /klar efter/, 'the page is still waiting');
    process.kill(pid, 'SIGTERM');
    await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
    const log = logOf(program.home);
    assert.match(log, /nedlukning: 1 af 1 vinduer gemt/);
    assert.doesNotMatch(log, /nedlukning: vinduet .* svarede ikke/);
    assert.equal(readFileSync(text, 'utf8'), 'Første linje.\n');
    const backup = path.join(program.home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'backup');
    assert.deepEqual(existsSync(backup) ? readdirSync(backup).filter((n) => n.startsWith('ikke-gemt-')) : [], []);
  } finally {
    await stopQuietly(program);
  }
});

// A text and a note open, their pages slowed to a fifth of the time: words
// typed into both just before SIGTERM all reach their files, and the log
// counts a window as saved only when all of its typing did.
test('SIGTERM right after typing into two windows whose pages are slowed: every typed key is in its file', async () => {
  let text = null;
  let notes = null;
  const program = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => {
      const folder = path.join(home.dir, 'Tekster');
      notes = path.join(home.dir, 'Noter');
      mkdirSync(folder, { recursive: true });
      mkdirSync(notes, { recursive: true });
      home.env.KX_NOTER_DIR = notes;
      text = path.join(folder, 'a.md');
      writeFileSync(text, 'Første linje.\n');
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
      return [text];
    },
  });
  let slower = null;
  try {
    const pid = programPid(program.home);
    assert.ok(pid, 'the program runs');
    const { driver } = program;
    await waitFor(() => /klar efter/.test(logOf(program.home)), 'the text window to be ready');
    assert.equal(await invokeFromPage(driver, 'note_new'), null);
    await waitFor(() => / note klar efter \d+ ms/.test(logOf(program.home)), 'the note to be ready');
    const labels = await invokeFromPage(driver, 'test_windows');
    const note = labels.find((l) => l.startsWith('note-'));
    assert.ok(note, `a note window among ${labels}`);
    const noteXid = await invokeFromPage(driver, 'test_x11_window', { label: note });
    const mainXid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    const noteWords = 'NOTEORD en hel linje skrevet lige inden slut';
    const textWords = 'TEKSTORD og en hel saetning mere til sidst her';

    slower = slowPages(pid);
    assert.ok((await slower.pages) >= 2, 'both pages are slowed');
    // Real keys, without the driver: its calls would wait on the slowed page.
    xdotool('windowfocus', '--sync', String(noteXid));
    xdotool('key', 'ctrl+End');
    xdotool('type', '--delay', '30', noteWords);
    xdotool('windowfocus', '--sync', String(mainXid));
    xdotool('key', 'ctrl+End');
    xdotool('type', '--delay', '30', textWords);
    process.kill(pid, 'SIGTERM');
    await waitFor(() => !alive(pid), 'the program to end', 90_000);
    await slower.stop();
    slower = null;

    assertFile(text, `Første linje.\n${textWords}`, program.home);
    const kept = markdownFiles(notes).map((f) => readFileSync(f, 'utf8'));
    assert.ok(kept.some((t) => t.includes(noteWords)), `the note's words in a note file: ${JSON.stringify(kept)}`);
    const log = logOf(program.home);
    assert.match(log, /nedlukning: 2 af 2 vinduer gemt/);
  } finally {
    if (slower) await slower.stop();
    await stopQuietly(program);
  }
});

// Typing goes on while a killed page loads again: the window says that the
// page is gone and takes no keys meanwhile; once the text is back, typing
// goes in where the caret was, never at the top of the text.
test('keys typed while a killed page loads again: none land anywhere but the caret', async () => {
  const program = await startWithText('a.md', 'Første linje.\n');
  try {
    const { call, other, page } = await secondWindowTyped(program);
    const xid = await call('test_x11_window', { label: 'tekst-1' });
    process.kill(page, 'SIGKILL');
    await waitFor(() => /siden i tekst-1 er væk/.test(logOf(program.home)) || !alive(page), 'the page to be gone');
    shootScreen('ending-page-gone.png');
    // At once, and on while the page loads again.
    xdotool('windowfocus', '--sync', String(xid));
    const during = 'imens0siden0genstarter';
    xdotool('type', '--delay', '40', during);
    await waitFor(
      () =>
        call('test_eval', {
          label: 'tekst-1',
          script: `const b = document.getElementById('banner');
                   return !!(b && !b.hidden && /stoppede uventet/.test(b.textContent));`,
        }),
      'the page back with its banner',
    );
    const refused = Number(/siden i tekst-1 er tilbage; (\d+) tastetryk/.exec(logOf(program.home))?.[1] ?? 0);
    // No Ctrl+End first: the keys go where the window put the caret.
    xdotool('windowfocus', '--sync', String(xid));
    xdotool('type', '--delay', '30', 'EFTER');
    // The keys the window took after the page was back went in at the caret,
    // at the end of the text; those it refused went nowhere.
    const want = `Anden tekst.\nGEMT${during.slice(refused)}EFTER`;
    await waitFor(() => readFileSync(other, 'utf8') === want, `the file to read ${JSON.stringify(want)}`).catch((err) => {
      throw new Error(`${err.message}; it reads ${JSON.stringify(readFileSync(other, 'utf8'))}`);
    });
    // The window said the page was gone while it took no keys.
    assert.match(logOf(program.home), /siden i tekst-1 er væk; vinduet tager ingen taster/);
  } finally {
    await stopQuietly(program);
  }
});

// A note closed with Alt+F4 (by the window manager) right after typing, its
// page slowed as on a loaded machine: the keys on their way go in before it
// saves and closes.
test('a note closed with Alt+F4 right after typing into its slowed page keeps every key', async () => {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  let slower = null;
  let program = null;
  try {
    await waitFor(() => /window id/.test(execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' })), 'openbox');
    let notes = null;
    program = await startProgram({
      env: { KX_SPROG: 'da' },
      args: (home) => {
        notes = path.join(home.dir, 'Noter');
        mkdirSync(notes, { recursive: true });
        home.env.KX_NOTER_DIR = notes;
        return [];
      },
    });
    const pid = programPid(program.home);
    assert.ok(pid, 'the program runs');
    const { driver } = program;
    assert.equal(await invokeFromPage(driver, 'note_new'), null);
    await waitFor(() => / note klar efter \d+ ms/.test(logOf(program.home)), 'the note to be ready');
    const note = (await invokeFromPage(driver, 'test_windows')).find((l) => l.startsWith('note-'));
    assert.ok(note, 'a note window');
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: note });
    const words = 'NOTEORD skrevet lige inden vinduet lukkes';
    slower = slowPages(pid);
    assert.ok((await slower.pages) >= 2, 'the pages are slowed');
    xdotool('windowactivate', '--sync', String(xid));
    xdotool('type', '--delay', '30', words);
    xdotool('key', 'alt+F4');
    await waitFor(
      () => markdownFiles(notes).some((f) => readFileSync(f, 'utf8').includes(words)),
      'the whole typing in the note file',
      60_000,
    ).catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(markdownFiles(notes).map((f) => readFileSync(f, 'utf8')))}`);
    });
    await waitFor(async () => !(await invokeFromPage(driver, 'test_windows')).includes(note), 'the note to close', 60_000);
  } finally {
    if (slower) await slower.stop();
    if (program) await stopQuietly(program);
    wm.kill('SIGTERM');
  }
});
