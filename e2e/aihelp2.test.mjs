// More of the AI help tab in the real program, in a test home of its own that
// outlives one run of the program: a fact-check still trusted after a
// restart, a second window's Stop leaving this window's request alone,
// answers that come back after the window switched texts, fact-checks
// through Gemini on the fake service (a stopped one's late answer void), and
// the built-in check "/tjek" with its findings in the tab. Needs an unlocked
// keyring for the seal and the key.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { bin, driverFor, editorAtEnd, holdsFor, invokeFromPage, keyringReady, lineReader, programsIn, shootScreen, testHome, waitFor } from './helpers.mjs';

const build = path.dirname(bin);
const script = (driver, code, ...args) => driver.executeScript(code, ...args);
const LONG_MS = 60000;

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

const BODY = 'Byen har 60.000 indbyggere. Den blev grundlagt i 1250 ved åen.\n';
const OTHER = 'En anden tekst om noget helt andet.\n';
const PAGES = {
  'kilde.test/by': [{ body: '<p>Byen har 60.000 indbyggere i dag.</p>' }],
  'anden.test/aar': [{ body: '<p>Byen blev grundlagt omkring år 1250.</p>' }],
};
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
// Gates for the fakes: an answer held at one comes once the test opens it,
// so the test acts while it is on its way however slow the machine.
const gates = mkdtempSync(path.join(os.tmpdir(), 'penvik-aihelp2-gates-'));
after(() => rmSync(gates, { recursive: true, force: true }));
let gateCount = 0;
const gate = () => path.join(gates, String(++gateCount));
const release = (file) => writeFileSync(file, '');
// The fake `claude` answers the fact-check, once `held` is open when given.
const factcheck = (held = null) => ({ steps: [{ line: INIT }, ...(held ? [{ hold_file: held }] : []), { line: result(CLAIMS) }] });

// A home with the texts "By.md" (`body`) and `otherName` in its library, the fake
// `claude` on PATH and the fake web services (the cited pages, and Gemini
// when `gemini` gives its answers). `start()` runs the program on By.md and
// may be called again after `quit()`.
async function aiHome({ claude = {}, gemini = null, env = {}, body = BODY, otherName = 'Andet.md' } = {}) {
  const home = testHome();
  const folder = path.join(home.dir, 'Tekster');
  mkdirSync(folder, { recursive: true });
  const file = path.join(folder, 'By.md');
  const other = path.join(folder, otherName);
  writeFileSync(file, body);
  writeFileSync(other, OTHER);
  const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [folder] }));

  const binDir = path.join(home.dir, 'bin');
  const record = path.join(home.dir, 'record');
  mkdirSync(binDir);
  mkdirSync(record);
  symlinkSync(path.join(build, 'fake_cli'), path.join(binDir, 'claude'));
  const cli = path.join(home.dir, 'cli.json');
  const setClaude = (scenario) => writeFileSync(cli, JSON.stringify({ claude: { auth: AUTH, ...scenario } }));
  setClaude(claude);

  const scenarioFile = path.join(home.dir, 'server.json');
  writeFileSync(scenarioFile, JSON.stringify({ pages: PAGES, ...(gemini ? { gemini } : {}) }));
  const serverRecord = path.join(home.dir, 'server.jsonl');
  const ca = path.join(home.dir, 'ca.pem');
  const server = spawn(path.join(build, 'fake_provider'), [
    '--scenario', scenarioFile, '--record', serverRecord, '--ca', ca,
    '--name', 'kilde.test', '--name', 'anden.test', '--name', '127.0.0.1', '--lifeline',
  ], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = lineReader(server.stdout);
  const port = await waitFor(() => Number(lines[0]), 'the fake server to start');
  Object.assign(home.env, {
    KX_SPROG: 'da',
    PATH: `${binDir}:${process.env.PATH}`,
    PENVIK_FAKE_CLI: cli,
    PENVIK_FAKE_RECORD: record,
    KX_AI: 'claude',
    KX_TEST_CA: ca,
    KX_TEST_CONNECT: String(port),
    KX_TEST_HOSTS: JSON.stringify({ 'kilde.test': ['192.0.0.10'], 'anden.test': ['192.0.0.11'] }),
    KX_GEMINI_URL: `https://127.0.0.1:${port}`,
    ...env,
  });
  const drivers = await driverFor(home);
  let driver = null;

  const world = {
    home,
    file,
    other,
    record,
    setClaude,
    get driver() {
      return driver;
    },
    // What the fake `claude` last read, or null.
    sent: () => (existsSync(path.join(record, 'claude.stdin')) ? readFileSync(path.join(record, 'claude.stdin'), 'utf8') : null),
    forgetSent: () => rmSync(path.join(record, 'claude.stdin'), { force: true }),
    serverRequests: (route) =>
      existsSync(serverRecord)
        ? readFileSync(serverRecord, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => r.route === route)
        : [],
    async start() {
      driver = await drivers.start([file]);
      await waitFor(async () => (await invokeFromPage(driver, 'test_window_visible', { label: 'main' })) === true, 'the main window to be shown');
      await waitFor(() => script(driver, 'const c = document.querySelector(".cm-content"); return !!c && c.textContent.trim().length > 0'), 'the text in the editor');
      return driver;
    },
    // Ends the program the way the writer does, and waits until it is gone.
    async quit() {
      await invokeFromPage(driver, 'request_quit', {}).catch(() => null);
      await waitFor(() => programsIn(home).length === 0, 'the program to end');
      await driver.quit().catch(() => {});
      driver = null;
    },
    async stop() {
      try {
        if (driver) await driver.quit().catch(() => {});
        await drivers.stop();
      } finally {
        server.stdin.end();
        home.cleanup();
      }
    },
  };
  return world;
}

