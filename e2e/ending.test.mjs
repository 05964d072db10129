// The program's end under faults: quitting and signals with unsaved typing,
// requests still running, logouts and open choosers, a 5 MB text.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { actOn, bin, busyMachine, invokeFromPage, startProgram, startWithText, waitFor } from './helpers.mjs';
import { programPid, parentOf, alive, webProcesses, run, markdownFiles, stopQuietly, QUIT_LIMIT_MS, xdotool, logOf, assertFile, typeInto, openSecondWindow, startSessionManager, longText, holdCalls, copiesOf } from './endinghelpers.mjs';

test('quit right after a second start: the new window, not yet listening, is not waited for', async () => {
  const program = await startProgram();
  try {
    const pid = programPid(program.home);
    assert.ok(pid, 'the program runs');
    // A second start before main holds its text opens in main.
    await waitFor(() => /klar efter/.test(logOf(program.home)), 'the main window to hold its text');
    const text = path.join(program.home.dir, 'ny.md');
    writeFileSync(text, 'Ny tekst.\n');
    const second = await run([text], { cwd: program.home.dir, env: program.home.env });
    assert.equal(second.code, 0, second.stderr);
    await invokeFromPage(program.driver, 'request_quit', {}).catch(() => null);
    await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
  } finally {
    await stopQuietly(program);
  }
});

test('quit with a window whose web process was killed exits', async () => {
  const program = await startProgram();
  try {
    const pid = programPid(program.home);
    assert.ok(pid, 'the program runs');
    // A second start before main holds its text opens in main.
    await waitFor(() => /klar efter/.test(logOf(program.home)), 'the main window to hold its text');
    const before = new Set(webProcesses(pid));
    const text = path.join(program.home.dir, 'anden.md');
    writeFileSync(text, 'Anden tekst.\n');
    const second = await run([text], { cwd: program.home.dir, env: program.home.env });
    assert.equal(second.code, 0, second.stderr);
    await waitFor(
      async () => (await invokeFromPage(program.driver, 'test_window_visible', { label: 'tekst-1' })) === true,
      'the second text window',
      undefined,
      async () => ({ windows: await invokeFromPage(program.driver, 'test_windows'), log: logOf(program.home).split('\n').slice(-12) }),
    );
    const added = webProcesses(pid).filter((p) => !before.has(p));
    assert.ok(added.length > 0, 'the new window has a web process of its own');
    for (const p of added) process.kill(p, 'SIGKILL');
    await waitFor(() => added.every((p) => !alive(p)), 'the web process to end');
    await invokeFromPage(program.driver, 'request_quit', {}).catch(() => null);
    await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
  } finally {
    await stopQuietly(program);
  }
});

