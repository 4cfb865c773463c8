// The timing part of bench/report_page.sh: node report_page.mjs PAGE RUNS
import { Browser, findChromium } from '../tests/browser/chromium.mjs';

const [page, runsText] = process.argv.slice(2);
const runs = Number(runsText);
const bound = 3000;
const browser = await Browser.launch(findChromium());
const times = [];
try {
  for (let run = 0; run <= runs; ++run) {
    const tab = await browser.newPage();
    const ms = await tab.open(page);
    await browser.send('Target.closeTarget', { targetId: tab.targetId });
    if (run === 0) {
      console.log(`warm-up: ${ms.toFixed(0)} ms`);
      continue;
    }
    times.push(ms);
    console.log(`run ${run}: ${ms.toFixed(0)} ms`);
  }
} finally {
  await browser.close();
}
times.sort((a, b) => a - b);
const median = times.length % 2 ? times[(times.length - 1) / 2] : (times[times.length / 2 - 1] + times[times.length / 2]) / 2;
console.log(`median ${median.toFixed(0)} ms (fastest ${times[0].toFixed(0)}, slowest ${times.at(-1).toFixed(0)}) over ${runs} runs`);
console.log(`${median < bound ? 'PASS' : 'FAIL'}: median under ${bound} ms`);
process.exit(median < bound ? 0 : 1);
