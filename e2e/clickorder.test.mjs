// A click the window manager hands over late keeps its place among the keys:
// under openbox, which grabs the button to focus and raise the window and
// passes the click on only once it has dealt with it, keys typed after the
// click reach the program first. Here openbox is held (stopped) from the
// click until after the next keys, as a busy machine holds it for a moment,
// beside a busy process per CPU, with the writer's real X keys and clicks
// on the American layout: the keys after the click land where it went.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { busyMachine, invokeFromPage, limitFor, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const view = "document.querySelector('.cm-content').cmTile.root.view";
const START = 'Første afsnit her.\n\nAndet afsnit med flere ord.\n\nTredje afsnit.\n';

let wm;
let program;
let xid;
let layout;
let stopBusy = () => {};
before(async () => {
  layout = /^layout:\s*(\S+)/m.exec(spawnSync('setxkbmap', ['-query'], { encoding: 'utf8' }).stdout ?? '')?.[1] ?? 'us';
  spawnSync('setxkbmap', ['-layout', 'us']);
  wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await waitFor(() => /window id/.test(spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout), 'openbox');
  program = await startWithText('Klik.md', START);
  xid = String(await invokeFromPage(program.driver, 'test_x11_window', { label: 'main' }));
  xdotool('windowactivate', '--sync', xid);
  await waitFor(() => program.driver.executeScript('return document.hasFocus()'), 'the window to have the focus');
  stopBusy = busyMachine();
});
after(async () => {
  stopBusy();
  if (wm) wm.kill('SIGCONT');
  await program?.stop();
  if (wm) {
    const ended = new Promise((resolve) => wm.once('exit', resolve));
    wm.kill('SIGTERM');
    await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, limitFor(5000)))]);
  }
  spawnSync('setxkbmap', ['-layout', layout]);
});

const docText = (driver) => driver.executeScript(`return ${view}.state.doc.toString()`);

// The window's pixel at `offset` characters into the first line that starts with `start`.
function pointAt(driver, start, offset) {
  return driver.executeScript(
    `const v = ${view};
     for (let n = 1; n <= v.state.doc.lines; n++) {
       const line = v.state.doc.line(n);
       if (!line.text.startsWith(arguments[0])) continue;
       const at = v.coordsAtPos(line.from + arguments[1], 1);
       return [String(Math.round(at.left + 1)), String(Math.round((at.top + at.bottom) / 2))];
     }
     return null;`,
    start,
    offset,
  );
}

test('keys typed after a click the window manager holds back land where the click went', async () => {
  const { driver } = program;
  const cases = [
    { what: 'the start of the next paragraph', from: 'Første', typed: ' Saadan skrev hun videre', to: 'Andet', offset: 0, then: 'NU ' },
    { what: 'inside a word further down', from: 'Andet', typed: ' og mere', to: 'Tredje', offset: 3, then: 'XX' },
  ];
  let want = START;
  for (const c of cases) {
    // The caret at the end of the paragraph by a click there, then a sentence typed at 20 ms a key.
    await driver.executeScript(`const v = ${view}; const at = v.state.doc.toString().indexOf(arguments[0]); v.dispatch({ selection: { anchor: v.state.doc.lineAt(at).to } }); v.focus();`, c.from);
    const target = await pointAt(driver, c.to, c.offset);
    xdotool('type', '--delay', '20', c.typed);
    wm.kill('SIGSTOP');
    try {
      xdotool('mousemove', '--window', xid, ...target, 'click', '1');
      xdotool('type', '--delay', '20', c.then);
    } finally {
      wm.kill('SIGCONT');
    }
    const lines = want.split('\n');
    const a = lines.findIndex((l) => l.includes(c.from));
    lines[a] += c.typed;
    const b = lines.findIndex((l) => l.startsWith(c.to));
    lines[b] = lines[b].slice(0, c.offset) + c.then + lines[b].slice(c.offset);
    want = lines.join('\n');
    await waitFor(async () => (await docText(driver)).includes(c.then), `"${c.then}" in the text`);
    await waitFor(async () => (await docText(driver)) === want, `"${c.then}" at ${c.what}`, undefined, () => docText(driver));
  }
});
