// The documented shortcuts that name a digit or a punctuation key, pressed as
// real X keys on the American and on the Danish layout. The test sets the
// layout of its own X server with setxkbmap, checks it with xkbcomp (on the
// Danish layout the key AE08 gives "8" and, with Shift, "("), and puts the
// layout back afterwards. Where the layout cannot be set it says so and sends
// the editor the key events WebKitGTK gives on a Danish layout instead.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { test } from 'node:test';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const run = (cmd, ...args) => spawnSync(cmd, args, { encoding: 'utf8' });

// The layout the X server has now: { layout, variant, options }.
function currentLayout() {
  const out = run('setxkbmap', '-query').stdout ?? '';
  const field = (name) => new RegExp(`^${name}:\\s*(.*)$`, 'm').exec(out)?.[1].trim() ?? '';
  return { layout: field('layout') || 'us', variant: field('variant'), options: field('options') };
}

function setLayout({ layout, variant = '', options = '' }) {
  const args = ['-layout', layout, '-variant', variant, '-option', ''];
  if (options) args.push('-option', options);
  return run('setxkbmap', ...args).status === 0;
}

// What the server's key AE08 gives, from xkbcomp's listing of the keymap:
// "8, asterisk" on the American layout, "8, parenleft, …" on the Danish one
// (whose key takes several lines there, with its type and group).
function ae08() {
  const keymap = run('xkbcomp', process.env.DISPLAY ?? ':0', '-').stdout ?? '';
  const block = /key <AE08> \{([^}]*)\}/.exec(keymap)?.[1] ?? '';
  return /\[\s*([^\]]*?)\s*\]\s*$/.exec(block.trim())?.[1].replace(/\s+/g, ' ') ?? '';
}

const VIEW = "const view = document.querySelector('.cm-content').cmTile.root.view;";
const docOf = (driver) => driver.executeScript(`${VIEW} return view.state.doc.toString();`);
const setText = (driver, text, caret) =>
  driver.executeScript(
    `${VIEW} view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: arguments[0] }, selection: { anchor: arguments[1] } }); view.focus();`,
    text,
    caret,
  );

// Editor keys: xdotool's key name, the text with the caret, the text after.
const EDITOR_KEYS = [
  ['ctrl+shift+8', 'Linje', '- Linje'],
  ['ctrl+shift+7', 'Linje', '1. Linje'],
  ['ctrl+shift+9', 'Linje', '- [ ] Linje'],
  ['ctrl+1', 'Linje', '# Linje'],
  ['ctrl+2', 'Linje', '## Linje'],
  ['ctrl+3', 'Linje', '### Linje'],
  ['ctrl+4', 'Linje', '#### Linje'],
  ['ctrl+0', '## Linje', 'Linje'],
  ['alt+shift+5', 'Et ord', 'Et ~~ord~~'],
];

// A key as WebKitGTK gives it on a Danish layout: the character the layout
// gives, the key's code, and the key code WebKit derives from the character
// (the American key that gives it: "(" is Shift+9 there).
function danishEvent(name) {
  const parts = name.split('+');
  const digit = parts.pop();
  const shiftKey = parts.includes('shift');
  const key = shiftKey ? { 5: '%', 7: '/', 8: '(', 9: ')' }[digit] : digit;
  const keyCode = { '%': 53, '/': 191, '(': 57, ')': 48 }[key] ?? key.charCodeAt(0);
  return { key, code: `Digit${digit}`, keyCode, ctrlKey: parts.includes('ctrl'), altKey: parts.includes('alt'), shiftKey };
}

async function editorKeys(driver, layout, press) {
  for (const [key, before, want] of EDITOR_KEYS) {
    await setText(driver, before, before.length - 1);
    await press(key);
    await waitFor(async () => (await docOf(driver)) === want, `${key} on the ${layout} layout gives ${JSON.stringify(want)}`).catch(async (err) => {
      throw new Error(`${err.message}; the text reads ${JSON.stringify(await docOf(driver))}`);
    });
  }
}

