// The print view's style sheet in the real text page: an article rendered
// by the print modules, laid on the page's overlay, read back as WebKit
// computes it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { startWithText, waitFor } from './helpers.mjs';
import { articleHtml, metaFor, pageMargins } from '../ui/print/render.js';

const TEXT = `# Havet om natten

Første afsnit med en note[^1] og et [link](https://x.dk).

Andet afsnit - med tankestreg.

> Et citat.

---

| Sted | Dybde |
|---|--:|
| Nord | 12 m |

1) en
2) to



Efter luft.

+++

Sidste side.

[^1]: En note.
`;

function overlay(template) {
  const meta = metaFor(TEXT, 'Havet.md', 'Anna');
  const article = articleHtml(TEXT, {}, meta, null);
  return { article, margins: pageMargins(template), template };
}

const SETUP = `
  const [html, margins, template] = arguments;
  document.getElementById('print-root')?.remove();
  const root = document.createElement('div');
  root.id = 'print-root';
  root.innerHTML = '<div class="pv-bar"><button class="pv-close">Luk</button><span class="pv-pages-count">2 sider</span></div>' +
    '<div class="pv-stage"><div class="pv-paper"><article class="pv-article"></article></div><aside class="pv-side"><section class="pv-section"><h3>Skabelon</h3></section></aside></div>';
  const paper = root.querySelector('.pv-paper');
  for (const side of ['top', 'right', 'bottom', 'left']) paper.style.setProperty('--pv-' + side, margins[side] + 'cm');
  const article = root.querySelector('.pv-article');
  article.classList.add('tpl-' + template);
  article.innerHTML = html;
  document.body.appendChild(root);
`;

const READ = `
  const q = (s) => document.querySelector('#print-root ' + s);
  const cs = (s, p) => getComputedStyle(q(s), p ?? null);
  const ps = document.querySelectorAll('#print-root .pv-article > p:not(.luft)');
  return {
    rootShown: getComputedStyle(document.getElementById('print-root')).display,
    rootBackground: getComputedStyle(document.getElementById('print-root')).backgroundColor,
    paperBackground: cs('.pv-paper').backgroundColor,
    paperWidth: q('.pv-paper').getBoundingClientRect().width,
    articleColor: cs('.pv-article').color,
    fontFamily: cs('.pv-article').fontFamily,
    fontSize: cs('.pv-article').fontSize,
    secondIndent: getComputedStyle(ps[1]).textIndent,
    firstMarginBottom: getComputedStyle(ps[0]).marginBottom,
    rule: cs('.pv-article hr', '::before').content,
    wideLeft: q('.pv-wide').getBoundingClientRect().left - ps[0].getBoundingClientRect().left,
    delimMarker: cs('ol[data-delim] > li', '::before').content,
    footnoteTitle: q('.footnotes .notes-title').textContent,
    pageBreakBorder: cs('.pv-pagebreak').borderTopStyle,
    luftHeight: q('.luft').getBoundingClientRect().height,
  };
`;

test('the print style sheet lays out the article in both templates on the real page', async () => {
  const program = await startWithText('Havet.md', TEXT);
  const { driver } = program;
  try {
    const manuscript = overlay('manuskript');
    await driver.executeScript(SETUP, manuscript.article, manuscript.margins, manuscript.template);
    assert.equal(await driver.executeScript('return getComputedStyle(document.getElementById("print-root")).display'), 'none');
    await driver.executeScript('document.body.classList.add("print-preview")');
    await waitFor(() => driver.executeScript('return document.fonts.status === "loaded"'), 'the fonts');

    const m = await driver.executeScript(READ);
    assert.equal(m.rootShown, 'block');
    assert.equal(m.paperBackground, 'rgb(255, 255, 255)');
    assert.ok(Math.abs(m.paperWidth - (21 / 2.54) * 96) < 1, `paper ${m.paperWidth}px wide`);
    assert.equal(m.articleColor, 'rgb(29, 33, 37)');
    assert.match(m.fontFamily, /Recursive Halvmono/);
    assert.equal(m.fontSize, '14px'); // 10.5pt
    assert.equal(m.secondIndent, '0px');
    assert.equal(m.firstMarginBottom, '12px'); // 9pt
    assert.equal(m.rule, '"*   *   *"');
    assert.ok(Math.abs(m.wideLeft + (2 / 2.54) * 96) < 1, `wide element ${m.wideLeft}px from the article`);
    assert.equal(m.delimMarker, 'counter(kx-ol) ") "');
    assert.equal(m.footnoteTitle, 'Noter');
    assert.equal(m.pageBreakBorder, 'dashed');
    assert.equal(m.luftHeight, 0);
    if (process.env.PV_SHOT) execFileSync('import', ['-window', 'root', `${process.env.PV_SHOT}-manuskript.png`]);

    const reading = overlay('laeseudgave');
    await driver.executeScript(SETUP, reading.article, reading.margins, reading.template);
    await waitFor(() => driver.executeScript('return document.fonts.status === "loaded"'), 'the fonts');
    const r = await driver.executeScript(READ);
    assert.match(r.fontFamily, /^"?Newsreader"?/);
    assert.equal(r.fontSize, '16px'); // 12pt
    assert.equal(r.secondIndent, '16px'); // 1em
    assert.equal(r.firstMarginBottom, '0px');
    if (process.env.PV_SHOT) execFileSync('import', ['-window', 'root', `${process.env.PV_SHOT}-laeseudgave.png`]);

    // In the dark theme the overlay is darker than the window; the paper stays white.
    const light = r.rootBackground;
    await driver.executeScript('document.body.classList.add("dark")');
    const dark = await driver.executeScript(READ);
    assert.notEqual(dark.rootBackground, light);
    assert.equal(dark.paperBackground, 'rgb(255, 255, 255)');
    assert.equal(dark.articleColor, 'rgb(29, 33, 37)');
  } finally {
    await program.stop();
  }
});