// Asked once: made right after a start, the request waits for the side panels.
async function showTab(driver) {
  await script(driver, 'window.dispatchEvent(new CustomEvent("kx-claude", { detail: "vis" }))');
  await waitFor(
    () => script(driver, 'return document.querySelector(".rp-body")?.dataset.tab === "claude" && !!document.querySelector(".cl-actions")'),
    'the AI help tab',
  );
}
const click = (driver, css) => script(driver, `document.querySelector(${JSON.stringify(css)}).click()`);
const textOf = (driver, css) => script(driver, `return document.querySelector(${JSON.stringify(css)})?.textContent ?? null`);
const editorText = (driver) => script(driver, 'return document.querySelector(".cm-content").textContent');

// Every message the banner shows from now on, kept in the page.
const watchBanner = (driver) =>
  script(driver, `
    window.__kxBannerLog = [];
    const el = document.getElementById('banner');
    const note = () => {
      const t = el.querySelector('.banner-bar span')?.textContent;
      if (t && window.__kxBannerLog.at(-1) !== t) window.__kxBannerLog.push(t);
    };
    new MutationObserver(note).observe(el, { childList: true, subtree: true });`);
const sawBanner = (driver, message) =>
  waitFor(async () => (await script(driver, 'return window.__kxBannerLog ?? []')).includes(message), `the message "${message}"`, LONG_MS);

