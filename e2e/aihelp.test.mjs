// The AI help tab in the real program with a fake `claude` on PATH and the
// fake web server serving the cited pages: consent, a fact-check with its
// progress stored as a sealed block, a fact-check asked for before the side
// panels and the text are there, the selection toolbar's fact-check, trim
// and clean-up on the text (and the clean-ups that must leave it alone), the
// queue and Stop, consent with a local storage that throws, the readiness
// banner when no provider is set up, and the English scope label with the
// usage line. Needs an unlocked keyring for the seal.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { By, Key, Origin } from 'selenium-webdriver';
import { bin, editorAtEnd, lineReader, releaseStart, savedText, shootScreen, startProgram, startWithText, waitFor } from './helpers.mjs';

const build = path.dirname(bin);
const script = (driver, code, ...args) => driver.executeScript(code, ...args);

function secretService() {
  const owner = spawnSync('gdbus', [
    'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets',
  ]);
  return owner.status === 0 && String(owner.stdout).includes('true') ? false : 'no Secret Service on the session bus (make test-e2e starts one)';
}
const skip = secretService();

const AUTH = { text: JSON.stringify({ loggedIn: true, authMethod: 'claude.ai' }) };
const INIT = JSON.stringify({ type: 'system', subtype: 'init', apiKeySource: 'none' });
const result = (structured) => JSON.stringify({ type: 'result', is_error: false, structured_output: structured });
const toolUse = (name, input) => JSON.stringify({ type: 'assistant', message: { content: [{ type: 'tool_use', name, input }] } });

// Gates for the fakes: an answer held at one goes on once the test opens it,
// so a moment the test must see or act in lasts until it has.
const gates = mkdtempSync(path.join(os.tmpdir(), 'penvik-aihelp-gates-'));
after(() => rmSync(gates, { recursive: true, force: true }));
let gateCount = 0;
const gate = () => path.join(gates, String(++gateCount));
const release = (file) => writeFileSync(file, '');

const BODY = 'Byen har 60.000 indbyggere. Den blev grundlagt i 1250 ved åen.\n';
// The cited pages, answered once `held` is open.
const pages = (held) => ({
  'kilde.test/by': [{ body: '<p>Byen har 60.000 indbyggere i dag.</p>', holdFile: held }],
  'anden.test/aar': [{ body: '<p>Byen blev grundlagt omkring år 1250.</p>', holdFile: held }],
});
const CLAIMS = {
  claims: [
    {
      quote: 'Byen har 60.000 indbyggere.', verdict: 'korrekt', explanation: 'Står hos kommunen.',
      sources: [{ title: 'Kommunen', url: 'https://kilde.test/by', quote: 'Byen har 60.000 indbyggere i dag.' }],
    },
    {
      quote: 'Den blev grundlagt i 1250 ved åen.', verdict: 'korrekt', explanation: 'Står i arkivet.',
      sources: [{ title: 'Arkivet', url: 'https://anden.test/aar', quote: 'Byen blev grundlagt omkring år 1250.' }],
    },
  ],
};

// The fake `claude` in a bin folder of the test's own and the fake page
// server; its pages are held at `pagesGate` when one is given.
async function aiWorld(claudeScenario, { pagesGate = null } = {}) {
  const dir = mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'penvik-aihelp-'));
  const binDir = path.join(dir, 'bin');
  const record = path.join(dir, 'record');
  mkdirSync(binDir);
  mkdirSync(record);
  symlinkSync(path.join(build, 'fake_cli'), path.join(binDir, 'claude'));
  const cli = path.join(dir, 'cli.json');
  const setClaude = (scenario) => writeFileSync(cli, JSON.stringify({ claude: { auth: AUTH, ...scenario } }));
  setClaude(claudeScenario);
  const scenarioFile = path.join(dir, 'server.json');
  const held = pagesGate ?? gate();
  if (!pagesGate) release(held);
  writeFileSync(scenarioFile, JSON.stringify({ pages: pages(held) }));
  const ca = path.join(dir, 'ca.pem');
  const server = spawn(path.join(build, 'fake_provider'), [
    '--scenario', scenarioFile, '--record', path.join(dir, 'server.jsonl'), '--ca', ca,
    '--name', 'kilde.test', '--name', 'anden.test', '--lifeline',
  ], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = lineReader(server.stdout);
  await waitFor(() => lines.length > 0, 'the fake server to start');
  const env = {
    PATH: `${binDir}:${process.env.PATH}`,
    PENVIK_FAKE_CLI: cli,
    PENVIK_FAKE_RECORD: record,
    KX_AI: 'claude',
    KX_TEST_CA: ca,
    KX_TEST_CONNECT: String(Number(lines[0])),
    KX_TEST_HOSTS: JSON.stringify({ 'kilde.test': ['192.0.0.10'], 'anden.test': ['192.0.0.11'] }),
  };
  return { env, record, setClaude, stop: () => server.stdin.end() };
}

