import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { openTestPage, startProgram, waitFor } from './helpers.mjs';

let program;
before(async () => {
  program = await startProgram();
});
after(async () => {
  await program?.stop();
});

test('a page calls commands through the bridge and shows the answer', async () => {
  const results = await openTestPage(program.driver, 'bridge.html');
  assert.deepEqual(results.echo, { ok: { word: 'hej', list: [1, 2, 3] } });
  assert.equal(await program.driver.findElement(By.id('answer')).getText(), 'hej');
  // A failure is the message; a document failure the {kind, message} object.
  assert.deepEqual(results.fail, { err: 'Det gik galt.' });
  assert.deepEqual(results.docFail, { err: { kind: 'locked', message: 'Filen er låst.' } });
  assert.deepEqual(results.unknown, { err: 'Command no_such_command not found' });
});

test('an answer keeps the order of the members of every object', async () => {
  const { memberOrder } = await openTestPage(program.driver, 'bridge.html');
  assert.deepEqual(memberOrder, [['zulu', 'alpha', 'list'], ['yankee', 'bravo', 'mike'], ['x', 'c', 'q'], ['t', 'u', 'a']]);
});

test('the main page reported ready and its window is shown', async () => {
  const results = await openTestPage(program.driver, 'bridge.html');
  assert.deepEqual(results.visible, { ok: true });
});

test('progress records arrive in order, all before the answer', async () => {
  const { progress } = await openTestPage(program.driver, 'bridge.html');
  assert.equal(progress.count, 200);
  assert.deepEqual(progress.records, Array.from({ length: 200 }, (_, i) => i));
  assert.equal(progress.answeredAfter, 200);
});

test('a large call keeps its place among the calls', async () => {
  const { order } = await openTestPage(program.driver, 'bridge.html');
  assert.deepEqual(order, ['big', 'small']);
});

test('events reach the listening page with their payload', async () => {
  const { event } = await openTestPage(program.driver, 'bridge.html');
  assert.deepEqual(event, { event: 'test-event', payload: { n: 7 } });
});

test('a lone surrogate from the page reads as U+FFFD and the call runs', async () => {
  const results = await openTestPage(program.driver, 'bridge.html');
  assert.deepEqual(results.surrogate, { ok: { word: 'a\ufffdb', 'n\ufffd': ['\ufffd'] } });
  assert.deepEqual(results.surrogateLog, { ok: null });
  const log = readFileSync(
    path.join(program.home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'),
    'utf8',
  );
  assert.match(log, / ensom \ufffd halvdel\n/);
});

test('a raw-body call brings its bytes and headers to the command', async () => {
  const results = await openTestPage(program.driver, 'bridge.html');
  assert.deepEqual(results.rawBody, {
    ok: { bytes: [0, 1, 127, 128, 255], headers: { 'x-doc': '%2Fhome%2Ftekst.md', 'x-name': 'billede.png' } },
  });
  // "save_image" is reached through the dispatcher, not refused as a malformed call.
  assert.notDeepEqual(results.rawImage, { err: 'malformed call' });
});

test('large answers from other threads, back to back, after a quiet page', async () => {
  const results = await openTestPage(program.driver, 'answers.html');
  const piece = 'stavefejl æøå '.repeat(100).length;
  const want = [];
  for (let round = 0; round < 2; round++) {
    want.push(150);
    for (let i = 0; i < 8; i++) want.push(i % 2 === 0 ? piece * (100 + i) : 150 + i);
  }
  want.push(piece * 300);
  assert.deepEqual(results, { sizes: want, done: true });
  // The program is still there to answer.
  assert.deepEqual((await openTestPage(program.driver, 'bridge.html')).echo, { ok: { word: 'hej', list: [1, 2, 3] } });
});

test('answers given after the reply context was dropped, many at once among large ones', async () => {
  const { driver } = program;
  await driver.get('app://localhost/e2e/lateanswers.html');
  const results = await waitFor(
    () => driver.executeScript('return window.results && window.results.done ? window.results : null'),
    'lateanswers.html to finish',
    180000,
  );
  const round = [...Array(10).fill(150), ...Array(20).fill('stavefejl æøå '.repeat(100).length * 200)];
  assert.deepEqual(results, { sizes: [...round, ...round], echo: { word: 'hej', list: [1, 2, 3] }, done: true });
});

test('a lone surrogate written raw into a call reads as its escaped form does', async () => {
  const { rawSurrogate } = await openTestPage(program.driver, 'bridge.html');
  assert.deepEqual(rawSurrogate, { ok: { text: 'x\ufffdy' } });
});
