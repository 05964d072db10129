// The desktop keeper under a real window manager: when the desktop is shown,
// open notes (a minimised one too) come back and keep above; when a text
// window comes to the front they lose that again and sit behind it.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import path from 'node:path';
import { bin, invokeFromPage, shootScreen, startProgram, waitFor } from './helpers.mjs';

const fakeDesktopBin = path.join(path.dirname(bin), 'fake_desktop_window');

const sh = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout.trim();
};
const hex = (id) => `0x${Number(id).toString(16)}`;
const wmState = (id) => sh('xprop', ['-id', hex(id), '_NET_WM_STATE']);
const above = (id) => /_NET_WM_STATE_ABOVE/.test(wmState(id));
const keeperLog = (home) => {
  try {
    return readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
  } catch {
    return '';
  }
};
const iconic = (id) => /Iconic/.test(sh('xprop', ['-id', hex(id), 'WM_STATE']));
const mapState = (id) => /Map State: (\w+)/.exec(sh('xwininfo', ['-id', hex(id)]))?.[1] ?? 'none';
const viewable = (id) => mapState(id) === 'IsViewable';
const stacking = () => (sh('xprop', ['-root', '_NET_CLIENT_LIST_STACKING']).match(/0x[0-9a-f]+/g) ?? []).map(Number);

async function startWindowManager() {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await waitFor(() => /window id/.test(spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout), 'openbox');
  return wm;
}

test('shown desktop keeps the notes above; a text window in front releases them behind it', async () => {
  const wm = await startWindowManager();
  const program = await startProgram({ env: { KX_SPROG: 'da' } });
  const { driver } = program;
  const call = (name, args) => invokeFromPage(driver, name, args);
  try {
    for (const label of ['note-a', 'note-b']) {
      assert.equal(await call('test_open_note', { label }), null);
      await waitFor(async () => (await call('test_x11_window', { label })) !== null && iconic((await call('test_x11_window', { label }))) === false, `${label} to be mapped`);
    }
    const a = await call('test_x11_window', { label: 'note-a' });
    const b = await call('test_x11_window', { label: 'note-b' });
    const main = await call('test_x11_window', { label: 'main' });
    sh('xdotool', ['windowminimize', String(b)]);
    await waitFor(() => iconic(b), 'note-b to be minimised');
    assert.equal(above(a), false);
    assert.equal(above(b), false);

    assert.equal(await call('test_show_desktop', { on: true }), null);
    await waitFor(() => above(a) && above(b), 'both notes to keep above');
    await waitFor(() => !iconic(b), 'the minimised note to be shown again');
    assert.deepEqual((await call('test_keeper_raised')).sort(), ['note-a', 'note-b']);
    const active = sh('xprop', ['-root', '_NET_ACTIVE_WINDOW']);
    assert.ok(!active.includes(hex(b)), `the restored note took no focus: ${active}`);
    // What the writer sees: both notes on the screen, though the window manager
    // hides every ordinary window while the desktop is shown.
    await waitFor(() => viewable(a) && viewable(b), 'both notes on the screen').catch((err) => {
      throw new Error(`${err.message}: ${mapState(a)} / ${mapState(b)}`);
    });
    shootScreen('keeper-desktop-shown.png');

    // A text window comes to the front: the notes let go and sit right behind it.
    assert.equal(await call('test_show_desktop', { on: false }), null);
    assert.equal(await call('test_activate_window', { label: 'main' }), null);
    await waitFor(() => !above(a) && !above(b), 'both notes to lose keep-above');
    assert.deepEqual(await call('test_keeper_raised'), []);
    await waitFor(() => {
      const order = stacking();
      return order.indexOf(main) > order.indexOf(a) && order.indexOf(main) > order.indexOf(b);
    }, 'the text window above the notes');

    // The desktop window of another program (a click on the desktop) brings
    // them up again; the text window in front lets them go.
    const desktop = spawn(fakeDesktopBin, ['desktop'], { stdio: ['ignore', 'pipe', 'inherit'] });
    try {
      let said = '';
      desktop.stdout.on('data', (d) => { said += d; });
      const id = Number(await waitFor(() => (said.includes('\n') ? said.trim() : null), 'the desktop window'));
      sh('xdotool', ['windowactivate', String(id)]);
      await waitFor(() => sh('xprop', ['-root', '_NET_ACTIVE_WINDOW']).includes(hex(id)), 'the desktop window to be active');
      await waitFor(() => above(a) && above(b), 'both notes to keep above over the desktop');
      assert.equal(await call('test_activate_window', { label: 'main' }), null);
      await waitFor(() => !above(a) && !above(b), 'both notes to be let go again');
    } finally {
      desktop.kill('SIGTERM');
    }
  } finally {
    await program.stop();
    wm.kill('SIGTERM');
  }
});

// Super+D with a pinned note: the note stays in sight over the desktop, and
// a second Super+D gives the text window back. A window manager that ends
// the shown desktop for the note minimises the other windows; the second
// press must not leave them so.
test('Super+D twice with a pinned note: the note stays in sight, and the text window comes back', async () => {
  const wm = await startWindowManager();
  const program = await startProgram({ env: { KX_SPROG: 'da' } });
  const call = (name, args) => invokeFromPage(program.driver, name, args);
  try {
    assert.equal(await call('test_open_note', { label: 'note-a' }), null);
    await waitFor(async () => {
      const id = await call('test_x11_window', { label: 'note-a' });
      return id !== null && viewable(id);
    }, 'the note on the screen');
    const note = await call('test_x11_window', { label: 'note-a' });
    const main = await call('test_x11_window', { label: 'main' });
    await call('test_eval', {
      label: 'note-a',
      script: `window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({ cmd: 'note_on_top', args: { on: true } })); return null;`,
    });
    await waitFor(() => above(note), 'the note pinned');
    await waitFor(() => viewable(main), 'the text window on the screen');

    sh('xdotool', ['key', 'super+d']);
    await waitFor(() => !viewable(main), 'the desktop shown');
    await waitFor(() => viewable(note), 'the note in sight over the desktop');
    shootScreen('keeper-super-d-once.png');
    // The keeper has seen the window manager minimise the text window.
    await waitFor(() => keeperLog(program.home).includes('skrivebord: vinduer minimeret for en note'), 'the keeper to note the minimised window');

    sh('xdotool', ['key', 'super+d']);
    await waitFor(() => viewable(main) && !iconic(main), 'the text window back after the second Super+D').catch((err) => {
      throw new Error(`${err.message}: ${mapState(main)}, iconic ${iconic(main)}`);
    });
    assert.ok(viewable(note), 'the note is still in sight');
  } finally {
    await program.stop();
    wm.kill('SIGTERM');
  }
});