// Starts the program on By.md with the world's environment; returns the program and the world.
async function startAi(claudeScenario, text = BODY, { settings = {}, env = {}, pagesGate = null } = {}) {
  const world = await aiWorld(claudeScenario, { pagesGate });
  try {
    const program = await startWithText('By.md', text, settings, { ...world.env, ...env });
    return { ...program, world, async stop() {
      try {
        await program.stop();
      } finally {
        world.stop();
      }
    } };
  } catch (err) {
    world.stop();
    throw err;
  }
}

// Shows the help tab by the event the editor's context menu sends, once:
// made right after a start, the request waits for the side panels.
async function showTab(driver) {
  await script(driver, 'window.dispatchEvent(new CustomEvent("kx-claude", { detail: "vis" }))');
  await waitFor(
    () => script(driver, 'return document.querySelector(".rp-body")?.dataset.tab === "claude" && !!document.querySelector(".cl-actions")'),
    'the AI help tab',
  );
}

// Clicks the element `css` once the page has drawn it.
const click = (driver, css) =>
  waitFor(() => script(driver, 'const n = document.querySelector(arguments[0]); if (!n) return false; n.click(); return true;', css), css);
const textOf = (driver, css) => script(driver, `return document.querySelector(${JSON.stringify(css)})?.textContent ?? null`);
const bannerText = (driver) => script(driver, 'return document.querySelector(".banner-bar span")?.textContent ?? null');
const fakeRuns = (record) => (existsSync(path.join(record, 'claude.stdin')) ? readFileSync(path.join(record, 'claude.stdin'), 'utf8') : null);

test('a fact-check asks once, shows its progress and is stored as a trusted block', { skip }, async () => {
  const searching = toolUse('WebSearch', { query: 'byens indbyggere' });
  const searched = gate();
  const pagesRead = gate();
  const program = await startAi(
    { steps: [{ line: INIT }, { line: searching }, { hold_file: searched }, { line: result(CLAIMS) }] },
    BODY,
    { pagesGate: pagesRead },
  );
  const { driver, file, world } = program;
  try {
    await showTab(driver);
    await click(driver, '.cl-factcheck');
    await waitFor(() => script(driver, 'return !!document.querySelector(".cl-consent .cl-send")'), 'the consent question');
    assert.match(await textOf(driver, '.cl-consent'), /sendes til Claude via din egen konto/);
    shootScreen('aihelp-consent.png');
    assert.equal(fakeRuns(world.record), null, 'nothing sent before the answer');
    await click(driver, '.cl-consent .cl-send');

    await waitFor(async () => /^Søger: /.test((await textOf(driver, '.cl-running .cl-step')) ?? ''), 'the search step', 60000);
    assert.match(await textOf(driver, '.cl-running strong'), /^Faktatjekker hele teksten i By\.md$/);
    shootScreen('aihelp-running.png');
    release(searched);
    await waitFor(async () => (await textOf(driver, '.cl-running .cl-step')) === 'Tjekker citaterne på 2 sider', 'the quote check step', 60000);
    release(pagesRead);

    const saved = await savedText(file, 'the block in the file', (t) => t.includes('<!-- kx:claude'));
    assert.ok(saved.startsWith(BODY));
    assert.match(saved.trimEnd(), /-->$/);
    // A correct claim keeps its source folded.
    await waitFor(() => script(driver, 'return !!document.querySelector(".cl-block .cl-claim .cl-more")'), 'the claims in the block', 60000);
    await click(driver, '.cl-block .cl-claim .cl-more');
    await waitFor(() => script(driver, 'return [...document.querySelectorAll(".cl-block .cl-src .cl-dot")].some((d) => d.getAttribute("aria-label") === "Citatet står på kilde.test")'), 'the checked source', 60000);
    assert.equal(await script(driver, 'return document.querySelector(".cl-foreign")'), null, 'the block is trusted');
    assert.ok(fakeRuns(world.record).includes('Byen har 60.000 indbyggere.'), 'the text reached the tool');
    shootScreen('aihelp-answer.png');

    // A second request asks no more.
    world.setClaude({ steps: [{ line: INIT }, { line: result({ cuts: [{ quote: 'ved åen', reason: 'fyld' }] }) }] });
    await script(driver, 'window.dispatchEvent(new CustomEvent("kx-claude", { detail: "cut" }))');
    await savedText(file, 'the dimmed place', (t) => t.includes('{--ved åen--}'));
    assert.equal(await script(driver, 'return !!document.querySelector(".cl-consent")'), false);
    await waitFor(async () => /^Dæmpet 1 sted, 2 ord\./.test((await bannerText(driver)) ?? ''), 'the dimmed banner');
  } finally {
    await program.stop();
  }
});

