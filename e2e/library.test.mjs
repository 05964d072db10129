// The library's entry commands through the real program and its bridge: a new
// text, a Word file's bytes as a raw answer, a move that an open text follows,
// and a deletion into the desktop Trash.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openTestPage, startProgram, waitFor } from './helpers.mjs';

let program;
let library;
before(async () => {
  program = await startProgram();
  await openTestPage(program.driver, 'library.html');
});
after(async () => {
  await program?.stop();
});

function call(name, args = {}) {
  return program.driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1]; window.kx.call(arguments[0], arguments[1]).then(done);',
    name,
    args,
  );
}

test('"new_text" gives the same empty untitled text until it is written into', async () => {
  // A fresh home has no library: Penvik under Documents becomes one.
  const first = await call('new_text', { near: null });
  assert.ok(first.ok, JSON.stringify(first));
  library = path.dirname(first.ok);
  assert.equal(library, path.join(program.home.dir, 'Documents', 'Penvik'));
  assert.deepEqual((await call('list_libraries')).ok.map((l) => l.path), [library]);
  assert.equal(statSync(first.ok).size, 0);
  assert.deepEqual(await call('new_text', {}), first);
  writeFileSync(first.ok, 'Noget');
  const next = await call('new_text', {});
  assert.notEqual(next.ok, first.ok);
  assert.match(path.basename(next.ok), / 2\.md$/);
});

test('"read_docx" answers the Word file as raw bytes', async () => {
  const file = path.join(library, 'Rapport.docx');
  const bytes = Buffer.alloc(100000, 7);
  bytes.set([0x50, 0x4b, 0, 0xff, 0x80], 0);
  writeFileSync(file, bytes);
  const read = await call('read_docx', { path: file });
  assert.deepEqual(read, { ok: { bytes: 100000, head: [0x50, 0x4b, 0, 0xff, 0x80, 7, 7, 7] } });
  writeFileSync(path.join(library, 'Rapport.doc'), 'gammel');
  const refused = await call('read_docx', { path: path.join(library, 'Rapport.doc') });
  assert.ok(typeof refused.err === 'string' && refused.err.includes('.docx'), JSON.stringify(refused));
});

test('a moved folder takes its open text along and the page is told', async () => {
  const folder = path.join(library, 'Roman');
  mkdirSync(folder, { recursive: true });
  const text = path.join(folder, 'Kapitel 1.md');
  writeFileSync(text, 'Det var en mørk nat.\n');
  mkdirSync(path.join(library, 'Arkiv'), { recursive: true });
  const opened = await call('open_document', { path: text });
  assert.ok(opened.ok, JSON.stringify(opened));

  const moved = await call('move_entry', { path: folder, dir: path.join(library, 'Arkiv') });
  const target = path.join(library, 'Arkiv', 'Roman');
  assert.deepEqual(moved, { ok: target });
  const events = await waitFor(async () => {
    const got = await program.driver.executeScript('return window.kx.moved');
    return got.length > 0 ? got : null;
  }, 'the document-moved event');
  assert.deepEqual(events, [{ from: text, to: path.join(target, 'Kapitel 1.md') }]);
  // The window saves its text at the new place.
  const saved = await call('save_document', {
    req: { path: path.join(target, 'Kapitel 1.md'), text: 'Det var en lys nat.\n', authors: [], cursor: 0 },
  });
  assert.deepEqual(saved, { ok: null });
  assert.equal(readFileSync(path.join(target, 'Kapitel 1.md'), 'utf8'), 'Det var en lys nat.\n');
});

test('"delete_entry" puts a folder in the Trash and refuses the library itself', async () => {
  const folder = path.join(library, 'Gammelt');
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, 'udkast.md'), 'udkast');
  assert.deepEqual(await call('delete_entry', { path: folder }), { ok: null });
  assert.equal(existsSync(folder), false);
  const trash = path.join(program.home.dir, 'data', 'Trash');
  assert.equal(readFileSync(path.join(trash, 'files', 'Gammelt', 'udkast.md'), 'utf8'), 'udkast');
  assert.ok(readdirSync(path.join(trash, 'info')).includes('Gammelt.trashinfo'));

  const refused = await call('delete_entry', { path: library });
  assert.ok(typeof refused.err === 'string', JSON.stringify(refused));
  assert.equal(existsSync(library), true);
});
