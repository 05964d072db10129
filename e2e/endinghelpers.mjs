// What the tests of the program's end share: its processes, its log, real
// keys into a window, and windows and pages brought to a given state.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { bin, invokeFromPage, lineReader, startProgram, waitFor } from './helpers.mjs';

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

export function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return null;
  }
}

export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// The web processes started by the program (through the sandbox's launcher).
export function webProcesses(pid) {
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

export function run(args, { cwd, env }) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { cwd, env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stderr }));
  });
}

export function markdownFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...markdownFiles(full));
    else if (entry.name.endsWith('.md')) out.push(full);
  }
  return out;
}

export async function stopQuietly(program) {
  try {
    await program.stop();
  } catch {
    // the session's browser ended with the program
  }
}

// A quit has no limit of its own; this one ends as soon as the windows that
// can answer have answered, well inside the generous wait.
export const QUIT_LIMIT_MS = 15000;

export const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

export function logOf(home) {
  return readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
}

// The file holds `want`; when not, the message shows what it holds and the
// program's log.
export function assertFile(file, want, home) {
  const got = readFileSync(file, 'utf8');
  assert.equal(got, want, `${JSON.stringify(got)} is not ${JSON.stringify(want)}; the log:\n${logOf(home)}`);
}

// Real keys into one window: its X window takes the keyboard first.
export async function typeInto(driver, label, keys) {
  const xid = await invokeFromPage(driver, 'test_x11_window', { label });
  assert.ok(xid, `${label} has an X window`);
  xdotool('windowfocus', '--sync', String(xid));
  xdotool('key', 'ctrl+End');
  xdotool('type', '--delay', '30', keys);
}

// A second text window ("tekst-1", b.md) opened by a second start: the main
// window's page holds the session's driver, so a page to stop or kill is this
// one's, its web process `page`.
export async function openSecondWindow(program) {
  const pid = programPid(program.home);
  assert.ok(pid, 'the program runs');
  const call = (name, args) => invokeFromPage(program.driver, name, args);
  const before = new Set(webProcesses(pid));
  const other = path.join(path.dirname(program.file), 'b.md');
  writeFileSync(other, 'Anden tekst.\n');
  const second = await run([other], { cwd: program.home.dir, env: program.home.env });
  assert.equal(second.code, 0, second.stderr);
  await waitFor(async () => (await call('test_window_visible', { label: 'tekst-1' })) === true, 'the second text window');
  const added = webProcesses(pid).filter((p) => !before.has(p));
  assert.equal(added.length, 1, 'the second window has a web process of its own');
  return { call, other, page: added[0], pid };
}

// The second window with "GEMT" typed and saved.
export async function secondWindowTyped(program) {
  const opened = await openSecondWindow(program);
  await typeInto(program.driver, 'tekst-1', 'GEMT');
  await waitFor(() => readFileSync(opened.other, 'utf8') === 'Anden tekst.\nGEMT', 'the typing saved');
  return opened;
}

// The second window's page once it is back after its process died: its
// banner's text and the editor's.
export function pageBack(call) {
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

// The program with "Tekster/a.md" given on the command line, its page held
// back before it takes the text up until the test lets it go on
// (window.__kxReleaseStart()): { program, text }.
export async function startWithHeldPage() {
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

// A session manager of our own on the test's session bus: the program
// registers with it at start, and it sends the end of the session in the
// order a test asks for.
export async function startSessionManager(onLine = () => {}) {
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

// A text of about `size` characters in paragraphs, ending in a blank line.
export function longText(size) {
  const para =
    'Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen, og lyset faldt skråt ' +
    'hen over tagene. Hun tænkte på brevet, som stadig lå uåbnet i lommen.\n\n';
  return `# En lang tekst\n\n${para.repeat(Math.ceil(size / para.length))}`;
}

// Holds a window's calls to the backend named in `names` as they leave its
// page, until `letGo(name)`: a page kept at a given point of its work however
// fast or slow the machine. `held(name)` counts the calls waiting.
export async function holdCalls(call, label, names) {
  const installed = await call('test_eval', {
    label,
    script: `const h = window.webkit.messageHandlers.penvik;
             const post = h.postMessage.bind(h);
             const names = ${JSON.stringify(names)};
             window.__kxHeldCalls = Object.fromEntries(names.map((n) => [n, []]));
             window.__kxLetGo = (name) => {
               names.splice(names.indexOf(name), 1);
               for (const go of window.__kxHeldCalls[name].splice(0)) go();
             };
             h.postMessage = (message) => {
               const name = typeof message === 'string' && message.startsWith('{"cmd":"') ? message.slice(8, message.indexOf('"', 8)) : null;
               if (!names.includes(name)) return post(message);
               return new Promise((resolve, reject) => window.__kxHeldCalls[name].push(() => post(message).then(resolve, reject)));
             };
             return true;`,
  });
  assert.equal(installed, true, `the calls of ${label} held`);
  return {
    held: (name) => call('test_eval', { label, script: `return window.__kxHeldCalls[${JSON.stringify(name)}].length;` }),
    letGo: (name) => call('test_eval', { label, script: `window.__kxLetGo(${JSON.stringify(name)}); return true;` }),
  };
}

// The emergency copies of the text named `name` in the backup folder.
export function copiesOf(home, name) {
  const backup = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'backup');
  return existsSync(backup) ? readdirSync(backup).filter((n) => n.startsWith('ikke-gemt-') && n.endsWith(`-${name}`)).map((n) => path.join(backup, n)) : [];
}