test('SIGTERM with unsaved typing: the windows save first, and the words are in the file', async () => {
  const program = await startProgram();
  try {
    const pid = programPid(program.home);
    assert.ok(pid, 'the program runs');
    const words = 'ordene fra sidste sekund';
    // A window shown before its page is ready takes no keys.
    await waitFor(() => /klar efter/.test(logOf(program.home)), 'the window to be ready', undefined, () => logOf(program.home));
    await actOn(program.driver, By.css('.cm-content'), (editor) => editor.sendKeys(words), 'the editor');
    // At once: well inside the page's own save delay.
    process.kill(pid, 'SIGTERM');
    await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
    const found = markdownFiles(program.home.dir).filter((f) => readFileSync(f, 'utf8').includes(words));
    assert.equal(found.length, 1, 'the typed words reached the text file');
    const log = readFileSync(
      path.join(program.home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'),
      'utf8',
    );
    assert.match(log, /nedlukning: 1 af 1 vinduer gemt/);
  } finally {
    await stopQuietly(program);
  }
});

// An end whose typing could reach only emergency copies, not the files, in
// the windows of one program: another program wrote the same place
// meanwhile, or the text is a link turned to a file outside the libraries.
// No such window is counted as saved, the log names each copy, the copy
// holds the typing and the file what it held.
const onlyCopies = [
  {
    what: 'another program changed the same place',
    label: 'main',
    // The typing's save is held until the other program has written.
    world: async (program) => {
      const call = (name, args) => invokeFromPage(program.driver, name, args);
      const held = await holdCalls(call, 'main', ['save_document']);
      await typeInto(program.driver, 'main', 'ORDET');
      await waitFor(async () => (await held.held('save_document')) > 0, 'the page at its save');
      writeFileSync(program.file, 'Første linje.\nUDEFRA');
      await held.letGo('save_document');
      await waitFor(
        () => program.driver.executeScript("const b = document.getElementById('banner'); return !!b && !b.hidden && /samme sted/.test(b.textContent);"),
        'the window to say the file was changed in the same place',
      );
      return { kept: [[program.file, 'Første linje.\nUDEFRA']], name: 'a.md' };
    },
  },
  {
    what: 'the text is a link turned to a file outside the libraries',
    label: 'tekst-1',
    world: async (program) => {
      const folder = path.dirname(program.file);
      const real = path.join(folder, 'ægte.md');
      const link = path.join(folder, 'led.md');
      writeFileSync(real, 'Første linje.\n');
      symlinkSync(real, link);
      const secret = path.join(program.home.dir, '.ssh', 'id_ed25519');
      mkdirSync(path.dirname(secret), { recursive: true });
      writeFileSync(secret, 'HEMMELIG NØGLE\n');
      // Opened from the library, not named by the writer.
      await invokeFromPage(program.driver, 'new_window', { path: link });
      await waitFor(async () => (await invokeFromPage(program.driver, 'test_window_visible', { label: 'tekst-1' })) === true, 'the link in a window of its own');
      await waitFor(async () => (await invokeFromPage(program.driver, 'test_draft', { label: 'tekst-1' })) === 'Første linje.\n', 'its text');
      rmSync(link);
      symlinkSync(secret, link);
      await typeInto(program.driver, 'tekst-1', 'ORDET');
      await waitFor(async () => String((await invokeFromPage(program.driver, 'test_draft', { label: 'tekst-1' })) ?? '').endsWith('ORDET'), "the keys in the backend's copy");
      return { kept: [[secret, 'HEMMELIG NØGLE\n'], [real, 'Første linje.\n']], name: 'led.md' };
    },
  },
];
test(`SIGTERM when the typing can reach only emergency copies (${onlyCopies.map((c) => c.what).join('; ')}): no such window is counted as saved, and the log names each copy`, async () => {
  const program = await startWithText('a.md', 'Første linje.\n');
  try {
    const pid = programPid(program.home);
    assert.ok(pid, 'the program runs');
    await waitFor(() => /klar efter/.test(logOf(program.home)), 'the window to be ready');
    const cases = [];
    for (const c of onlyCopies) cases.push({ ...c, ...(await c.world(program)) });
    process.kill(pid, 'SIGTERM');
    await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
    const log = logOf(program.home);
    assert.match(log, new RegExp(`nedlukning: 0 af ${cases.length} vinduer gemt`));
    for (const c of cases) {
      for (const [file, text] of c.kept) assert.equal(readFileSync(file, 'utf8'), text, `${c.what}: ${file}`);
      const copies = copiesOf(program.home, c.name).filter((f) => readFileSync(f, 'utf8') === 'Første linje.\nORDET');
      assert.equal(copies.length, 1, `${c.what}: a copy with the typing among ${copiesOf(program.home, c.name)}; ${log.split('\n').slice(-6).join(' | ')}`);
      const named = `nedlukning: vinduet ${c.label} kunne ikke gemme i filen; det skrevne er i nødkopien `;
      assert.ok(log.split('\n').some((l) => l.includes(named) && l.endsWith(path.basename(copies[0]))), `${c.what}: ${log}`);
    }
  } finally {
    await stopQuietly(program);
  }
});

// SIGINT is Ctrl+C in the terminal that started the program.
for (const signal of ['SIGTERM', 'SIGHUP', 'SIGINT']) {
  test(`${signal} right after the first typing in a freshly opened text: every typed key is in the file`, async () => {
    const program = await startWithText('a.md', 'Første linje.\n');
    try {
      const pid = programPid(program.home);
      assert.ok(pid, 'the program runs');
      await waitFor(() => /klar efter/.test(logOf(program.home)), 'the window to be ready');
      await typeInto(program.driver, 'main', 'ORDETTERM');
      // At once: the page may still be taking the keys in.
      process.kill(pid, signal);
      await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
      assertFile(program.file, 'Første linje.\nORDETTERM', program.home);
      assert.match(logOf(program.home), /nedlukning: 1 af 1 vinduer gemt/);
    } finally {
      await stopQuietly(program);
    }
  });
}

test('SIGTERM with a text and a note open: both windows save what was typed in them', async () => {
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

    await typeInto(driver, note, 'NOTEORD');
    await typeInto(driver, 'main', 'TEKSTORD');
    process.kill(pid, 'SIGTERM');
    await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);

    assertFile(text, 'Første linje.\nTEKSTORD', program.home);
    const kept = markdownFiles(notes).map((f) => readFileSync(f, 'utf8'));
    assert.ok(kept.some((t) => t.includes('NOTEORD')), `the note's words in a note file: ${JSON.stringify(kept)}`);
    const log = logOf(program.home);
    assert.match(log, /nedlukning: 2 af 2 vinduer gemt/);
    assert.doesNotMatch(log, /nedlukning: vinduet .* svarede ikke/);
  } finally {
    await stopQuietly(program);
  }
});