test('a fact-check chosen before the side panels and the text are there waits for them and runs', { skip }, async () => {
  const searched = gate();
  const world = await aiWorld({
    steps: [{ line: INIT }, { line: toolUse('WebSearch', { query: 'byens indbyggere' }) }, { hold_file: searched }, { line: result(CLAIMS) }],
  });
  let file = null;
  let program = null;
  try {
    // The window is shown before its page takes up the start text.
    program = await startProgram({
      env: { KX_SPROG: 'da', ...world.env, KX_TEST_START_DELAY_MS: 'hold' },
      args: (home) => {
        const folder = path.join(home.dir, 'Tekster');
        mkdirSync(folder, { recursive: true });
        file = path.join(folder, 'By.md');
        writeFileSync(file, BODY);
        const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
        mkdirSync(data, { recursive: true });
        writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));
        return [file];
      },
    });
    const { driver } = program;
    // The request the selection toolbar's "Faktatjek" sends, as soon as the
    // editor is there: checked in the same script, so nothing lands between.
    const early = await waitFor(
      () =>
        script(driver, `
          if (!document.querySelector(".cm-content")) return null;
          localStorage.setItem("kx-ai-ok-claude", "1");
          const state = { panels: !!document.querySelector(".rp-body"), text: document.querySelector(".cm-content").textContent.trim() };
          window.dispatchEvent(new CustomEvent("kx-claude", { detail: "factcheck" }));
          return state;`),
      'the editor',
    );
    assert.deepEqual(early, { panels: false, text: '' }, 'the request came before the panels and the text');
    await releaseStart(driver);
    await waitFor(async () => /^Faktatjekker hele teksten i By\.md$/.test((await textOf(driver, '.cl-running strong')) ?? ''), 'the fact-check running', 60000);
    await waitFor(async () => /^Søger: /.test((await textOf(driver, '.cl-running .cl-step')) ?? ''), 'the search step', 60000);
    assert.ok(await script(driver, 'return document.body.classList.contains("right-open") && document.querySelector(".rp-body")?.dataset.tab === "claude"'), 'the tab is shown');
    shootScreen('aihelp-early-running.png');
    release(searched);
    const saved = await savedText(file, 'the block in the file', (t) => t.includes('<!-- kx:claude'));
    assert.ok(saved.startsWith(BODY));
    assert.equal(saved.split('<!-- kx:claude').length, 2, 'run once');
  } finally {
    try {
      await program?.stop();
    } finally {
      world.stop();
    }
  }
});