// The window's keys: Ctrl+plus and Ctrl+minus zoom, Ctrl+, opens the settings, F1 the shortcut help.
async function windowKeys(driver, layout) {
  const zoom = () => driver.executeScript('return Number(getComputedStyle(document.documentElement).getPropertyValue("--zoom")) || 1');
  const before = await zoom();
  xdotool('key', 'ctrl+plus');
  await waitFor(async () => (await zoom()) > before, `Ctrl+plus on the ${layout} layout zooms in`);
  xdotool('key', 'ctrl+minus');
  await waitFor(async () => Math.abs((await zoom()) - before) < 1e-6, `Ctrl+minus on the ${layout} layout zooms out`);
  const settingsOpen = () => driver.executeScript('return document.body.classList.contains("settings-open")');
  xdotool('key', 'ctrl+comma');
  await waitFor(settingsOpen, `Ctrl+, on the ${layout} layout opens the settings`);
  xdotool('key', 'Escape');
  await waitFor(async () => !(await settingsOpen()), `Escape closes the settings`);
  const help = () => driver.executeScript('return !!document.querySelector(".keys-sheet")');
  xdotool('key', 'F1');
  await waitFor(help, `F1 on the ${layout} layout shows the shortcuts`);
  const listed = await driver.executeScript('return [...document.querySelectorAll(".keys-sheet kbd")].map((k) => k.textContent)');
  for (const [key] of EDITOR_KEYS.slice(0, 3)) {
    const named = key.split('+').map((p) => p[0].toUpperCase() + p.slice(1)).join('+');
    assert.ok(listed.includes(named), `the help names ${named}: ${listed.join(' ')}`);
  }
  xdotool('key', 'F1');
  await waitFor(async () => !(await help()), `F1 on the ${layout} layout closes the shortcuts`);
}

test('the shortcuts named by a digit or punctuation key work by that key on the American and the Danish layout', async (t) => {
  const saved = currentLayout();
  const program = await startWithText('Taster.md', 'Linje\n');
  const { driver } = program;
  try {
    const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
    assert.ok(xid, 'the main window has an X window');
    xdotool('windowfocus', '--sync', String(xid));

    for (const layout of ['us', 'dk']) {
      const set = setLayout({ layout }) && (layout === 'dk' ? /^8, parenleft\b/.test(ae08()) : /^8, asterisk\b/.test(ae08()));
      if (!set && layout === 'dk') {
        t.diagnostic(`the Danish layout could not be set on this X server (AE08 gives "${ae08()}"); the editor gets WebKitGTK's Danish key events instead`);
        await editorKeys(driver, 'Danish (sent as events)', (key) =>
          driver.executeScript(
            `${VIEW} const e = arguments[0];
             view.contentDOM.dispatchEvent(new KeyboardEvent('keydown', { ...e, bubbles: true, cancelable: true }));`,
            danishEvent(key),
          ),
        );
        continue;
      }
      assert.ok(set, `the ${layout} layout on the X server: AE08 gives "${ae08()}"`);
      t.diagnostic(`${layout}: set with setxkbmap, xkbcomp shows AE08 as "${ae08()}"`);
      // The program follows the server's layout: Shift+8 types "(" on the Danish one, "*" on the American one.
      const shifted = layout === 'dk' ? '(' : '*';
      await waitFor(async () => {
        await setText(driver, '', 0);
        xdotool('key', 'shift+8');
        return (await waitFor(async () => (await docOf(driver)) !== '', 'the probe key', 5000)) && (await docOf(driver)) === shifted;
      }, `Shift+8 to type "${shifted}" in the program`);
      await editorKeys(driver, layout, (key) => xdotool('key', key));
      await windowKeys(driver, layout);
    }
  } finally {
    setLayout(saved);
    await program.stop();
  }
});
