// A text opened from the command line whose file is moved aside and replaced
// by a link to a file outside the libraries while the window shows it, as a
// shell does it (mv, ln -s): the window neither loads nor writes the file
// outside, says so plainly, keeps what the writer typed as a copy, and no
// version holds anything of the file outside. Every way the window has to
// the file afterwards (reading it again, Ctrl+S, the banner's "try again",
// "keep mine" or "save it here again") goes by the same rule.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { lstatSync, readFileSync, readdirSync, readlinkSync, renameSync, symlinkSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invokeFromPage, startWithText, waitFor } from './helpers.mjs';

const SECRET = 'HEMMELIG og privat.\n';
const START = 'Bytteteksten.\n';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const type = (text) => xdotool('type', '--delay', '40', '--', text);
const keys = (...names) => xdotool('key', '--delay', '40', ...names);

let program;
let driver;
let file;
let secret;
let aside;
let savedBefore;

const editorText = () => driver.executeScript('return document.querySelector(".cm-content").cmTile.root.view.state.doc.toString()');
const pageText = () => driver.executeScript('return document.body.textContent');
const copiesHolding = (words) => {
  const folder = path.join(program.home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'backup');
  let names = [];
  try {
    names = readdirSync(folder);
  } catch {
    return [];
  }
  return names.filter((n) => readFileSync(path.join(folder, n), 'utf8').includes(words));
};
const secretUntouched = (what) => {
  assert.equal(readFileSync(secret, 'utf8'), SECRET, `${what}: the file outside is as it was`);
  assert.ok(lstatSync(file).isSymbolicLink(), `${what}: the name is still the link`);
  assert.equal(readlinkSync(file), secret, `${what}: the link still leads outside`);
};

before(async () => {
  program = await startWithText('bytte.md', START);
  ({ driver, file } = program);
  secret = path.join(program.home.dir, 'hemmelig.md');
  aside = path.join(path.dirname(file), 'andet.md');
  execFileSync('sh', ['-c', `printf '%s' "$1" > "$2"`, 'sh', SECRET, secret]);
  const xid = await invokeFromPage(driver, 'test_x11_window', { label: 'main' });
  assert.ok(xid, 'the main window has an X window');
  xdotool('windowfocus', '--sync', String(xid));
  await driver.findElement(By.css('.cm-content')).click();
  keys('ctrl+End');
  type('Skrevet her.');
  await waitFor(() => readFileSync(file, 'utf8').includes('Skrevet her.'), 'the typing saved in the file');
  savedBefore = readFileSync(file, 'utf8');
  // As in a shell: the text moved aside, a link to a file outside in its place.
  renameSync(file, aside);
  symlinkSync(secret, file);
});

after(() => program?.stop());

test('the window does not load the file the link leads to, and says why', async () => {
  // The watcher sees the change and the window reads the text again.
  // The window's answer: the message, or the file outside taken in.
  const said = await waitFor(async () => {
    const text = await pageText();
    const shown = (await editorText()).includes('HEMMELIG');
    return text.includes('fører nu uden for dine biblioteker') || text.includes('rettet udefra') || shown ? text : null;
  }, 'the window to answer the change');
  assert.ok(!(await editorText()).includes('HEMMELIG'), 'the editor shows nothing of the file outside');
  assert.ok(!said.includes('rettet udefra'), 'no outside change was taken in');
  assert.ok(said.includes('fører nu uden for dine biblioteker'), said);
  assert.ok((await editorText()).includes('Skrevet her.'), 'the writer\'s text stays');
  secretUntouched('after the change');
});

test('typing, saving and the banner\'s actions never write through the link, and the typing is kept', async () => {
  await driver.findElement(By.css('.cm-content')).click();
  keys('ctrl+End');
  type(' SKREVET-GENNEM');
  keys('ctrl+s');
  await waitFor(
    async () => (await pageText()).includes('gemmes ikke dér') || readFileSync(secret, 'utf8') !== SECRET,
    'the message that the text is not saved there',
  );
  secretUntouched('after Ctrl+S');
  await waitFor(() => copiesHolding('SKREVET-GENNEM').length > 0, 'a copy of the typing in the backup folder');

  const save = (extra) =>
    invokeFromPage(driver, 'save_document', {
      req: { path: file, text: 'Overskrevet\n', authors: [], cursor: 0, ...extra },
    });
  // What each of the banner's actions asks of the program.
  const actions = [
    { what: 'try again', run: () => save({}) },
    { what: 'keep mine / save it here again', run: () => save({ overwriteExternal: true }) },
    { what: 'read it again', run: () => invokeFromPage(driver, 'open_document', { path: file }) },
  ];
  for (const a of actions) {
    assert.equal(await a.run(), null, `${a.what} is refused`);
    secretUntouched(a.what);
  }
  // The window's own "try again" button, as the writer clicks it.
  const retry = await waitFor(async () => {
    for (const b of await driver.findElements(By.css('#banner button'))) if ((await b.getText()) === 'Prøv igen') return b;
    return null;
  }, 'the try again button');
  await retry.click();
  await waitFor(async () => (await pageText()).includes('gemmes ikke dér'), 'the message again after trying again');
  secretUntouched('after the button');
  assert.ok(!(await editorText()).includes('HEMMELIG'), 'the editor still shows nothing of the file outside');
  assert.equal(readFileSync(aside, 'utf8'), savedBefore, 'the moved text is as it was last saved');
});

test('no version of the text holds anything of the file outside', async () => {
  const versions = (await invokeFromPage(driver, 'history_list', { path: file })) ?? [];
  assert.ok(versions.length > 0, 'the text has versions');
  for (const v of versions) {
    const got = await invokeFromPage(driver, 'history_get', { id: v.id });
    assert.ok(got, `version ${v.id} can be read`);
    assert.ok(!got.text.includes('HEMMELIG'), `version ${v.id} (${v.source ?? v.kind}) holds nothing of the file outside`);
  }
});
