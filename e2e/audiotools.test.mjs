// The audio tab without FFmpeg, in the real program: it offers no folder to
// pick (none could pass without built-in digests), says to install the
// package, and "Prøv igen" finds the programs once they are there.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { showAudioTab, startWithText, waitFor } from './helpers.mjs';

const panelText = (driver) => driver.executeScript('const p = document.querySelector(".rp-body .audio-panel"); return p ? p.innerText : null;');

// Programs that answer "-version" as FFmpeg's do, owned by root as a package leaves them.
function install(folder) {
  for (const name of ['ffmpeg', 'ffprobe']) {
    writeFileSync(path.join(folder, name), `#!/bin/sh\necho '${name} version 5.1.6-0+deb12u1'\nexit 0\n`, { mode: 0o755 });
  }
}

test('the audio tab without FFmpeg offers the package and finds it once installed', async () => {
  const system = mkdtempSync(path.join(os.tmpdir(), 'penvik-ffmpeg-'));
  mkdirSync(system, { recursive: true });
  const program = await startWithText('Lyd.md', 'Et afsnit.\n', {}, { KX_FFMPEG_SYSTEM_DIR: system });
  const { driver } = program;
  try {
    await showAudioTab(driver);
    await waitFor(async () => ((await panelText(driver)) ?? '').includes('FFmpeg mangler.'), 'the missing FFmpeg');
    const shown = await panelText(driver);
    assert.match(shown, /Installér pakken ffmpeg med din pakkehåndtering\./);
    assert.doesNotMatch(shown, /Vælg FFmpeg/);
    if (process.getuid() !== 0) return; // the system check trusts only files owned by root

    install(system);
    const again = await driver.findElement(By.xpath("//div[contains(@class,'rp-body')]//button[normalize-space(.)='Prøv igen']"));
    await again.click();
    await waitFor(async () => !((await panelText(driver)) ?? 'FFmpeg mangler.').includes('FFmpeg mangler.'), 'FFmpeg found');
  } finally {
    await program.stop();
    rmSync(system, { recursive: true, force: true });
  }
});
