// The program's own texts as a writer first sees them: the welcome text in
// the real window carries no spelling mark on the program's name, its file
// format or its key names, in either language; and the speller behind the
// window finds nothing wrong in the Danish welcome text and guide, and no
// name or key wrong in the English ones.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { invokeFromPage, shootPage, startProgram, waitFor } from './helpers.mjs';

const start = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'resources', 'start');
const read = (name) => readFileSync(path.join(start, name), 'utf8');

// The text as the live marks read it: no code and no program blocks.
const prose = (text) => text.replace(/<!-- kx:[\s\S]*?-->/g, '').replace(/`[^`\n]*`/g, '');

const marked = (driver) => driver.executeScript(`return [...document.querySelectorAll('.cm-content .kx-spell')].map((el) => el.textContent);`);

// The names and keys the texts write: none of them may ever be marked.
const OWN = /^(Penvik\S*|Markdown\S*|Ctrl|Alt|Shift|Super|Esc|Tab|Enter|F\d+|ChatGPT|FFmpeg)$/;

// A misspelt word the speller always marks: once it is marked, the words
// shown with it have been judged.
const SENTINEL = 'kattxq';

async function openOwnText(lang, name) {
  // The sentinel stands after the first paragraph, so that the title and
  // the opening lines are on screen with it.
  const [title, ...rest] = read(name).split('\n\n');
  const text = [title, rest[0], SENTINEL, ...rest.slice(1)].join('\n\n');
  return startProgram({
    env: { KX_SPROG: lang },
    args: (home) => {
      const folder = path.join(home.dir, 'Penvik');
      mkdirSync(folder, { recursive: true });
      const file = path.join(folder, name);
      writeFileSync(file, text);
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: lang, libraries: [folder], styleCheck: false }));
      return [file];
    },
  });
}

for (const [lang, welcome, guide] of [
  ['da', 'Velkommen.md', 'Sådan virker Penvik.md'],
  ['en', 'Welcome.md', 'How Penvik works.md'],
]) {
  test(`the ${lang} welcome text shows no mark on the program's name, format or keys`, async (t) => {
    const program = await openOwnText(lang, welcome);
    const { driver } = program;
    try {
      const seen = await waitFor(async () => {
        const words = await marked(driver);
        return words.includes(SENTINEL) ? words : null;
      }, 'the sentinel marked');
      await shootPage(driver, `welcome-spelling-${lang}.png`);
      const on = await driver.executeScript(`return document.querySelector('.cm-content').textContent`);
      assert.ok(on.includes('Penvik') && on.includes('Ctrl'), 'the name and a key are on screen');
      assert.deepEqual(seen.filter((w) => OWN.test(w)), [], `marked: ${JSON.stringify(seen)}`);
      if (lang === 'da') assert.deepEqual(seen, [SENTINEL]);

      // The whole texts, as the speller behind the window judges them.
      for (const name of [welcome, guide]) {
        const issues = await invokeFromPage(driver, 'spell_check', { text: prose(read(name)) });
        assert.ok(Array.isArray(issues), `the check of ${name} answered`);
        const words = issues.map((i) => i.word);
        assert.deepEqual(words.filter((w) => OWN.test(w)), [], `${name}: ${JSON.stringify(words)}`);
        if (lang === 'da') assert.deepEqual(words, [], `${name}: ${JSON.stringify(words)}`);
        else t.diagnostic(`${name}: the system's English dictionary marks ${JSON.stringify(words)}`);
      }
    } finally {
      await program.stop();
    }
  });
}
