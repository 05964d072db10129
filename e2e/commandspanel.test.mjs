// The settings' commands tab in the real program with a fake `claude` on
// PATH: a command described in words, proposed and saved into the commands
// folder; a built-in customised; a switch written to the settings; a file
// deleted into the Trash; the form's live check; "Gem som skabelon …" from
// the context menu; the catalogue the model receives; consent when the page's
// storage fails; Stop, which also ends the tool's process. Screenshots of the
// list, a transform form with a step error and a proposal go to e2e/out.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { actOn, bin, editorAtEnd, invokeFromPage, root, shootScreen, startWithText, waitFor, wordCentre } from './helpers.mjs';

const build = path.dirname(bin);
const dirs = [];
after(() => dirs.forEach((d) => rmSync(d, { recursive: true, force: true })));

const AUTH = { text: JSON.stringify({ loggedIn: true, authMethod: 'claude.ai' }) };
const INIT = JSON.stringify({ type: 'system', subtype: 'init', apiKeySource: 'none' });
const result = (structured) => JSON.stringify({ type: 'result', is_error: false, structured_output: structured });
const design = (over) => ({ possible: true, reason: '', name: 'rettelse', description: 'Rettelsesnote med dagens dato', kind: 'template', body: 'Rettet {{dato}}: {{1:hvad}}', output: '', scope: 'selection', ...over });
const command = (head, body) => `---\n${Object.entries(head).map(([k, v]) => `${k}: ${v}`).join('\n')}\n---\n${body}\n`;
const fixture = (lang) => readFileSync(path.join(root, 'ui', 'test', 'commands', 'fixtures', `catalog-${lang}.txt`), 'utf8').replace(/\n$/, '');

// A commands folder with `files`, and the fake `claude` answering `steps`.
function world(files, steps) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'penvik-kommandopanel-'));
  dirs.push(dir);
  const commands = path.join(dir, 'Kommandoer');
  const binDir = path.join(dir, 'bin');
  const record = path.join(dir, 'record');
  for (const d of [commands, binDir, record]) mkdirSync(d);
  for (const [name, text] of Object.entries(files)) writeFileSync(path.join(commands, name), text);
  symlinkSync(path.join(build, 'fake_cli'), path.join(binDir, 'claude'));
  const cli = path.join(dir, 'cli.json');
  writeFileSync(cli, JSON.stringify({ claude: { auth: AUTH, steps } }));
  const env = { PATH: `${binDir}:${process.env.PATH}`, PENVIK_FAKE_CLI: cli, PENVIK_FAKE_RECORD: record, KX_AI: 'claude' };
  return { commands, record, env };
}

// Whether the process `pid` still exists.
function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code !== 'ESRCH';
  }
}

const script = (driver, code, ...args) => driver.executeScript(code, ...args);
const byKey = (key) => `[...document.querySelectorAll(".cx [data-key]")].find((n) => n.dataset.key === ${JSON.stringify(key)})`;
const exists = (driver, key) => script(driver, `return !!${byKey(key)}`);
const click = async (driver, key) => {
  await waitFor(() => exists(driver, key), `the control ${key}`);
  await script(driver, `${byKey(key)}.click()`);
};
const value = (driver, key) => script(driver, `return ${byKey(key)}?.value ?? null`);
// Puts `text` into a field as a paste would, past its length limit too.
const paste = (driver, key, text) => script(driver, `const n = ${byKey(key)}; n.value = arguments[0]; n.dispatchEvent(new Event("input", { bubbles: true }))`, text);
const texts = (driver, css) => script(driver, `return [...document.querySelectorAll(${JSON.stringify(css)})].map((n) => n.textContent)`);
const title = (driver) => script(driver, 'return document.querySelector(".cx .cx-title")?.textContent ?? null');

async function openTab(driver) {
  await script(driver, 'window.dispatchEvent(new CustomEvent("kx-open-settings", { detail: "kommandoer" }))');
  await waitFor(() => script(driver, 'const p = document.getElementById("st-panel-kommandoer"); return !!p && !p.hidden && !!p.querySelector(".cx")'), 'the commands tab');
}

// The catalogue between the prompt's "katalog" tags.
function sentCatalog(record) {
  const prompt = readFileSync(path.join(record, 'claude.stdin'), 'utf8');
  const m = /<(katalog-[0-9a-f]{8})>\n([\s\S]*?)\n<\/\1>/.exec(prompt);
  assert.ok(m, prompt.slice(0, 400));
  return m[2];
}

const settingsFile = (program) => path.join(program.home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'settings.json');

