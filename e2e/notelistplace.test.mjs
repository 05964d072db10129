// The note list window stays inside the screen's work area: when it opens,
// and when it is shown again after it was left outside (seen: y = 2,315 on
// a 900-pixel screen).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { startWithNotes, waitFor } from './helpers.mjs';

const x11 = (...args) => execFileSync(args[0], args.slice(1), { encoding: 'utf8' });

function geometry(id) {
  const info = x11('xwininfo', '-id', String(id));
  const n = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
  return { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'), height: n('Height') };
}

function screen() {
  const info = x11('xwininfo', '-root');
  const n = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(info)[1]);
  return { width: n('Width'), height: n('Height') };
}

const inside = (g, s) => g.x >= 0 && g.y >= 0 && g.x + g.width <= s.width && g.y + g.height <= s.height;

test('the note list opens inside the work area and comes back into it when shown again', async () => {
  const { program, call } = await startWithNotes();
  try {
    const s = screen();
    await call('note_list_open', {});
    const id = await waitFor(() => call('test_x11_window', { label: 'noteliste' }), 'the note list window');
    const first = await waitFor(() => {
      const g = geometry(id);
      return g.width > 0 && x11('xwininfo', '-id', String(id)).includes('IsViewable') ? g : null;
    }, 'the note list shown');
    assert.ok(inside(first, s), `opened inside the screen ${JSON.stringify(s)}: ${JSON.stringify(first)}`);

    // Left far below the screen, then asked for again.
    x11('xdotool', 'windowmove', String(id), '100', String(s.height + 1415));
    await waitFor(() => geometry(id).y === s.height + 1415, 'the window moved off the screen');
    await call('note_list_open', {});
    const again = await waitFor(() => {
      const g = geometry(id);
      return inside(g, s) ? g : null;
    }, 'the note list back inside the screen', 5000).catch(() => geometry(id));
    assert.ok(inside(again, s), `shown again inside the screen ${JSON.stringify(s)}: ${JSON.stringify(again)}`);
  } finally {
    await program.stop();
  }
});
