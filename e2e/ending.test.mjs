// The program's end under faults: quitting with a page that cannot answer,
// a SIGTERM with unsaved typing, and ignored signals.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { actOn, bin, busyMachine, invokeFromPage, lineReader, releaseStart, shootScreen, slowPages, startProgram, startWithText, waitFor } from './helpers.mjs';

// The program's own process: the one running our binary with this test's HOME.
export function programPid(home) {
  const want = `HOME=${home.dir}`;
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0];
      if (cmd !== bin) continue;
      if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(want)) return Number(name);
    } catch {
      // gone, or not ours
    }
  }
  return null;
}

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return null;
  }
}

function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// The web processes started by the program (through the sandbox's launcher).
function webProcesses(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let comm;
    try {
      comm = readFileSync(`/proc/${name}/comm`, 'utf8').trim();
    } catch {
      continue;
    }
    if (!comm.startsWith('WebKitWebProc')) continue; // the name is cut to 15 bytes
    for (let p = Number(name), hops = 0; p > 1 && hops < 6; p = parentOf(p), hops++) {
      if (p === pid) {
        out.push(Number(name));
        break;
      }
    }
  }
  return out;
}

function run(args, { cwd, env }) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { cwd, env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stderr }));
  });
}

function markdownFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...markdownFiles(full));
    else if (entry.name.endsWith('.md')) out.push(full);
  }
  return out;
}

async function stopQuietly(program) {
  try {
    await program.stop();
  } catch {
    // the session's browser ended with the program
  }
}

// A quit has no limit of its own; this one ends as soon as the windows that
// can answer have answered, well inside the generous wait.
const QUIT_LIMIT_MS = 15000;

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

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

function logOf(home) {
  return readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
}

// The file holds `want`; when not, the message shows what it holds and the
// program's log.
function assertFile(file, want, home) {
  const got = readFileSync(file, 'utf8');
  assert.equal(got, want, `${JSON.stringify(got)} is not ${JSON.stringify(want)}; the log:\n${logOf(home)}`);
}

// Real keys into one window: its X window takes the keyboard first.
async function typeInto(driver, label, keys) {
  const xid = await invokeFromPage(driver, 'test_x11_window', { label });
  assert.ok(xid, `${label} has an X window`);
  xdotool('windowfocus', '--sync', String(xid));
  xdotool('key', 'ctrl+End');
  xdotool('type', '--delay', '30', keys);
}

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

// A second text window ("tekst-1", b.md) with "GEMT" typed and saved: the
// main window's page holds the session's driver, so a page to kill is this
// one's, its web process `page`.
async function secondWindowTyped(program) {
  const pid = programPid(program.home);
  assert.ok(pid, 'the program runs');
  const call = (name, args) => invokeFromPage(program.driver, name, args);
  const before = new Set(webProcesses(pid));
  const other = path.join(path.dirname(program.file), 'b.md');
  writeFileSync(other, 'Anden tekst.\n');
  const second = await run([other], { cwd: program.home.dir, env: program.home.env });
  assert.equal(second.code, 0, second.stderr);
  await waitFor(async () => (await call('test_window_visible', { label: 'tekst-1' })) === true, 'the second text window');
  await typeInto(program.driver, 'tekst-1', 'GEMT');
  await waitFor(() => readFileSync(other, 'utf8') === 'Anden tekst.\nGEMT', 'the typing saved');
  const added = webProcesses(pid).filter((p) => !before.has(p));
  assert.equal(added.length, 1, 'the second window has a web process of its own');
  return { call, other, page: added[0], pid };
}

// The second window's page once it is back after its process died: its
// banner's text and the editor's.
function pageBack(call) {
  return waitFor(
    () =>
      call('test_eval', {
        label: 'tekst-1',
        script: `const b = document.getElementById('banner');
                 const c = document.querySelector('.cm-content');
                 return b && !b.hidden && c ? { banner: b.textContent, text: c.textContent } : null;`,
      }),
    'the page back with its banner',
  );
}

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

// The program with "Tekster/a.md" given on the command line, its page held
// back before it takes the text up until the test lets it go on
// (window.__kxReleaseStart()): { program, text }.
async function startWithHeldPage() {
  let text = null;
  const program = await startProgram({
    env: { KX_SPROG: 'da', KX_TEST_START_DELAY_MS: 'hold' },
    args: (home) => {
      const folder = path.join(home.dir, 'Tekster');
      mkdirSync(folder, { recursive: true });
      text = path.join(folder, 'a.md');
      writeFileSync(text, 'Første linje.\n');
      return [text];
    },
  });
  return { program, text };
}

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
    const pid = programPid(program.home);
    assert.ok(pid, 'the program runs');
    const call = (name, args) => invokeFromPage(program.driver, name, args);
    const before = new Set(webProcesses(pid));
    const other = path.join(path.dirname(program.file), 'b.md');
    writeFileSync(other, 'Anden tekst.\n');
    const second = await run([other], { cwd: program.home.dir, env: program.home.env });
    assert.equal(second.code, 0, second.stderr);
    await waitFor(async () => (await call('test_window_visible', { label: 'tekst-1' })) === true, 'the second text window');
    await typeInto(program.driver, 'tekst-1', 'SENEST');
    await waitFor(
      async () => String((await call('test_draft', { label: 'tekst-1' })) ?? '').endsWith('SENEST'),
      "the keys in the backend's copy",
    );
    added = webProcesses(pid).filter((p) => !before.has(p));
    assert.equal(added.length, 1, 'the second window has a web process of its own');
    process.kill(added[0], 'SIGSTOP');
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

// A session manager of our own on the test's session bus: the program
// registers with it at start, and it sends the end of the session in the
// order a test asks for.
async function startSessionManager(onLine = () => {}) {
  const child = spawn(path.join(path.dirname(bin), 'fake_session_manager'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = lineReader(child.stdout);
  child.stdout.on('data', (d) => {
    for (const line of String(d).split('\n')) if (line) onLine(line);
  });
  await waitFor(() => lines.includes('ready'), 'the session manager to own its name');
  const ended = new Promise((resolve) => child.on('close', resolve));
  return {
    lines,
    send: (command) => child.stdin.write(`${command}\n`),
    // Once it has ended, its name is free for the next test's.
    stop: () => {
      child.stdin.end();
      return ended;
    },
  };
}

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

// A text of about `size` characters in paragraphs, ending in a blank line.
function longText(size) {
  const para =
    'Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen, og lyset faldt skråt ' +
    'hen over tagene. Hun tænkte på brevet, som stadig lå uåbnet i lommen.\n\n';
  return `# En lang tekst\n\n${para.repeat(Math.ceil(size / para.length))}`;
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
