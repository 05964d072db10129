// Keys and clicks keep their order on a loaded machine: with a busy process
// per CPU beside the program, real X keys typed at once followed by a real
// click and more keys; every key lands where the caret or focus was when it
// was pressed, and the click acts after the keys before it.
import { execFileSync, spawn } from 'node:child_process';
import os from 'node:os';
import { after, before, test } from 'node:test';
import { focusWindowForKeys, invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

// Enough text that each key costs the page a little, as a chapter does.
const FILLER = 'Det var sidst på eftermiddagen, og lyset faldt skråt hen over tagene ved havnen.\n\n'.repeat(300);
const START = `Første linje her.\n\nAnden linje med ord.\n\nTredje linje.\n\n${FILLER}`;

let program;
let xid;
const busy = [];
before(async () => {
  program = await startWithText('Tekst.md', START);
  const { driver } = program;
  // The library panel, pinned, on the text's folder.
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: true } }))');
  await waitFor(() => driver.executeScript('return document.body.classList.contains("left-open")'), 'the left panel');
  await driver.executeScript('[...document.querySelectorAll("#left .panel-foot .icon-btn")].at(-1).click()');
  await driver.executeScript('document.getElementById("lp-tab-bibliotek").click()');
  await waitFor(() => driver.executeScript('const b = document.querySelector("#lv-bibliotek .lib-plus"); return !!b && !b.hidden'), 'the folder in the panel');
  xid = String(await invokeFromPage(driver, 'test_x11_window', { label: 'main' }));
  await focusWindowForKeys(driver);
  // A busy process per CPU; each ends by itself should this file be killed
  // (ended with TERM, which timeout passes on: a KILL would leave the loop).
  for (let i = 0; i < os.cpus().length; i++) {
    busy.push(spawn('timeout', ['600', 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' }));
  }
});
after(async () => {
  for (const b of busy) b.kill('SIGTERM');
  await program?.stop();
});

const view = "document.querySelector('.cm-content').cmTile.root.view";
const docText = (driver) => driver.executeScript(`return ${view}.state.doc.toString()`);

// The caret at the end of the line that starts with `start`, the editor focused.
function caretAtEndOf(driver, start) {
  return driver.executeScript(
    `const v = ${view};
     for (let n = 1; n <= v.state.doc.lines; n++) {
       const line = v.state.doc.line(n);
       if (line.text.startsWith(arguments[0])) { v.dispatch({ selection: { anchor: line.to } }); break; }
     }
     v.focus();`,
    start,
  );
}

// A point in the window (its own pixels) a little right of the end of the
// line that starts with `start`: a click there puts the caret at its end.
function pastEndOf(driver, start) {
  return driver.executeScript(
    `const v = ${view};
     for (let n = 1; n <= v.state.doc.lines; n++) {
       const line = v.state.doc.line(n);
       if (!line.text.startsWith(arguments[0])) continue;
       const at = v.coordsAtPos(line.to);
       return [String(Math.round(at.right + 30)), String(Math.round((at.top + at.bottom) / 2))];
     }
     return null;`,
    start,
  );
}

// Real X keys, a click at `target` in the window, more keys, without pause.
function typeClickType(typed, target, then) {
  xdotool('type', '--delay', '0', typed);
  xdotool('mousemove', '--window', xid, ...target, 'click', '1');
  xdotool('type', '--delay', '0', then);
}

async function textIs(driver, want, what) {
  await waitFor(async () => (await docText(driver)) === want, what).catch(async (err) => {
    // The text where it differs from what was meant.
    const now = await docText(driver);
    let at = 0;
    while (at < now.length && now[at] === want[at]) at++;
    throw new Error(`${err.message}; from ${at} it reads ${JSON.stringify(now.slice(Math.max(0, at - 40), at + 80))}`);
  });
}

test('keys typed at once, a click elsewhere in the text, more keys: each where the caret was', async () => {
  const { driver } = program;
  const cases = [
    { from: 'Første', typed: ' abcdefghijklmnop', to: 'Tredje', then: 'XYZ' },
    { from: 'Tredje', typed: ' og mere tekst her', to: 'Anden', then: ' slut' },
  ];
  let want = START;
  for (const c of cases) {
    await caretAtEndOf(driver, c.from);
    const target = await pastEndOf(driver, c.to);
    // The click follows the last key at once, as a quick hand's does.
    typeClickType(c.typed, target, c.then);
    const lines = want.split('\n');
    const a = lines.findIndex((l) => l.startsWith(c.from));
    lines[a] += c.typed;
    const b = lines.findIndex((l) => l.startsWith(c.to));
    lines[b] += c.then;
    want = lines.join('\n');
    await textIs(driver, want, `"${c.typed}" after "${c.from}" and "${c.then}" after "${c.to}"`);
  }
});