// A Claude request under way when the program ends: the tool (a fake that
// never answers, with a process of its own below it) ends with the program.
for (const ending of ['quit', 'SIGTERM']) {
  test(`a Claude request still running when the program ends (${ending}): the tool and what it started end too`, async () => {
    const world = mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'penvik-ending-'));
    const binDir = path.join(world, 'bin');
    const record = path.join(world, 'record');
    mkdirSync(binDir);
    mkdirSync(record);
    symlinkSync(path.join(path.dirname(bin), 'fake_cli'), path.join(binDir, 'claude'));
    const cli = path.join(world, 'cli.json');
    writeFileSync(cli, JSON.stringify({
      claude: {
        auth: { text: JSON.stringify({ loggedIn: true, authMethod: 'claude.ai' }) },
        steps: [{ grandchild: true }, { hang: true }],
      },
    }));
    const env = { PATH: `${binDir}:${process.env.PATH}`, PENVIK_FAKE_CLI: cli, PENVIK_FAKE_RECORD: record, KX_AI: 'claude' };
    const left = [];
    const program = await startWithText('a.md', 'Byen har 60.000 indbyggere.\n', {}, env);
    try {
      const pid = programPid(program.home);
      assert.ok(pid, 'the program runs');
      // Not waited for: the request never gets an answer.
      await program.driver.executeScript(
        `window.webkit.messageHandlers.penvik
           .postMessage(JSON.stringify({ cmd: 'claude_factcheck', args: { text: arguments[0], progress: 9999 } }))
           .catch(() => {});`,
        'Byen har 60.000 indbyggere.',
      );
      const grandchildFile = path.join(record, 'claude.grandchild');
      await waitFor(() => existsSync(grandchildFile) && readFileSync(grandchildFile, 'utf8') !== '', 'the tool under way');
      const grandchild = Number(readFileSync(grandchildFile, 'utf8'));
      // The tool is the grandchild's parent: "claude.pid" names the last run
      // of the fake, which may be a status question asked beside the request.
      const tool = await waitFor(() => parentOf(grandchild), 'the grandchild\'s parent');
      left.push(tool, grandchild);
      await waitFor(() => alive(tool) && alive(grandchild), 'the tool and its own process running');
      if (ending === 'quit') {
        await invokeFromPage(program.driver, 'request_quit', {}).catch(() => null);
      } else {
        process.kill(pid, 'SIGTERM');
      }
      await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
      await waitFor(() => !alive(tool) && !alive(grandchild), 'the tool and its process to end with the program', 5000);
    } finally {
      for (const p of left) {
        try {
          process.kill(p, 'SIGKILL');
        } catch {
          // gone, as it should be
        }
      }
      await stopQuietly(program);
      rmSync(world, { recursive: true, force: true });
    }
  });
}

