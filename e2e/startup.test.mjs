import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';
import { bin, testHome } from './helpers.mjs';

function runProgram(env) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stderr }));
  });
}

test('a shell that cannot be built reports on standard error and exits with 1', async () => {
  const home = testHome();
  try {
    const r = await runProgram({ ...home.env, KX_TEST_SHELL_FAIL: '1' });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Penvik kunne ikke starte: the shell was told to fail (KX_TEST_SHELL_FAIL)\n');
  } finally {
    home.cleanup();
  }
});

test('without a display the start fails the same way; the test switch needs KX_TEST', async () => {
  const home = testHome();
  try {
    const env = { ...home.env, KX_TEST_SHELL_FAIL: '1' };
    delete env.KX_TEST;
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const r = await runProgram(env);
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^Penvik kunne ikke starte: cannot open display .*\n$/);
  } finally {
    home.cleanup();
  }
});
