// Images offered by another program, as a writer brings them: a copied file
// pasted with a real Ctrl+V, image bytes on the clipboard, a file dropped
// from another window. The web view gives the page no files for these, so
// the program takes the offer where it arrives: an image over 50 MB is
// refused, a smaller one stored beside the text and linked.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { editorAtEnd, invokeFromPage, lineReader, savedText, shootPage, startWithText, waitFor } from './helpers.mjs';

const HOLDER = fileURLToPath(new URL('../bench/images.py', import.meta.url));
const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });

// Another program holding `file` ("png": its bytes as image/png, "uris": the
// file copied, "drag": a window to drag it from).
async function offer(driver, mode, file) {
  const learnt = () => invokeFromPage(driver, 'test_image_offer');
  const before = (await learnt()).generation;
  const child = spawn('/usr/bin/python3', [HOLDER, mode, file], { stdio: ['ignore', 'pipe', 'inherit'] });
  const said = lineReader(child.stdout);
  await waitFor(() => said.includes('ready'), `images.py ${mode}`);
  // The program learns what the clipboard offers when it changes owner.
  if (mode !== 'drag') {
    await waitFor(async () => {
      const now = await learnt();
      return now.generation > before && now.known;
    }, `the program to learn the clipboard's ${mode} offer`);
  }
  return child;
}

// What the program said to the page about offered images, in order, and
// whether the page showed the refusal for each.
const LOG = `
  window.__offered = [];
  window.__pastes = 0;
  document.addEventListener('paste', () => window.__pastes++, true);
  const receive = window.__kxReceive;
  window.__kxReceive = (m) => {
    const handled = receive(m);
    if (m?.event === 'image-too-large') {
      const b = document.getElementById('banner');
      window.__offered.push([m.payload?.via, !b.hidden && b.textContent.includes('Billedet er over 50 MB.')]);
      b.querySelectorAll('button').forEach((x) => x.click());
    }
    return handled;
  };`;
const offered = (driver) => driver.executeScript('return window.__offered');

// Where the first line of the text is on the screen.
async function firstLineOnScreen(driver) {
  return (await driver.executeScript(
    'const r = document.querySelector(".cm-line").getBoundingClientRect(); return [screenX + r.left + 40, screenY + r.top + r.height / 2]',
  )).map(Math.round);
}

// A drag with the mouse from the holder's window at the top left to (x, y).
async function dragTo(x, y) {
  xdo('mousemove', '--sync', 60, 60);
  xdo('mousedown', 1);
  for (const [px, py] of [[80, 80], [120, 120], [x - 10, y], [x, y]]) {
    xdo('mousemove', '--sync', px, py);
    await new Promise((r) => setTimeout(r, 150));
  }
  xdo('mouseup', 1);
}

const editorText = (driver) =>
  driver.executeScript("return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString()");

// Ctrl+V as X key presses into the program's window: WebDriver's keys reach
// the page without passing through GTK, where a writer's keys come in.
function pressPaste() {
  const window = xdo('search', '--onlyvisible', '--name', '.').trim().split('\n')
    .find((id) => !xdo('getwindowname', id).includes('images.py'));
  xdo('windowfocus', '--sync', window);
  xdo('key', 'ctrl+v');
}

function sized(dir, name, bytes) {
  const file = path.join(dir, name);
  writeFileSync(file, '');
  truncateSync(file, bytes);
  return file;
}

