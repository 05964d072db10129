// Images through the real program under Xvfb: a pasted 50 MB image, from the
// paste until its link stands in the text (target <= 1.5 s), and a pasted
// 60 MB image, from the paste until it is refused (target <= 100 ms).
import os from 'node:os';
import { startWithText } from '../e2e/helpers.mjs';

const RUNS = Number(process.env.RUNS ?? 3);

const PASTE = `
  const done = arguments[arguments.length - 1];
  const [mb, name, until] = arguments;
  const bytes = new Uint8Array(mb * 1024 * 1024);
  for (let i = 0; i < bytes.length; i += 4096) bytes[i] = (i * 2654435761) >>> 24;
  const data = new DataTransfer();
  data.items.add(new File([bytes], name, { type: 'image/png' }));
  const view = document.querySelector('.cm-content').cmTile.root.view;
  const start = performance.now();
  const seen = () => until === 'link' ? view.state.doc.toString().includes('](medier/') : !!document.querySelector('#banner, .kx-notify');
  const check = () => (seen() ? done(performance.now() - start) : setTimeout(check, 5));
  view.contentDOM.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  check();`;

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const before = load();
const results = { save: [], refuse: [] };
for (let r = 0; r < RUNS; r++) {
  const program = await startWithText('Billeder.md', 'Et billede:\n');
  try {
    await program.driver.manage().setTimeouts({ script: 120000 });
    // What the page does after opening a text (spelling, style, fonts) settles first.
    await new Promise((r) => setTimeout(r, 4000));
    results.refuse.push(await program.driver.executeAsyncScript(PASTE, 60, `for-stort-${r}.png`, 'banner'));
    await program.driver.executeScript('document.querySelectorAll("#banner button").forEach((b) => b.click())');
    results.save.push(await program.driver.executeAsyncScript(PASTE, 50, `stort-${r}.png`, 'link'));
  } finally {
    await program.stop();
  }
}
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const save = median(results.save);
const refuse = median(results.refuse);
console.log(`50 MB image pasted -> link in the text: median ${save.toFixed(0)} ms (${results.save.map((x) => x.toFixed(0)).join(', ')}); target <= 1500 ms: ${save <= 1500 ? 'met' : 'not met'}`);
console.log(`60 MB image pasted -> refused: median ${refuse.toFixed(0)} ms (${results.refuse.map((x) => x.toFixed(0)).join(', ')}); target <= 100 ms: ${refuse <= 100 ? 'met' : 'not met'}`);
console.log(`load average (1, 5, 15 min): before ${before}, after ${load()}; ${os.cpus().length} CPUs`);
