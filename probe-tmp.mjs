import { startWithText } from './e2e/helpers.mjs';
import { By } from 'selenium-webdriver';
let out = '# En lang tekst\n\n'; let n=0;
const para='Det var sidst på eftermiddagen, da hun gik ned ad bakken mod havnen, og lyset faldt skråt hen over tagene.\n\n';
while (out.length < 5*1024*1024) out += `## Kapitel ${++n}\n\n` + para.repeat(20);
const p = await startWithText('Lang.md', out);
try {
  const content = await p.driver.findElement(By.css('.cm-content'));
  await content.click();
  await new Promise(r => setTimeout(r, 3000));
  for (let round = 0; round < 2; round++) {
  await p.driver.executeScript(`
    window.__g = { gaps: [], last: performance.now(), on: true, t0: performance.now() };
    const tick = (t) => { const g = window.__g; if (t - g.last > 34) g.gaps.push([Math.round(t - g.t0), Math.round(t - g.last)]); g.last = t; if (g.on) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);`);
  await new Promise(r => setTimeout(r, 300));
  await content.sendKeys('x');
  await new Promise(r => setTimeout(r, 4000));
  console.log(round, JSON.stringify(await p.driver.executeScript('window.__g.on = false; return window.__g.gaps')));
  }
} finally { await p.stop(); }
