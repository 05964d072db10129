// The program's own title bar under a real window manager: dragging it moves
// the window, and its buttons minimise, maximise, restore and close.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const sh = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout.trim();
};

// An undecorated window needs a window manager to be minimised or maximised.
async function startWindowManager() {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await waitFor(() => /window id/.test(spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout), 'openbox');
  return wm;
}

function geometry(id) {
  const out = Object.fromEntries(sh('xdotool', ['getwindowgeometry', '--shell', id]).split('\n').map((l) => l.split('=')));
  return { x: Number(out.X), y: Number(out.Y), width: Number(out.WIDTH), height: Number(out.HEIGHT) };
}

const iconic = (id) => /Iconic/.test(spawnSync('xprop', ['-id', id, 'WM_STATE'], { encoding: 'utf8' }).stdout);

test('the title bar moves the window and its buttons minimise, maximise and close it', async () => {
  const wm = await startWindowManager();
  const program = await startWithText('Titellinje.md', 'Titellinje\n\nLidt tekst.\n');
  const { driver } = program;
  try {
    const id = await waitFor(() => sh('xdotool', ['search', '--onlyvisible', '--name', '^Titellinje$']).split('\n')[0], 'the window');
    const screen = sh('xdotool', ['getdisplaygeometry']).split(' ').map(Number);
    assert.equal(await driver.executeScript('return document.querySelector(".tb-title").textContent'), 'Titellinje');

    // Dragging by the title with the real pointer moves the window.
    const before = geometry(id);
    sh('xdotool', ['mousemove', String(before.x + 200), String(before.y + 16)]);
    await waitFor(() => driver.executeScript('return document.querySelector(".tb-title").matches(":hover")'), 'the pointer over the title');
    // The program asks the window manager to move the window from where the
    // pointer is when it reads the page's call: the pointer stays until the
    // page has made the call and a later call of the page has been answered
    // (calls are read in order).
    await driver.executeScript(`window.__tbDown = false;
      document.getElementById('titlebar').addEventListener('mousedown', () => { window.__tbDown = true; }, { once: true });`);
    sh('xdotool', ['mousedown', '1']);
    await waitFor(() => driver.executeScript('return window.__tbDown'), 'the page to see the press on its title');
    await invokeFromPage(driver, 'test_echo', {});
    for (let i = 1; i <= 10; i++) {
      sh('xdotool', ['mousemove', '--sync', String(before.x + 200 + 12 * i), String(before.y + 16 + 8 * i)]);
    }
    // The window manager places the window by how far the pointer is from
    // where the move began, at the first motion after it has taken the
    // pointer: moves before that are not lost, the next one places it.
    const end = [before.x + 320, before.y + 96];
    const moved = await waitFor(() => {
      sh('xdotool', ['mousemove', '--sync', String(end[0] + 1), String(end[1])]);
      sh('xdotool', ['mousemove', '--sync', String(end[0]), String(end[1])]);
      const g = geometry(id);
      return g.x - before.x >= 100 && g.y - before.y >= 60 ? g : null;
    }, 'the window to follow the pointer');
    sh('xdotool', ['mouseup', '1']);
    assert.ok(Math.abs(moved.x - before.x - 120) <= 12 && Math.abs(moved.y - before.y - 80) <= 12, JSON.stringify({ before, moved }));

    // Maximise, then restore; the button's name follows the state.
    const maxLabel = () => driver.executeScript('return document.querySelector(".tb-max").getAttribute("aria-label")');
    assert.equal(await maxLabel(), 'Maksimer');
    await driver.executeScript('document.querySelector(".tb-max").click()');
    await waitFor(() => {
      const g = geometry(id);
      return g.width === screen[0] && g.height === screen[1];
    }, 'the window to fill the screen');
    await waitFor(async () => (await maxLabel()) === 'Gendan', 'the restore button');
    await driver.executeScript('document.querySelector(".tb-max").click()');
    await waitFor(() => geometry(id).width === moved.width, 'the window restored');
    await waitFor(async () => (await maxLabel()) === 'Maksimer', 'the maximise button again');

    // Minimise; the window manager iconifies it, and it comes back.
    await driver.executeScript('document.querySelector(".tb-min").click()');
    await waitFor(() => iconic(id), 'the window minimised');
    sh('xdotool', ['windowactivate', '--sync', id]);
    await waitFor(() => !iconic(id), 'the window back');

    // Close asks as the window manager's close does: the first close of
    // main explains itself, then the window goes.
    await driver.findElement(By.css('.tb-close')).click();
    await waitFor(
      () => driver.executeScript('const b = document.getElementById("banner"); return !b.hidden && b.textContent.includes("Vinduet lukker")'),
      'the close explanation',
    );
    await driver.executeScript('[...document.querySelectorAll("#banner button")].find((b) => b.textContent === "Luk vinduet").click()');
    await waitFor(async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === false, 'main closed');
  } finally {
    await program.stop();
    wm.kill();
  }
});