test('describe, propose and save; customise /dato; switch off /tjek; delete into the Trash', async () => {
  const w = world({}, [{ line: INIT }, { line: result(design()) }]);
  const program = await startWithText('Prøve.md', '# Prøve\n\nEn tekst.\n', { commandsDir: w.commands }, w.env);
  const { driver } = program;
  try {
    await openTab(driver);
    await waitFor(() => exists(driver, 'describe'), 'the new-command box with a provider ready');
    assert.deepEqual(await texts(driver, '.cx-own .cx-empty'), ['Du har ingen endnu. Beskriv en ovenfor, eller tilpas en af dem herunder.']);
    assert.deepEqual(await texts(driver, '.cx-builtin > h3'), ['Skabeloner', 'Omformninger', 'Tjek', 'AI']);
    shootScreen('commands-list.png');

    // The tab may draw itself anew meanwhile: the box is found again then.
    const box = { css: '.cx [data-key="describe"]' };
    await actOn(driver, box, (el) => el.sendKeys('en rettelsesnote med dagens dato'), 'the describe box');
    await waitFor(async () => (await value(driver, 'describe')) === 'en rettelsesnote med dagens dato', 'the description in the box');
    await actOn(driver, box, (el) => el.sendKeys(Key.chord(Key.CONTROL, Key.ENTER)), 'the describe box');
    await waitFor(() => exists(driver, 'consent-yes'), 'the consent question');
    assert.equal(existsSync(path.join(w.record, 'claude.stdin')), false, 'nothing sent before Send');
    await click(driver, 'consent-yes');
    await waitFor(async () => (await title(driver)) === 'Forslag', 'the proposal', 60000);
    assert.equal(await value(driver, 'proposal-name'), 'rettelse');
    assert.equal(sentCatalog(w.record), fixture('da'));
    assert.match(readFileSync(path.join(w.record, 'claude.stdin'), 'utf8'), /en rettelsesnote med dagens dato/);
    shootScreen('commands-proposal.png');
    await click(driver, 'proposal-save');
    const saved = path.join(w.commands, 'rettelse.md');
    await waitFor(() => existsSync(saved), 'the command file');
    assert.equal(readFileSync(saved, 'utf8'), '---\nname: rettelse\nkind: template\ndescription: Rettelsesnote med dagens dato\n---\nRettet {{dato}}: {{1:hvad}}\n');
    await waitFor(async () => (await texts(driver, '.cx-own .cx-name')).includes('/rettelse'), 'the list with /rettelse under Egne');

    // A customised built-in is a user file of its name and takes its place.
    await click(driver, 'edit:builtin:dato');
    assert.equal(await title(driver), 'Tilpas /dato');
    await click(driver, 'save');
    await waitFor(() => existsSync(path.join(w.commands, 'dato.md')), 'dato.md');
    assert.match(readFileSync(path.join(w.commands, 'dato.md'), 'utf8'), /^---\nname: dato\nkind: template\ndescription: Dagens dato\n/);
    await waitFor(async () => (await texts(driver, '.cx-own .cx-name')).join() === '/dato,/rettelse', 'dato under Egne');
    assert.ok(!(await texts(driver, '.cx-builtin .cx-name')).includes('/dato'));

    await click(driver, 'switch:builtin:tjek');
    await waitFor(() => JSON.parse(readFileSync(settingsFile(program), 'utf8')).disabledCommands?.includes('tjek'), 'disabledCommands with tjek');

    const deleteKey = await script(driver, 'return [...document.querySelectorAll(".cx [data-key^=\'delete:\']")].map((n) => n.dataset.key).find((k) => k.endsWith("/rettelse.md"))');
    await click(driver, deleteKey);
    assert.deepEqual(await texts(driver, '.cx-confirm span'), ['Læg /rettelse i papirkurven?']);
    await click(driver, 'delete-yes');
    await waitFor(() => !existsSync(saved), 'the file gone from the folder');
    const trash = path.join(program.home.env.XDG_DATA_HOME, 'Trash', 'files');
    assert.ok(readdirSync(trash).some((n) => n.startsWith('rettelse')), readdirSync(trash).join());
    await waitFor(async () => !(await texts(driver, '.cx-own .cx-name')).includes('/rettelse'), 'the list without /rettelse');
  } finally {
    await program.stop();
  }
});

// WebDriver's right click does not open the native menu; the X server's does.
async function rightClick(driver, at) {
  const origin = await script(driver, 'return [window.screenX, window.screenY]');
  execFileSync('xdotool', ['mousemove', String(origin[0] + at.x), String(origin[1] + at.y), 'click', '3']);
}