test('a clean-up replaces the text after the status tag and keeps the old text in the clippings', { skip }, async () => {
  const text = '<!-- kx:status vaerdi=kladde -->\nbyen er stor og gamel\n';
  const program = await startAi({ steps: [{ line: INIT }, { line: result({ tekst: 'Byen er stor og gammel.', uklare: [] }) }] }, text);
  const { driver, file } = program;
  try {
    await script(driver, 'localStorage.setItem("kx-ai-ok-claude", "1")');
    await showTab(driver);
    await click(driver, '.cl-clean');
    const saved = await savedText(file, 'the cleaned text', (t) => t.includes('Byen er stor og gammel.'));
    assert.ok(saved.startsWith('<!-- kx:status vaerdi=kladde -->\nByen er stor og gammel.\n'), saved);
    assert.match(saved, /<!-- kx:parkeret [^\n]*\nbyen er stor og gamel\n-->/);
    await waitFor(async () => ((await bannerText(driver)) ?? '').startsWith('Renskrevet. Den gamle tekst ligger i Fraklip'), 'the cleaned notice');
  } finally {
    await program.stop();
  }
});

test('a request queued behind a running one waits; Stop empties the queue and ends the tool', { skip }, async () => {
  const program = await startAi({ steps: [{ line: INIT }, { hang: true }] });
  const { driver, world } = program;
  try {
    await script(driver, 'localStorage.setItem("kx-ai-ok-claude", "1")');
    await showTab(driver);
    await script(driver, 'window.dispatchEvent(new CustomEvent("kx-claude", { detail: "cut" }))');
    await waitFor(() => existsSync(path.join(world.record, 'claude.stdin')), 'the trim reaching the tool', 60000);
    const pid = Number(readFileSync(path.join(world.record, 'claude.pid'), 'utf8'));
    await showTab(driver);
    await click(driver, '.cl-factcheck');
    await waitFor(async () => (await textOf(driver, '.cl-queue')) === 'Ét kald venter i kø.', 'the queue line', 60000);
    await waitFor(() => script(driver, 'return !!document.querySelector(".cl-running .cl-stop")'), 'the running trim');
    await click(driver, '.cl-running .cl-stop');
    await waitFor(() => script(driver, 'return !document.querySelector(".cl-running") && !document.querySelector(".cl-queue")'), 'the idle panel');
    await waitFor(() => {
      try {
        process.kill(pid, 0);
        return false;
      } catch {
        return true;
      }
    }, 'the tool ended', 60000);
    // The queued fact-check was dropped with the queue: the tool's last input is the trim's.
    assert.ok(!readFileSync(path.join(world.record, 'claude.stdin'), 'utf8').includes('Faktatjek'));
  } finally {
    await program.stop();
  }
});

test('with no provider ready the banner points to the settings and nothing is sent', { skip }, async () => {
  const program = await startAi({});
  const { driver, world } = program;
  try {
    // The tool says it is not signed in.
    world.setClaude({ auth: { text: JSON.stringify({ loggedIn: false }) } });
    await script(driver, 'window.dispatchEvent(new CustomEvent("kx-ai-changed"))');
    await showTab(driver);
    await click(driver, '.cl-factcheck');
    await waitFor(async () => ((await bannerText(driver)) ?? '').startsWith('Claude: Fundet, men ikke logget ind'), 'the readiness banner', 60000);
    assert.equal(fakeRuns(world.record), null, 'no text reached the tool');
    await driver.findElement(By.xpath("//*[contains(@class,'banner-bar')]//button[normalize-space(.)='Indstillinger']")).click();
    await waitFor(() => script(driver, 'return document.getElementById("st-tab-ai")?.getAttribute("aria-selected") === "true"'), 'the AI settings');
  } finally {
    await program.stop();
  }
});