// A page that cannot save (its process stopped) holds the end for its time
// limit; Ctrl+C pressed again does not wait for it: what the page last handed
// over is saved in its file, and the program ends.
test('a second SIGINT while the windows save ends at once, with what the page handed over in its file', async () => {
  const program = await startWithText('a.md', 'Første linje.\n');
  let added = [];
  try {
    const { call, other, page, pid } = await openSecondWindow(program);
    added = [page];
    await typeInto(program.driver, 'tekst-1', 'SENEST');
    await waitFor(
      async () => String((await call('test_draft', { label: 'tekst-1' })) ?? '').endsWith('SENEST'),
      "the keys in the backend's copy",
    );
    process.kill(page, 'SIGSTOP');
    process.kill(pid, 'SIGINT');
    await waitFor(() => /nedlukning: beder vinduerne gemme/.test(logOf(program.home)), 'the end to wait for the windows');
    process.kill(pid, 'SIGINT');
    await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
    const log = logOf(program.home);
    assert.match(log, /nedlukning: signal SIGINT modtaget/);
    assert.match(log, /nedlukning: afbrudt af et nyt SIGINT/);
    assert.match(log, /nedlukning: vinduet tekst-1 svarede ikke, før nedlukningen blev afbrudt; programmets kopi af teksten er gemt i filen/);
    assert.doesNotMatch(log, /svarede ikke i tide/, 'the wait did not run out its time limit');
    assert.equal(readFileSync(other, 'utf8'), 'Anden tekst.\nSENEST');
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

// The logout as different session managers send it: the query first, or the
// end (or stop) alone. Whichever: the windows save before the program
// answers, and every typed key is in the file.
for (const order of [['query', 'end'], ['end'], ['stop']]) {
  test(`a logout that sends ${order.join(' then ')}: the typing is saved before the program answers and ends`, async () => {
    const manager = await startSessionManager();
    let program = null;
    try {
      program = await startWithText('a.md', 'Første linje.\n');
      const pid = programPid(program.home);
      assert.ok(pid, 'the program runs');
      await waitFor(() => manager.lines.some((l) => l.startsWith('registered ')), 'the program to register with the session manager');
      await waitFor(() => /klar efter/.test(logOf(program.home)), 'the window to be ready');
      await typeInto(program.driver, 'main', 'LOGUDORD');
      for (const command of order) {
        manager.send(command);
        if (command === 'query') await waitFor(() => manager.lines.includes('response true'), 'the answer to the query');
      }
      await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);
      assertFile(program.file, 'Første linje.\nLOGUDORD', program.home);
      const log = logOf(program.home);
      assert.match(log, /nedlukning: 1 af 1 vinduer gemt/);
      if (order.at(-1) === 'end') {
        assert.equal(manager.lines.filter((l) => l === 'response true').length, order.length, 'each step was answered');
      }
    } finally {
      if (program) await stopQuietly(program);
      await manager.stop();
    }
  });
}

// The ending of a program whose window has a file chooser open: the
// writer's typing is saved, the chooser closed, the log true, and the program
// ends as it would without the chooser. A logout's answers to the session
// manager come only once the window has saved.
for (const { ending, dialog, title } of [
  { ending: 'SIGTERM', dialog: 'Ctrl+Shift+O', title: 'Åbn en tekst' },
  { ending: 'logout', dialog: 'Gem som PDF', title: 'Gem som PDF' },
]) {
  test(`${ending} while the "${title}" chooser is open: the typing is saved, the chooser closed and the program ends`, async () => {
    let program = null;
    const answers = [];
    const manager =
      ending === 'logout'
        ? await startSessionManager((line) => {
            // What was true when the session manager heard "yes".
            if (line.startsWith('response ') && program) answers.push({ line, log: logOf(program.home), text: readFileSync(program.file, 'utf8') });
          })
        : null;
    try {
      program = await startWithText('a.md', 'Første linje.\n');
      const { driver, home } = program;
      const pid = programPid(home);
      assert.ok(pid, 'the program runs');
      if (manager) await waitFor(() => manager.lines.some((l) => l.startsWith('registered ')), 'the program to register');
      await waitFor(() => /klar efter/.test(logOf(home)), 'the window to be ready');
      await typeInto(driver, 'main', 'DIALOGORD');
      if (dialog === 'Ctrl+Shift+O') {
        xdotool('key', 'ctrl+shift+o');
      } else {
        xdotool('key', 'ctrl+p');
        await waitFor(
          () => driver.executeScript('return !!document.querySelector(\'.pv-actions [data-pv="pdf"]\') && !document.querySelector(".pv-laying")'),
          'the print view',
          180_000,
        );
        await driver.executeScript('document.querySelector(\'.pv-actions [data-pv="pdf"]\').click()');
      }
      await waitFor(() => {
        try {
          return xdotool('search', '--onlyvisible', '--name', `^${title}$`);
        } catch {
          return null;
        }
      }, 'the chooser on screen', 60_000);
      if (ending === 'SIGTERM') {
        process.kill(pid, 'SIGTERM');
      } else {
        manager.send('query');
        await waitFor(() => manager.lines.includes('response true'), 'the answer to the query', QUIT_LIMIT_MS);
        manager.send('end');
      }
      await waitFor(() => !alive(pid), 'the program to end', QUIT_LIMIT_MS);

      assert.equal(readFileSync(program.file, 'utf8'), 'Første linje.\nDIALOGORD');
      const log = logOf(home);
      assert.match(log, /nedlukning: en åben dialog lukket/);
      assert.match(log, /nedlukning: 1 af 1 vinduer gemt/);
      assert.doesNotMatch(log, /nedlukning: (0 af|vinduet .* svarede ikke)/);
      if (manager) {
        assert.equal(answers.length, 2, 'the query and the end were answered');
        for (const a of answers) {
          assert.equal(a.line, 'response true');
          assert.equal(a.text, 'Første linje.\nDIALOGORD', 'the typing was saved before the answer');
          assert.match(a.log, /nedlukning: 1 af 1 vinduer gemt/, 'the log said so before the answer');
        }
      }
    } finally {
      if (program) await stopQuietly(program);
      if (manager) await manager.stop();
    }
  });
}

// A 5 MB text, a machine busy on every CPU: words typed just before SIGTERM
// reach the file, whether the page's own save ended in time (the log counts
// the window as saved) or the program saved what the page had handed over
// (the log says so).
test('SIGTERM right after typing in a 5 MB text with a busy process per CPU: the typing is in the file', async () => {
  const body = longText(5_000_000);
  const program = await startWithText('stor.md', body);
  let stopBusy = () => {};
  try {
    const { driver, home } = program;
    const pid = programPid(home);
    assert.ok(pid, 'the program runs');
    await waitFor(() => /klar efter/.test(logOf(home)), 'the window to be ready');
    stopBusy = busyMachine();
    // Plain letters: xdotool types others through a borrowed key, which a
    // loaded machine may read after it was given back.
    const words = 'og en sidste saetning, skrevet mens maskinen har travlt';
    await typeInto(driver, 'main', words);
    process.kill(pid, 'SIGTERM');
    await waitFor(() => !alive(pid), 'the program to end', 60_000);
    stopBusy();
    const log = logOf(home);
    const saved = readFileSync(program.file, 'utf8');
    assert.ok(saved === body + words, `the file ends in ${JSON.stringify(saved.slice(-60))}; ${log.split('\n').slice(-6).join(' | ')}`);
    assert.match(log, /nedlukning: 1 af 1 vinduer gemt|nedlukning: vinduet main svarede ikke i tide; programmets kopi af teksten er gemt i filen/);
  } finally {
    stopBusy();
    await stopQuietly(program);
  }
});