test('the live check, a broken file as literal text, and "Gem som skabelon …" from the context menu', async () => {
  const w = world(
    {
      'tjek.md': command({ name: 'tjek', kind: 'check', description: 'Mit tjek', scope: 'document', shortcut: 'F8' }, 'builtin: all'),
      // Takes the first 21 characters of the name the selection asks for.
      'taget.md': command({ name: 'rettelsesnoterne-dato', kind: 'template', description: 'Taget' }, 'x'),
      '<b>x<b>.md': '---\nname: x\nkind: template\ndescription: d\n<i>ukendt</i>: 1\n---\nx\n',
    },
    [],
  );
  const program = await startWithText('Skabelon.md', 'Start\nRettelsesnoterne Datoangivelse {{dato}}', { commandsDir: w.commands }, w.env);
  const { driver } = program;
  try {
    // The selection as a template, from the editor's own context menu.
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.chord(Key.SHIFT, Key.HOME));
    await waitFor(() => script(driver, 'return window.getSelection().toString() === "Rettelsesnoterne Datoangivelse {{dato}}"'), 'the line selected');
    await rightClick(driver, await waitFor(() => wordCentre(driver, 'Rettelsesnoterne'), 'the word on screen'));
    await waitFor(async () => {
      const menu = await invokeFromPage(driver, 'test_context_menu', { label: 'main' }).catch(() => null);
      return menu && JSON.stringify(menu).includes('Gem som skabelon');
    }, 'the context menu');
    await invokeFromPage(driver, 'test_context_menu_choose', { label: 'main', item: 'Gem som skabelon …' });
    await waitFor(async () => (await title(driver)) === 'Ny skabelon', 'the tab with the proposal');
    // The native menu keeps its grab until it is closed.
    execFileSync('xdotool', ['key', 'Escape']);
    // The wished name "rettelsesnoterne-datoangivelse" has 30 characters: cut to 21, then "-2".
    assert.equal(await value(driver, 'proposal-name'), 'rettelsesnoterne-dato-2');
    assert.deepEqual(await texts(driver, '.cx-trial pre'), ['Rettelsesnoterne Datoangivelse {{dato}}']);
    await click(driver, 'proposal-save');
    const made = path.join(w.commands, 'rettelsesnoterne-dato-2.md');
    await waitFor(() => existsSync(made), 'the template file');
    assert.equal(
      readFileSync(made, 'utf8'),
      '---\nname: rettelsesnoterne-dato-2\nkind: template\ndescription: Sætter »Rettelsesnoterne Datoangivelse {{dato}}« ind\n---\nRettelsesnoterne Datoangivelse \\{{dato}}\n',
    );

    // The broken file: its name and error as text, never as markup.
    await waitFor(async () => (await texts(driver, '.cx-file')).includes('<b>x<b>.md'), 'the broken file');
    assert.equal(await script(driver, 'return document.querySelectorAll(".cx b, .cx i").length'), 0);
    assert.deepEqual(await texts(driver, '.cx-broken-row .cx-errors li'), [
      'Linje 5: Nøglen »<i>ukendt</i>« findes ikke. De mulige er: name, kind, description, aliases, scope, newfile, output, shortcut, lang.',
    ]);

    await click(driver, 'new');
    await actOn(driver, { css: '.cx [data-key="name"]' }, (el) => el.sendKeys('/Rettelse'), 'the name field');
    assert.equal(await value(driver, 'name'), 'rettelse');
    await paste(driver, 'name', '-rettelse');
    await paste(driver, 'description', 'x'.repeat(81));
    const groupErrors = (key) => script(driver, `return ${byKey(key)}.closest(".cx-field").querySelector(".cx-errors")?.textContent ?? null`);
    assert.deepEqual([await groupErrors('name'), await groupErrors('description')], [
      'Navnet »-rettelse« kan ikke bruges. Brug små bogstaver, tal og bindestreg, højst 24 tegn.',
      'Beskrivelsen er på 81 tegn. Der er plads til 80.',
    ]);
    const f8 = await script(driver, `const o = [...${byKey('shortcut')}.options].find((o) => o.value === "F8"); return [o.textContent, o.disabled]`);
    assert.deepEqual(f8, ['F8 (bruges af /tjek)', true]);

    await click(driver, 'cmd-kind:transform');
    for (const block of ['clip', 'tidy']) {
      await script(driver, `const s = ${byKey('add-step')}; s.value = arguments[0]; s.dispatchEvent(new Event("change", { bubbles: true }))`, block);
    }
    await waitFor(async () => (await texts(driver, '.cx-step-errors')).length === 1, 'the step error');
    assert.equal(await script(driver, 'return document.querySelector(".cx-step:first-child .cx-step-errors")?.textContent'), '»clip« skal stå sidst i kæden.');
    await script(driver, `${byKey('step:0:remove')}.scrollIntoView({ block: "center" })`);
    shootScreen('commands-transform-form.png');
    await click(driver, 'save');
    assert.equal(await script(driver, 'return document.activeElement?.dataset?.key'), 'name');
  } finally {
    await program.stop();
  }
});

