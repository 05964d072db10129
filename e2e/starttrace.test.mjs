// A cold start with a text logs its steps from the process's start to the
// window shown, the page's own among them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { logLines, startWithText, waitFor } from './helpers.mjs';

test('the start logs its steps in order, from the process start to the window shown', async () => {
  const program = await startWithText('Start.md', '# Start\n\nEn tekst.\n');
  try {
    let line = null;
    await waitFor(() => (line = logLines(program.home).find((l) => l.startsWith('opstart '))), 'the start line');
    const steps = [...line.slice(line.indexOf(': ') + 2).matchAll(/([^,]+?) (-?\d+)(?:, |$)/g)].map((m) => [m[1], Number(m[2])]);
    const at = Object.fromEntries(steps);
    for (const name of ['program', 'gtk', 'webkontekst', 'webvisning lavet', 'side bedt om', 'navigation', 'moduler kørt', 'tekst i editoren', 'klar', 'vindue vist']) {
      assert.ok(name in at, `${name} in ${line}`);
    }
    // The backend's own steps in the order taken, and the window shown last of all.
    assert.ok(at.program <= at.gtk && at.gtk <= at.webkontekst, line);
    assert.ok(at.webkontekst <= at['webvisning lavet'] && at['webvisning lavet'] <= at['side bedt om'], line);
    assert.ok(at['side bedt om'] <= at.klar && at.klar <= at['vindue vist'], line);
    assert.ok(steps.every(([, ms]) => ms <= at['vindue vist'] + 50), line);
    assert.equal(logLines(program.home).filter((l) => l.startsWith('opstart ')).length, 1, 'one line per run');
  } finally {
    await program.stop();
  }
});
