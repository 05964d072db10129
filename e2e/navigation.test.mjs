import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openTestPage, startProgram, waitFor } from './helpers.mjs';

let program;
before(async () => {
  program = await startProgram();
});
after(async () => {
  await program?.stop();
});

const refused = (driver) =>
  driver.executeAsyncScript(
    "const done = arguments[0]; window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({cmd: 'test_refused_navigations', args: {}})).then((r) => done((typeof r === 'string' ? JSON.parse(r) : r).ok));",
  );

test('a window does not leave the program pages', async () => {
  const { driver } = program;
  await openTestPage(driver, 'bridge.html');
  await driver.executeScript('window.stillHere = true;');
  let count = await refused(driver);
  for (const script of [
    // WebKit itself keeps our pages off file:; the refusal counted is the next one.
    "window.location.href = 'file:///etc/hostname'; window.location.href = 'https://example.invalid/';",
    "window.location.href = 'https://example.invalid/';",
    "window.location.assign('asset://localhost/%2Fetc%2Fhostname');",
  ]) {
    await driver.executeScript(script);
    const before = count;
    count = await waitFor(async () => {
      const n = await refused(driver);
      return n > before ? n : null;
    }, `refusal of ${script}`);
    assert.equal(await driver.executeScript('return window.stillHere === true'), true, script);
    assert.equal(await driver.getCurrentUrl(), 'app://localhost/e2e/bridge.html', script);
  }
});
