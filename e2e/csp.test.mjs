import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openTestPage, startProgram } from './helpers.mjs';

let program;
before(async () => {
  program = await startProgram();
});
after(async () => {
  await program?.stop();
});

test('the policy lets module scripts from the program run and blocks inline script and eval', async () => {
  const results = await openTestPage(program.driver, 'csp.html');
  assert.equal(results.moduleRan, true);
  assert.equal(results.inlineRan, false, 'inline <script> ran');
  assert.equal(results.injectedRan, false, 'injected inline script ran');
  assert.equal(results.attributeRan, false, 'inline event handler ran');
  assert.equal(results.evalBlocked, true, 'new Function was allowed');
  assert.ok(results.violations.some((d) => d.startsWith('script-src')), JSON.stringify(results.violations));
});
