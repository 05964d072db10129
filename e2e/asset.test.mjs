import assert from 'node:assert/strict';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openTestPage, startProgram } from './helpers.mjs';

let program;
let allowed;
let outside;
const bytes = Buffer.from(Array.from({ length: 1000 }, (_, i) => i % 251));

before(async () => {
  program = await startProgram();
  allowed = path.join(program.home.dir, 'bibliotek');
  outside = path.join(program.home.dir, 'andet');
  mkdirSync(path.join(allowed, 'medier'), { recursive: true });
  mkdirSync(outside, { recursive: true });
  writeFileSync(path.join(allowed, 'medier', 'lyd.bin'), bytes);
  writeFileSync(path.join(outside, 'hemmelig.bin'), bytes);
  symlinkSync(path.join(outside, 'hemmelig.bin'), path.join(allowed, 'genvej.bin'));
  await openTestPage(program.driver, 'asset.html');
  await program.driver.executeAsyncScript(
    'const [dir, done] = arguments; window.kx.allow(dir, true).then(done, done);',
    allowed,
  );
});
after(async () => {
  await program?.stop();
});

function get(file, range) {
  return program.driver.executeAsyncScript(
    'const [file, range, done] = arguments; window.kx.get(file, range).then(done);',
    file,
    range ?? null,
  );
}

test('a file inside an allowed folder answers a single range with 206', async () => {
  const r = await get(path.join(allowed, 'medier', 'lyd.bin'), 'bytes=0-99');
  assert.equal(r.status, 206);
  assert.equal(r.contentRange, 'bytes 0-99/1000');
  assert.equal(r.length, 100);
  assert.equal(r.contentType, 'application/octet-stream');
  const whole = await get(path.join(allowed, 'medier', 'lyd.bin'));
  assert.equal(whole.status, 200);
  assert.equal(whole.length, 1000);
});

test('several ranges answer multipart/byteranges', async () => {
  const r = await get(path.join(allowed, 'medier', 'lyd.bin'), 'bytes=0-9,990-');
  assert.equal(r.status, 206);
  assert.match(r.contentType, /^multipart\/byteranges; boundary=/);
  assert.match(r.text, /Content-Range: bytes 0-9\/1000/);
  assert.match(r.text, /Content-Range: bytes 990-999\/1000/);
});

test('files outside the allow-list are refused, also through .. and symbolic links', async () => {
  for (const file of [
    path.join(outside, 'hemmelig.bin'),
    path.join(allowed, '..', 'andet', 'hemmelig.bin'),
    path.join(allowed, 'genvej.bin'),
  ]) {
    const r = await get(file, 'bytes=0-99');
    assert.equal(r.status, 403, file);
    assert.equal(r.length, 'forbidden'.length, file);
  }
});