// The text of a saved file once `check` accepts it.
function saved(file, what, check) {
  return waitFor(() => check(readFileSync(file, 'utf8')), what, LONG_MS).then(
    () => readFileSync(file, 'utf8'),
    (err) => {
      throw new Error(`${err.message}: ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    },
  );
}

// The fact-check block in the tab once its seal has been checked (until then
// its claims show as not verified): the claims' statuses, and whether it says
// it came from the file unchecked. Waits for `want`.
async function blockState(driver, want) {
  const state = () =>
    script(driver, `return {
      claims: [...document.querySelectorAll('.cl-block .cl-claim')].map((c) => c.dataset.status),
      foreign: !!document.querySelector('.cl-block .cl-foreign'),
    }`);
  await waitFor(async () => JSON.stringify(await state()) === JSON.stringify(want), `the block showing ${JSON.stringify(want)}`, LONG_MS).catch(async (err) => {
    throw new Error(`${err.message}; it shows ${JSON.stringify(await state())}`);
  });
}
const TRUSTED = { claims: ['korrekt', 'korrekt'], foreign: false };

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test('a fact-check stays trusted after a restart, and consent is not asked again', { skip }, async () => {
  const world = await aiHome({ claude: factcheck() });
  try {
    let driver = await world.start();
    await showTab(driver);
    await click(driver, '.cl-factcheck');
    await waitFor(() => script(driver, 'return !!document.querySelector(".cl-consent .cl-send")'), 'the consent question');
    await click(driver, '.cl-consent .cl-send');
    await saved(world.file, 'the block in the file', (t) => t.includes('<!-- kx:claude'));
    await blockState(driver, TRUSTED);

    await world.quit();
    driver = await world.start();
    await showTab(driver);
    await blockState(driver, TRUSTED);
    await click(driver, '.cl-block .cl-claim .cl-more');
    await waitFor(
      () => script(driver, 'return [...document.querySelectorAll(".cl-block .cl-src .cl-dot")].some((d) => d.getAttribute("aria-label") === "Citatet står på kilde.test")'),
      'the checked source after the restart',
    );

    // A block whose claims were changed in the file is no longer trusted.
    const text = readFileSync(world.file, 'utf8');
    assert.ok(text.includes('Står hos kommunen.'));
    await world.quit();
    writeFileSync(world.file, text.replace('Står hos kommunen.', 'Står hos nogen.'));
    driver = await world.start();
    await showTab(driver);
    await blockState(driver, { claims: ['ikke efterprøvet', 'ikke efterprøvet'], foreign: true });

    // The consent given before the restarts holds.
    world.forgetSent();
    await click(driver, '.cl-factcheck');
    await waitFor(() => world.sent() !== null, 'the second fact-check reaching the tool', LONG_MS);
    assert.equal(await script(driver, 'return !!document.querySelector(".cl-consent")'), false);
  } finally {
    await world.stop();
  }
});

test('Stop in a second window leaves the request of this window running to its answer', { skip }, async () => {
  const answered = gate();
  const world = await aiHome({ claude: factcheck(answered) });
  try {
    const driver = await world.start();
    await script(driver, 'localStorage.setItem("kx-ai-ok-claude", "1")');
    await showTab(driver);
    await click(driver, '.cl-factcheck');
    await waitFor(() => world.sent() !== null, 'the fact-check reaching the tool', LONG_MS);
    const pid = Number(readFileSync(path.join(world.record, 'claude.pid'), 'utf8'));

    assert.equal(await invokeFromPage(driver, 'new_window', { path: world.other }), null);
    await waitFor(
      () =>
        invokeFromPage(driver, 'test_eval', {
          label: 'tekst-1',
          script: 'const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("anden tekst");',
        }),
      'the second window with its text',
    );
    // What the second window's Stop sends.
    const answer = await invokeFromPage(driver, 'test_eval', {
      label: 'tekst-1',
      script: `const reply = await window.webkit.messageHandlers.penvik.postMessage(JSON.stringify({ cmd: 'claude_cancel', args: {} }));
               return typeof reply === 'string' ? JSON.parse(reply) : reply;`,
    });
    assert.ok(answer && 'ok' in answer, JSON.stringify(answer));
    assert.ok(alive(pid), 'the tool of the first window still runs');
    assert.ok(await script(driver, 'return !!document.querySelector(".cl-running")'), 'the first window still shows its request');
    release(answered);

    const text = await saved(world.file, 'the block in the file', (t) => t.includes('<!-- kx:claude'));
    assert.ok(text.startsWith(BODY));
    assert.equal(readFileSync(world.other, 'utf8'), OTHER);
  } finally {
    await world.stop();
  }
});

// The other text is another file also when its name differs only by letter case.
for (const otherName of ['Andet.md', 'by.md']) {
  test(`answers that come back after a switch to ${otherName} leave that text alone`, { skip }, async () => {
    const answered = gate();
    const world = await aiHome({ claude: factcheck(answered), otherName });
    const openText = (driver, file) => script(driver, 'window.dispatchEvent(new CustomEvent("kx-open-at", { detail: { path: arguments[0], pos: 0 } }))', file);
    try {
      const driver = await world.start();
      await script(driver, 'localStorage.setItem("kx-ai-ok-claude", "1")');
      await watchBanner(driver);
      await showTab(driver);

      // A fact-check waits for the text it was made for.
      await click(driver, '.cl-factcheck');
      await waitFor(() => world.sent() !== null, 'the fact-check reaching the tool', LONG_MS);
      await openText(driver, world.other);
      await waitFor(async () => (await editorText(driver)).includes('anden tekst'), 'the other text in the window');
      release(answered);
      await sawBanner(driver, 'Claude er færdig med By.md. Svaret ligger der, når du åbner teksten igen.');
      assert.ok(!(await editorText(driver)).includes('kx:claude'));
      assert.equal(readFileSync(world.other, 'utf8'), OTHER);
      assert.equal(readFileSync(world.file, 'utf8'), BODY);
      await openText(driver, world.file);
      await sawBanner(driver, 'Et svar fra AI-hjælpen fra før er lagt ind i fanen AI-hjælp.');
      const withBlock = await saved(world.file, 'the block in its own text', (t) => t.includes('<!-- kx:claude'));
      assert.ok(withBlock.startsWith(BODY));

      // A clean-up is dropped with a notice.
      world.forgetSent();
      const cleaned = gate();
      world.setClaude({ steps: [{ line: INIT }, { hold_file: cleaned }, { line: result({ tekst: 'Helt ny tekst.', uklare: [] }) }] });
      await showTab(driver);
      await click(driver, '.cl-clean');
      await waitFor(() => world.sent() !== null, 'the clean-up reaching the tool', LONG_MS);
      await openText(driver, world.other);
      await waitFor(async () => (await editorText(driver)).includes('anden tekst'), 'the other text in the window again');
      release(cleaned);
      await sawBanner(driver, 'Teksten blev lukket, før renskriften var færdig. Intet er ændret.');
      assert.ok(!(await editorText(driver)).includes('Helt ny tekst.'));
      assert.equal(readFileSync(world.other, 'utf8'), OTHER);
      assert.equal(readFileSync(world.file, 'utf8'), withBlock);
    } finally {
      await world.stop();
    }
  });
}

test('a fact-check through Gemini on the fake service; one stopped first changes nothing when its answer comes', { skip: skip || keyringReady() || false }, async () => {
  const answer = { candidates: [{ content: { parts: [{ text: JSON.stringify(CLAIMS) }] } }] };
  // The first request's answer comes once the test lets it, after Stop; the next ones at once.
  const late = gate();
  const world = await aiHome({ gemini: [{ json: answer, holdFile: late }, { json: answer }], env: { KX_AI: 'gemini' } });
  const stored = spawnSync('secret-tool', ['store', '--label=Penvik test', 'xdg:schema', 'dk.morvela.penvik.Credential', 'target', 'Penvik/Gemini'], {
    input: 'gemini-test-key',
  });
  try {
    assert.equal(stored.status, 0, String(stored.stderr));
    const driver = await world.start();
    // Consent given to Claude does not cover Gemini.
    await script(driver, 'localStorage.setItem("kx-ai-ok-claude", "1")');
    await showTab(driver);
    await click(driver, '.cl-factcheck');
    await waitFor(() => script(driver, 'return !!document.querySelector(".cl-consent .cl-send")'), 'the consent question');
    assert.match(await textOf(driver, '.cl-consent'), /sendes til Gemini via din egen konto/);
    await click(driver, '.cl-consent .cl-send');
    await waitFor(async () => (await textOf(driver, '.cl-running .cl-step')) === 'Gemini søger og læser', 'the Gemini step', LONG_MS);

    // Stopped: the service still answers, but the answer is void.
    await waitFor(() => world.serverRequests('gemini').length === 1, 'the request at the service', LONG_MS);
    await click(driver, '.cl-running .cl-stop');
    await waitFor(() => script(driver, 'return !document.querySelector(".cl-running")'), 'the idle panel');
    release(late);
    // Time for the late answer to come back and be set aside.
    await holdsFor(
      async () => readFileSync(world.file, 'utf8') === BODY && (await script(driver, 'return document.querySelectorAll(".cl-block").length')) === 0,
      'the text without a block from the stopped request',
      2000,
    );

    await click(driver, '.cl-factcheck');
    await saved(world.file, 'the block in the file', (t) => t.includes('<!-- kx:claude'));
    assert.equal(world.serverRequests('gemini').length, 2);
    await blockState(driver, TRUSTED);
    shootScreen('aihelp-gemini.png');

    const [request] = world.serverRequests('gemini');
    assert.equal(request.headers['x-goog-api-key'], 'gemini-test-key');
    const body = JSON.parse(request.body);
    assert.ok(JSON.stringify(body.contents).includes('Byen har 60.000 indbyggere.'));
    assert.deepEqual(body.tools, [{ google_search: {} }]);
    assert.equal(world.sent(), null, 'Claude was not asked');
  } finally {
    spawnSync('secret-tool', ['clear', 'target', 'Penvik/Gemini']);
    await world.stop();
  }
});

test('"/tjek" from the slash menu lists a name spelt two ways and a doubled word in the tab', { skip }, async () => {
  const text = 'Vi mødte Hansen i går. Dagen efter så vi Hansen igen, og det\ndet var godt. Til sidst ringede vi til Hanssen.\n';
  const world = await aiHome({ body: text });
  try {
    const driver = await world.start();
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.ENTER, '/tjek');
    await waitFor(
      () => script(driver, 'const o = document.querySelector(".kx-cmd-menu li[aria-selected]"); return !!o && o.textContent.startsWith("/tjek")'),
      'the check command first in the menu',
    );
    await content.sendKeys(Key.ENTER);
    await waitFor(() => script(driver, 'return document.querySelector(".rp-body")?.dataset.tab === "claude" && !!document.querySelector(".cr-result")'), 'the result in the help tab');
    assert.equal(await textOf(driver, '.cr-result .cl-saved-title'), '/tjek: 2 fund');
    const cards = await script(driver, 'return [...document.querySelectorAll(".cr-result .cl-card")].map((c) => c.textContent)');
    assert.equal(cards.length, 2, JSON.stringify(cards));
    assert.ok(cards[0].includes('»det« står to gange i træk.'), cards[0]);
    assert.ok(cards[1].includes('Hanssen') && cards[1].includes('Står også som »Hansen«. Er det samme navn?'), cards[1]);
    // The check ran in the page: nothing reached a model.
    assert.equal(world.sent(), null);
    await saved(world.file, 'the text without the slash', (t) => t.trimEnd() === text.trimEnd());
  } finally {
    await world.stop();
  }
});
