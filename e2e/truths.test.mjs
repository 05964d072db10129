// The program's own sentences are true in the state a new writer meets on
// Linux, in both languages: no AI help set up, no sync service of another
// system, and a change of language that leaves the settings where they were.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { shootScreen, startWithText, waitFor } from './helpers.mjs';

const LANGS = [
  {
    lang: 'da',
    audio: 'AI-hjælp er ikke sat op. Lydfiler skrives ud af Gemini med din egen nøgle: vælg Gemini under AI-hjælp i indstillingerne.',
    lead: 'Vælg en optagelse for at høre den her.',
    hint: 'Sæt AI-hjælp op på fanen AI-hjælp ovenfor, så kan du beskrive en ny kommando med dine egne ord.',
    none: 'Du har ingen endnu. Byg en selv ovenfor, eller tilpas en af dem herunder.',
    intro: 'AI-hjælpen bruger dit eget Claude- eller ChatGPT-abonnement eller din nøgle til Gemini eller Mistral. Den er ikke sat op endnu.',
  },
  {
    lang: 'en',
    audio: "AI help isn't set up. Audio files are transcribed by Gemini with your own key: choose Gemini under AI help in Settings.",
    lead: 'Choose a recording to listen to it here.',
    hint: 'Set up AI help on the AI help tab above, and you can describe a new command in your own words.',
    none: 'You have none yet. Build one yourself above, or customize one of those below.',
    intro: "AI help uses your own Claude or ChatGPT subscription, or your key for Gemini or Mistral. It isn't set up yet.",
  },
];

const textOf = (driver, css) =>
  driver.executeScript('const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', css);

test('without AI help and sync service the panels say what is true', async () => {
  for (const l of LANGS) {
    const program = await startWithText('Sandt.md', '# Sandt\n\nEn tekst.\n', { language: l.lang }, { KX_SPROG: l.lang });
    const { driver } = program;
    try {
      await driver.manage().window().setRect({ width: 1280, height: 800 });
      // The audio tab.
      await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-tab", { detail: "lyd" }))');
      await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { right: true } }))');
      await waitFor(async () => (await textOf(driver, '#right .audio-note')) === l.audio, `${l.lang}: the audio tab's note`).catch(async (err) => {
        throw new Error(`${err.message}: ${JSON.stringify(await textOf(driver, '#right .rp-body'))}`);
      });
      assert.equal(await textOf(driver, '#right .audio-lead'), l.lead);
      shootScreen(`truths-audio-${l.lang}.png`);

      // The AI help tab names every provider the settings offer.
      await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-tab", { detail: "claude" }))');
      await waitFor(async () => (await textOf(driver, '#right .cl-intro')) === l.intro, `${l.lang}: the AI help tab's introduction`).catch(async (err) => {
        throw new Error(`${err.message}: ${JSON.stringify(await textOf(driver, '#right .rp-body'))}`);
      });
      shootScreen(`truths-ai-${l.lang}.png`);
      await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { right: false } }))');

      // The settings' commands tab: the way to AI help is the tab above, and nothing asks to describe.
      await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-open-settings", { detail: "kommandoer" }))');
      await waitFor(async () => (await textOf(driver, '.settings.open .cx-new .cx-hint')) === l.hint, `${l.lang}: the commands tab's hint`);
      assert.equal(await textOf(driver, '.settings.open .cx-own .cx-empty'), l.none);
      shootScreen(`truths-commands-${l.lang}.png`);

      // The AI tab: a provider that is not ready has no radio button.
      await driver.findElement(By.id('st-tab-ai')).click();
      const rows = await waitFor(
        () =>
          driver.executeScript(`
            const rows = [...document.querySelectorAll('.settings.open [data-provider]')];
            return rows.length ? rows.map((r) => ({ id: r.dataset.provider, radios: r.querySelectorAll('input[type=radio]').length })) : null;`),
        `${l.lang}: the provider rows`,
      );
      assert.deepEqual(rows.map((r) => r.id).sort(), ['claude', 'codex', 'gemini', 'mistral']);
      for (const r of rows) assert.equal(r.radios, 0, `${l.lang}: ${r.id} is not ready and offers no choice`);
      shootScreen(`truths-settings-ai-${l.lang}.png`);

      // The sync tab speaks of Linux's sync programs.
      await driver.findElement(By.id('st-tab-synk')).click();
      const sync = await waitFor(async () => {
        const t = await textOf(driver, '#st-panel-synk');
        return t && t.length > 40 ? t : null;
      }, `${l.lang}: the sync tab`);
      assert.equal(sync.includes('OneDrive'), false, sync);
      assert.ok(sync.includes('Syncthing'), sync);
      shootScreen(`truths-sync-${l.lang}.png`);
    } finally {
      await program.stop();
    }
  }
});

test('changing the interface language leaves the settings open', async () => {
  const program = await startWithText('Sprog.md', '# Sprog\n\nEn tekst.\n', { language: 'da' }, { KX_SPROG: 'da' });
  const { driver } = program;
  try {
    await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-open-settings", { detail: "generelt" }))');
    const english = await waitFor(() => driver.findElement(By.css('.settings.open [role="radio"][data-value="en"]')), 'the language choice');
    await english.click();
    await waitFor(() => driver.executeScript('return document.documentElement.lang === "en"'), 'the page in English');
    await waitFor(() => driver.executeScript('return !!document.querySelector(".settings.open #st-tab-generelt[aria-selected=true]")'), 'the settings open again on their tab');
    assert.equal(await textOf(driver, '#st-tab-generelt'), 'General');
    shootScreen('truths-language-en.png');
  } finally {
    await program.stop();
  }
});