test('"/nylæser" from the slash menu runs through the AI help and shows its findings as a saved result', { skip }, async () => {
  const findings = { findings: [{ excerpt: 'ved åen', comment: 'Hvilken å?' }] };
  const program = await startAi({ steps: [{ line: INIT }, { line: result(findings) }] });
  const { driver, world } = program;
  try {
    await script(driver, 'localStorage.setItem("kx-ai-ok-claude", "1")');
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.ENTER, '/nylæser');
    await waitFor(() => script(driver, 'return document.querySelector(".kx-cmd-menu li .cm-completionLabel")?.textContent === "/nylæser"'), 'the command in the menu');
    await content.sendKeys(Key.ENTER);
    await waitFor(async () => ((await textOf(driver, '.cr-result')) ?? '').includes('Hvilken å?'), 'the saved result', 60000);
    assert.match(await textOf(driver, '.cr-result .cl-saved-title'), /nylæser/);
    assert.equal(await textOf(driver, '.cr-result .cl-note'), 'Svar fra Claude.');
    assert.ok(readFileSync(path.join(world.record, 'claude.stdin'), 'utf8').includes('aldrig har hørt om emnet'));
  } finally {
    await program.stop();
  }
});

// Every message the banner shows from now on, kept in the page: a notice goes
// after a few seconds, and a question may stand over it meanwhile.
const watchBanner = (driver) =>
  script(driver, `
    window.__kxBannerLog = [];
    const el = document.getElementById('banner');
    const note = () => {
      const t = el.querySelector('.banner-bar span')?.textContent;
      if (t && window.__kxBannerLog.at(-1) !== t) window.__kxBannerLog.push(t);
    };
    new MutationObserver(note).observe(el, { childList: true, subtree: true });`);
const bannerLog = (driver) => script(driver, 'return window.__kxBannerLog ?? []');
const sawBanner = (driver, message) => waitFor(async () => (await bannerLog(driver)).includes(message), `the message "${message}"`, 60000);

// The one answer block of a saved text, its data parsed.
function blockData(saved) {
  const at = saved.indexOf('<!-- kx:claude');
  assert.ok(at >= 0, saved);
  return JSON.parse(saved.slice(saved.indexOf('\n', at) + 1, saved.indexOf('\n-->', at)));
}