test('an image over 50 MB pasted or dropped from another program is refused, and nothing else is', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'offered-'));
  const big = sized(dir, 'for stort billede æøå.png', 60 * 1024 * 1024);
  const bigText = sized(dir, 'stor rapport.pdf', 60 * 1024 * 1024);
  const notes = sized(dir, 'noter.txt', 2048);
  const program = await startWithText('Min rejse.md', 'Rejsen begyndte i Bergen.\n');
  const { driver } = program;
  try {
    await editorAtEnd(driver);
    await driver.executeScript(LOG);
    // In order; only the offers of an image over the limit are refused. A
    // refusal of a quiet offer would come before the next one's. (A small
    // image is taken: see the test below.)
    const pastes = [
      ['uris', bigText, null],
      ['uris', big, 'paste'],
      ['uris', notes, null],
      ['png', big, 'paste'],
    ];
    const want = [];
    for (const [i, [mode, file, via]] of pastes.entries()) {
      const child = await offer(driver, mode, file);
      try {
        pressPaste();
        // The page's paste reads the clipboard: the holder stays until it has.
        await waitFor(async () => (await driver.executeScript('return window.__pastes')) === i + 1, `the paste of ${mode} ${file}`);
        if (via) {
          want.push([via, true]);
          await waitFor(async () => (await offered(driver)).length === want.length, `the refusal of ${mode} ${file}`);
        }
      } finally {
        child.kill();
      }
    }
    assert.deepEqual(await offered(driver), want);

    // Dropped from another window: refused, and the drop does not reach the text.
    const child = await offer(driver, 'drag', big);
    try {
      const [x, y] = (await driver.executeScript(
        'const r = document.querySelector(".cm-content").getBoundingClientRect(); return [screenX + r.left + r.width / 2, screenY + r.top + 10]',
      )).map(Math.round);
      await dragTo(x, y);
      want.push(['drop', true]);
      await waitFor(async () => (await offered(driver)).length === want.length, 'the refusal of the drop');
    } finally {
      child.kill();
    }
    assert.deepEqual(await offered(driver), want);
    assert.equal(await editorText(driver), 'Rejsen begyndte i Bergen.\n');
    assert.equal(readFileSync(program.file, 'utf8'), 'Rejsen begyndte i Bergen.\n');
    assert.equal(existsSync(path.join(path.dirname(program.file), 'medier')), false);
  } finally {
    await program.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

// A real PNG, 160 x 100.
const PNG64 = 'iVBORw0KGgoAAAANSUhEUgAAAKAAAABkCAIAAACO1KzYAAACn0lEQVR42uXC1RUQBhREwa3kfW8RQAgOwZ0ESHB3C8Hd3b2drWTrSCF3zigLjDoLiqosNOosLKqyyKizqKjKb0ad34qqLDbqLC6q8rtR5/eiKkuMOkuKqiw16iwtqrLMqLOsqMpyo87yoiorjDoriqqsNOqsLKqyyqizqqjKaqPO6qIqa4w6a4qq/GHU+aOoylqjztqiKuuMOuuKqqw36qwvqrLBqLOhqMpGo87GoiqbjDqbiqpsNupsLqqyxaizpajKVqPO1qIq24w624qqbDfqbC+qssOos6Ooyk6jzs6iKruMOruKqvxp1PmzqMpfRp2/iqrsNursLqqyx6izp6jKXqPO3qIqfxt1/i6q8o9R55+iKvuMOvuKquw36uwvqnLAqHOgqMpBo87BoiqHjDqHiqocNuocLqpyxKhzpKjKUaPO0aIqx4w6x4qqHDfqHC+qcsKoc6KoykmjzsmiKqeMOqeKqpw26pwuqnLGqHOmqMpZo87ZoirnjDrniqqcN+qcL6pywahzoajKRaPOxaIql4w6l4qqXDbqXC6qcsWoc6Woyr9GnX+Lqlw16lwtqvKfUee/oirXjDrXiqpcN+pcL6pyw6hzo6jKTaPOzaIqt4w6t4qq3Dbq3C6qcseoc6eoyl2jzt2iKveMOveKqtw36twvqvLAqPOgqMpDo87DoiqPjDqPiqo8Nuo8LqryxKjzpKjKU6PO06Iqz4w6z4qqPDfqPC+q8sKo86KoykujzsuiKq+MOq+Kqrw26rwuqvLGqPOmqMpbo87boirvjDrviqq8N+q8L6rywajzoajKR6POx6Iqn4w6n4qqfDbqfC6q8sWo86WoylejzteiKt+MOt+Kqnw36nwvqvLDqPOjqMpPo87Poiq/jDq/ivo/exnJ2p+d20cAAAAASUVORK5CYII=';

test('a small image pasted as bytes, pasted as a copied file and dropped ends as a link and a file in medier', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'offered-'));
  const png = Buffer.from(PNG64, 'base64');
  const put = (name) => {
    const file = path.join(dir, name);
    writeFileSync(file, png);
    return file;
  };
  const program = await startWithText('Min rejse.md', 'Rejsen begyndte i Bergen.\n\nDerefter Ålesund.\n');
  const { driver } = program;
  const media = path.join(path.dirname(program.file), 'medier');
  try {
    await editorAtEnd(driver);
    const linked = (name) => waitFor(async () => (await editorText(driver)).includes(`![](medier/${name})`), `the link to ${name}`);
    // Bytes on the clipboard, as a screenshot tool leaves them, then a copied file.
    for (const [mode, file, name] of [
      ['png', put('udklip.png'), 'min-rejse-1-skærmbillede.png'],
      ['uris', put('Fjord udsigt.png'), 'min-rejse-2-fjord-udsigt.png'],
    ]) {
      const child = await offer(driver, mode, file);
      try {
        pressPaste();
        await linked(name);
      } finally {
        child.kill();
      }
    }
    await waitFor(
      () => driver.executeScript('return [...document.querySelectorAll(".kx-img img")].some((i) => i.complete && i.naturalWidth === 160)'),
      'the pasted image shown in the editor',
    );
    await shootPage(driver, 'images-offered-pasted.png');

    // Dropped on the first line from another window: below that line.
    const child = await offer(driver, 'drag', put('kort.png'));
    try {
      await dragTo(...(await firstLineOnScreen(driver)));
      await linked('min-rejse-3-kort.png');
    } finally {
      child.kill();
    }
    const want =
      'Rejsen begyndte i Bergen.\n\n![](medier/min-rejse-3-kort.png)\n\nDerefter Ålesund.\n' +
      '![](medier/min-rejse-1-skærmbillede.png)\n\n![](medier/min-rejse-2-fjord-udsigt.png)';
    assert.equal(await editorText(driver), want);
    await savedText(program.file, 'the three image lines saved', (t) => t === want);
    assert.deepEqual(readdirSync(media).sort(), ['min-rejse-1-skærmbillede.png', 'min-rejse-2-fjord-udsigt.png', 'min-rejse-3-kort.png']);
    for (const name of readdirSync(media)) assert.ok(readFileSync(path.join(media, name)).equals(png), name);
  } finally {
    await program.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

// The context menu's "Indsæt" is the web view's own item, chosen here as a
// writer does: a right click in the text, then the item by the keys.
async function pasteFromMenu(driver) {
  const [x, y] = await firstLineOnScreen(driver);
  // Not --sync: a pointer already there would keep xdotool waiting.
  xdo('mousemove', x, y);
  await waitFor(() => driver.executeScript('return document.querySelector(".cm-line").matches(":hover")'), 'the pointer over the text');
  const shown = () => {
    try {
      return new Set(xdo('search', '--onlyvisible', '--class', 'penvik').split('\n').filter(Boolean));
    } catch {
      return new Set();
    }
  };
  const before = shown();
  xdo('click', 3);
  const menu = await waitFor(() => invokeFromPage(driver, 'test_context_menu', { label: 'main' }), 'the context menu');
  // Keys move over the items that can be chosen, once the menu is on the
  // screen (and so has the keys).
  const choosable = menu.filter((i) => !i.sep && i.enabled);
  const at = choosable.findIndex((i) => i.name === 'paste');
  assert.ok(at >= 0, JSON.stringify(menu));
  await waitFor(() => [...shown()].some((w) => !before.has(w)), 'the context menu on the screen');
  for (let k = 0; k <= at; k++) xdo('key', 'Down');
  xdo('key', 'Return');
}

test('the context menu\'s Indsæt takes an image from another program as Ctrl+V does', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'offered-'));
  const png = Buffer.from(PNG64, 'base64');
  const program = await startWithText('Min rejse.md', 'Rejsen begyndte i Bergen.\n');
  const { driver } = program;
  const media = path.join(path.dirname(program.file), 'medier');
  try {
    await editorAtEnd(driver);
    for (const [mode, name, stored] of [
      ['png', 'udklip.png', 'min-rejse-1-skærmbillede.png'],
      ['uris', 'Fjord udsigt.png', 'min-rejse-2-fjord-udsigt.png'],
    ]) {
      const file = path.join(dir, name);
      writeFileSync(file, png);
      const child = await offer(driver, mode, file);
      try {
        await pasteFromMenu(driver);
        await waitFor(async () => (await editorText(driver)).includes(`![](medier/${stored})`), `the link to ${stored}`);
      } finally {
        child.kill();
      }
    }
    assert.deepEqual(readdirSync(media).sort(), ['min-rejse-1-skærmbillede.png', 'min-rejse-2-fjord-udsigt.png']);
    for (const name of readdirSync(media)) assert.ok(readFileSync(path.join(media, name)).equals(png), name);
  } finally {
    await program.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