test('English: the catalogue, and a proposed name cut to 21 with "-2"', async () => {
  const w = world(
    { 'abc.md': command({ name: 'abcdefghijklmnopqrstu', kind: 'template', description: 'Taken' }, 'x') },
    [{ line: INIT }, { line: result(design({ name: 'abcdefghijklmnopqrstuvwx', description: 'A correction note' })) }],
  );
  const program = await startWithText('Test.md', '# Test\n\nSome text.\n', { commandsDir: w.commands, language: 'en' }, { ...w.env, KX_SPROG: 'en' });
  const { driver } = program;
  try {
    await script(driver, 'localStorage.setItem("kx-ai-ok-claude", "1")');
    await openTab(driver);
    await waitFor(() => exists(driver, 'describe'), 'the new-command box');
    await paste(driver, 'describe', 'a correction note with the date');
    await click(driver, 'suggest');
    await waitFor(async () => (await title(driver)) === 'Suggestion', 'the proposal', 60000);
    assert.equal(await value(driver, 'proposal-name'), 'abcdefghijklmnopqrstu-2');
    assert.equal(sentCatalog(w.record), fixture('en'));
  } finally {
    await program.stop();
  }
});

test('storage that throws means the consent is asked; Stop leaves the tab idle, a late answer changes nothing and a hanging tool ends', async () => {
  // The answer is held until the request is stopped, then comes late.
  const late = path.join(mkdtempSync(path.join(os.tmpdir(), 'penvik-kommandopanel-gate-')), 'svar');
  dirs.push(path.dirname(late));
  const w = world({}, [{ line: INIT }, { hold_file: late }, { line: result(design({ name: 'sen' })) }]);
  const program = await startWithText('Prøve.md', '# Prøve\n\nEn tekst.\n', { commandsDir: w.commands }, w.env);
  const { driver } = program;
  try {
    await script(driver, 'localStorage.setItem("kx-ai-ok-claude", "1"); localStorage.setItem("kx-ai-describe-ok-claude", "1")');
    await script(driver, 'Object.defineProperty(window, "localStorage", { configurable: true, get() { throw new Error("no storage"); } })');
    await openTab(driver);
    await waitFor(() => exists(driver, 'describe'), 'the new-command box');
    await paste(driver, 'describe', 'en rettelsesnote');
    await click(driver, 'suggest');
    await waitFor(() => exists(driver, 'consent-yes'), 'the consent question');
    await click(driver, 'consent-yes');
    await waitFor(() => exists(driver, 'stop'), 'the running request');
    assert.match((await texts(driver, '.cx-busy span'))[0], /^Spørger Claude/);
    await waitFor(() => existsSync(path.join(w.record, 'claude.stdin')), 'the request reaching the tool', 60000);
    const first = Number(readFileSync(path.join(w.record, 'claude.pid'), 'utf8'));
    await click(driver, 'stop');
    await waitFor(async () => !(await exists(driver, 'stop')) && (await exists(driver, 'suggest')), 'the idle describe view');
    assert.equal(await script(driver, `return ${byKey('describe-text')}.disabled`), false);
    // Past the fake's answer, had it lived to give one: the tab is still
    // idle and nothing was proposed.
    writeFileSync(late, '');
    await waitFor(() => !running(first), 'the first tool process to end');
    await invokeFromPage(driver, 'test_mode');
    assert.equal(await title(driver), 'Beskriv en kommando');
    assert.equal(await exists(driver, 'proposal-name'), false);
    assert.equal(await script(driver, 'return document.querySelector(".cx-message")?.textContent ?? null'), null);
    // Within the panel's life "Send" holds although it could not be stored.
    // This time the tool never answers: Stop must end its process.
    writeFileSync(w.env.PENVIK_FAKE_CLI, JSON.stringify({ claude: { auth: AUTH, steps: [{ line: INIT }, { hang: true }] } }));
    rmSync(path.join(w.record, 'claude.stdin'));
    await click(driver, 'suggest');
    await waitFor(() => exists(driver, 'stop'), 'a second request without asking');
    await waitFor(() => existsSync(path.join(w.record, 'claude.stdin')), 'the second request reaching the tool', 60000);
    const pid = Number(readFileSync(path.join(w.record, 'claude.pid'), 'utf8'));
    assert.ok(pid > 0);
    assert.equal(running(pid), true);
    await click(driver, 'stop');
    await waitFor(async () => !(await exists(driver, 'stop')) && (await exists(driver, 'suggest')), 'the idle describe view after the second Stop');
    await waitFor(() => !running(pid), 'the stopped tool process to end');
  } finally {
    await program.stop();
  }
});