// The middle of the element `css` (the first one whose text is `text`, when
// given), once it stands inside the window.
const centreOf = (driver, css, text = null) =>
  waitFor(
    () =>
      script(
        driver,
        `const [css, text] = arguments;
         const el = [...document.querySelectorAll(css)].find((e) => text === null || e.textContent === text);
         if (!el) return null;
         const r = el.getBoundingClientRect();
         if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return null;
         return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
        css,
        text,
      ),
    text ?? css,
  );
const clickAt = (driver, at) => driver.actions({ async: true }).move({ x: at.x, y: at.y, origin: Origin.VIEWPORT }).click().perform();

// A drag with the mouse from the start of the word `first` to the end of
// the word `last` (their first occurrences in the editor).
async function dragOver(driver, first, last) {
  const ends = await waitFor(
    () =>
      script(
        driver,
        `const rectOf = (word) => {
           for (const line of document.querySelectorAll('.cm-line')) {
             const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
             for (let node = walker.nextNode(); node; node = walker.nextNode()) {
               const at = node.data.indexOf(word);
               if (at < 0) continue;
               const range = document.createRange();
               range.setStart(node, at);
               range.setEnd(node, at + word.length);
               return range.getBoundingClientRect();
             }
           }
           return null;
         };
         const a = rectOf(arguments[0]), b = rectOf(arguments[1]);
         if (!a || !b) return null;
         return { from: { x: Math.round(a.left) + 1, y: Math.round(a.top + a.height / 2) }, to: { x: Math.round(b.right) + 1, y: Math.round(b.top + b.height / 2) } };`,
        first,
        last,
      ),
    `"${first}" and "${last}" on screen`,
  );
  await driver
    .actions({ async: true })
    .move({ ...ends.from, origin: Origin.VIEWPORT })
    .press()
    .move({ ...ends.to, origin: Origin.VIEWPORT, duration: 200 })
    .release()
    .perform();
}

test('the selection toolbar\'s "Faktatjek" checks only the selected sentence', { skip }, async () => {
  const program = await startAi({ steps: [{ line: INIT }, { line: result(CLAIMS) }] });
  const { driver, file, world } = program;
  try {
    await script(driver, 'localStorage.setItem("kx-ai-ok-claude", "1")');
    // Dragged with the mouse from "Byen" to just past "indbyggere.".
    await dragOver(driver, 'Byen', 'indbyggere.');
    await clickAt(driver, await centreOf(driver, '.sel-bar [aria-label="AI-hjælp: faktatjek, renskriv, skær"]'));
    await clickAt(driver, await centreOf(driver, '.menu [role=menuitem]', 'Faktatjek'));

    const saved = await savedText(file, 'the block in the file', (t) => t.includes('<!-- kx:claude'));
    assert.ok(saved.startsWith(BODY), 'the text itself is untouched');
    const data = blockData(saved);
    assert.equal(data.what, 'markeringen (4 ord)');
    // Only the claim in the selection is kept.
    assert.deepEqual(data.claims.map((c) => c.quote), ['Byen har 60.000 indbyggere.']);
    const sent = fakeRuns(world.record);
    assert.ok(sent.includes('Byen har 60.000 indbyggere.') && !sent.includes('grundlagt'), sent);
    await waitFor(async () => ((await textOf(driver, '.cl-block .cl-eyebrow')) ?? '').startsWith('Faktatjek af markeringen (4 ord)'), 'the block in the tab', 60000);
  } finally {
    await program.stop();
  }
});

test('a local storage that throws: consent is asked all the same, then held for the window', { skip }, async () => {
  const cut = { steps: [{ line: INIT }, { line: result({ cuts: [{ quote: 'ved åen', reason: 'fyld' }] }) }] };
  const program = await startAi(cut);
  const { driver, file, world } = program;
  try {
    // A mark from before, then a storage the page can no longer reach.
    const throws = await script(driver, `
      localStorage.setItem('kx-ai-ok-claude', '1');
      const refuse = () => { throw new DOMException('Lageret er spærret', 'SecurityError'); };
      Storage.prototype.getItem = refuse;
      Storage.prototype.setItem = refuse;
      try { Object.defineProperty(window, 'localStorage', { configurable: true, get: refuse }); } catch {}
      try { window.localStorage.getItem('kx-ai-ok-claude'); return false; } catch { return true; }`);
    assert.equal(throws, true);
    await showTab(driver);
    // "Skær lidt" from the tab's trim menu; the menu is opened again when the
    // tab was drawn anew (and the open menu with it) before the item was found.
    await waitFor(
      () =>
        script(driver, `
          const b = [...document.querySelectorAll(".cl-menu .cl-menu-item")].find((b) => b.textContent === "Skær lidt");
          if (b) { b.click(); return true; }
          document.querySelector(".cl-menu-btn")?.click();
          return false;`),
      'the menu item "Skær lidt"',
    );
    await waitFor(() => script(driver, 'return !!document.querySelector(".cl-consent .cl-send")'), 'the consent question');
    assert.equal(fakeRuns(world.record), null, 'nothing sent before the answer');
    await click(driver, '.cl-consent .cl-send');
    await savedText(file, 'the dimmed place', (t) => t.includes('{--ved åen--}'));

    // The next request in this window is not asked about again.
    rmSync(path.join(world.record, 'claude.stdin'));
    world.setClaude({ steps: [{ line: INIT }, { line: result(CLAIMS) }] });
    await click(driver, '.cl-factcheck');
    await savedText(file, 'the block in the file', (t) => t.includes('<!-- kx:claude'));
    assert.ok(existsSync(path.join(world.record, 'claude.stdin')));
    assert.equal(await script(driver, 'return !!document.querySelector(".cl-consent")'), false);

    // The page goes on working: typing is saved.
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.chord(Key.CONTROL, Key.HOME));
    await content.sendKeys('Nu: ');
    await savedText(file, 'the typing', (t) => t.startsWith('Nu: Byen'));
  } finally {
    await program.stop();
  }
});

// A clean-up whose range must not be replaced: the text stays as it is, the
// answer goes to the clippings, and a notice says why.
const LEFT_ALONE = [
  {
    name: 'an edit in the range while it runs',
    text: 'byen er stor og gamel\n',
    async during(driver) {
      const content = await editorAtEnd(driver);
      await content.sendKeys(Key.chord(Key.CONTROL, Key.HOME));
      await content.sendKeys('Nu: ');
      await waitFor(() => script(driver, 'return document.querySelector(".cm-content").textContent.startsWith("Nu: ")'), 'the edit in the editor');
    },
    kept: 'Nu: byen er stor og gamel\n',
    notice: 'Teksten blev ændret undervejs, så den er ikke rørt. Renskriften ligger i Fraklip.',
  },
  {
    // The tool never sees the comment, so its answer would lose it.
    name: 'a comment in the range',
    text: 'byen er stor <!-- husk kilden --> og gamel\n',
    kept: 'byen er stor <!-- husk kilden --> og gamel\n',
    notice: 'Teksten har kommentarer, som renskriften ikke kan bevare, så den er ikke rørt. Renskriften ligger i Fraklip.',
  },
];

for (const c of LEFT_ALONE) {
  test(`a clean-up with ${c.name} leaves the text alone and puts the answer in the clippings`, { skip }, async () => {
    const answer = result({ tekst: 'Byen er stor og gammel.', uklare: [] });
    // The answer waits until the edit, if any, is made.
    const answered = gate();
    const program = await startAi({ steps: [{ line: INIT }, { hold_file: answered }, { line: answer }] }, c.text);
    const { driver, file, world } = program;
    try {
      await script(driver, 'localStorage.setItem("kx-ai-ok-claude", "1")');
      await watchBanner(driver);
      await showTab(driver);
      await click(driver, '.cl-clean');
      await waitFor(() => existsSync(path.join(world.record, 'claude.stdin')), 'the clean-up reaching the tool', 60000);
      assert.ok(!fakeRuns(world.record).includes('husk kilden'), 'comments are kept from the tool');
      if (c.during) await c.during(driver);
      release(answered);
      const saved = await savedText(file, 'the clean-up in the clippings', (t) => t.includes('<!-- kx:parkeret'));
      assert.ok(saved.startsWith(c.kept), saved);
      assert.match(saved, /<!-- kx:parkeret [^\n]*\nByen er stor og gammel\.\n-->/);
      assert.equal(saved.split('<!-- kx:parkeret').length, 2, 'only the answer is clipped');
      await sawBanner(driver, c.notice);
    } finally {
      await program.stop();
    }
  });
}

test('in English: one selected word is "the selection (1 word)", and the stream\'s usage gives the weekly line', { skip }, async () => {
  const usage = JSON.stringify({
    type: 'rate_limit_event',
    rate_limit_info: { unifiedWindows: { five_hour: { utilization: 0.9 }, seven_day: { utilization: 0.8 } } },
  });
  const answered = gate();
  const steps = [{ line: INIT }, { line: usage }, { hold_file: answered }, { line: result({ claims: [] }) }];
  const program = await startAi({ steps }, BODY, { settings: { language: 'en' }, env: { KX_SPROG: 'en' } });
  const { driver, file } = program;
  try {
    await script(driver, 'localStorage.setItem("kx-ai-ok-claude", "1")');
    await showTab(driver);
    // Dragged over the word: a double click is two clicks that a loaded
    // machine may deliver too far apart.
    await dragOver(driver, 'indbyggere', 'indbyggere');
    await waitFor(() => script(driver, 'return document.querySelector(".sel-bar") !== null && window.getSelection().toString() === "indbyggere"'), 'the word selected');
    await click(driver, '.cl-factcheck');
    await waitFor(async () => (await textOf(driver, '.cl-running strong')) === 'Fact-checking the selection (1 word) in By.md', 'the running label', 60000);
    release(answered);
    await savedText(file, 'the block in the file', (t) => t.includes('<!-- kx:claude'));
    await waitFor(async () => (await textOf(driver, '.cl-usage')) === "You have used 80 percent of this week's Claude usage.", 'the usage line', 60000);
    assert.match(await textOf(driver, '.cl-block .cl-eyebrow'), /^Fact-check of the selection \(1 word\)/);
  } finally {
    await program.stop();
  }
});
