// Drives the program's pages in a browser's app window (velotrix --browser-window) over the
// browser's debugging port: sign in, the host screen's scan, a command through the loopback bridge,
// a second launch's link reaching the running copy, then closes the window. Prints one PASS/FAIL
// line per check; exits 1 when one failed.
//   node ui/e2e/browser_window_walk.mjs --cdp PORT --email E --password P --card NAME --artifacts DIR
//        --os linux|windows --second-launch '["program", "arg", ...]' [--frames DIR]
// With --frames, DIR holds frame_0001.png: a job rendered into it shows that frame as a thumbnail.
import { chromium } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';

const arg = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const failures = [];
const check = (name, ok, detail = '') => {
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${ok ? '' : `: ${detail}`}`);
  if (!ok) failures.push(name);
};

let browser;
for (let i = 0; i < 150 && !browser; i++) {
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${arg('cdp')}`).catch(() => undefined);
  if (!browser) await sleep(200);
}
if (!browser) {
  console.log('FAIL the browser window: no debugging port');
  process.exit(1);
}
const context = browser.contexts()[0];
let page;
// A first start under Wine can take a while to open its first page: up to a minute.
for (let i = 0; i < 300 && !page; i++) {
  page = context.pages().find((p) => p.url().startsWith('http://127.0.0.1:'));
  if (!page) await sleep(200);
}
if (!page) {
  // What the browser shows instead, for the failure's report.
  const shown = await Promise.all(
    context.pages().map(async (p) => {
      const text = await p.evaluate(() => document.body?.innerText ?? '').catch(() => '');
      return `${p.url()} (${text.replace(/\s+/g, ' ').slice(0, 200)})`;
    }),
  );
  const targets = await fetch(`http://127.0.0.1:${arg('cdp')}/json/list`)
    .then((r) => r.json())
    .then((list) => list.map((t) => `${t.type} ${t.url}`))
    .catch((e) => String(e));
  console.log(
    `FAIL the window shows a page of ours: pages ${JSON.stringify(shown)}, targets ${JSON.stringify(targets)}`,
  );
  await browser.close().catch(() => {});
  process.exit(1);
}
// The launch page moves on to the start page by itself; the walk begins there.
await page.waitForURL((url) => url.pathname !== '/launch', { timeout: 30000 }).catch(() => {});
const shot = (name) => page.screenshot({ path: join(arg('artifacts'), name) }).catch(() => {});
try {
  check(
    'the window shows our pages at the loopback origin',
    /^http:\/\/127\.0\.0\.1:\d+\/$/.test(page.url()),
    page.url(),
  );
  await page.waitForSelector('input[type=email]', { timeout: 60000 });
  check('the bridge is there before the page runs', await page.evaluate(() => window.velotrix?.isDesktop === true));
  await page.fill('input[type=email]', arg('email'));
  await page.fill('input[type=password]', arg('password'));
  await page.click('button[type=submit]');
  await page.waitForSelector('a[href="/system"]', { timeout: 60000 });
  await shot('browser-window-01-signed-in.png');

  await page.click('a[href="/system"]');
  await page.waitForFunction(
    (card) => document.body.innerText.includes('Detected components') && document.body.innerText.includes(card),
    arg('card'),
    { timeout: 60000 },
  );
  const text = await page.evaluate(() => document.body.innerText);
  check(
    'the host screen shows the native scan',
    text.includes(arg('card')) && text.includes('nvidia-smi'),
    text.slice(0, 400),
  );
  await shot('browser-window-02-system.png');

  const split = await page.evaluate(() =>
    window.velotrix.invoke('preview_split', {
      input: {
        engine: 'blender',
        frameStart: 1,
        frameEnd: 7,
        samples: 128,
        resolutionPx: 2073600,
        complexity: 0.5,
        minVramMb: 8000,
        minTier: 1,
        deadlineSecsFromNow: 86400,
        budgetTotal: 0,
        apiBase: '',
        token: 't',
      },
      parallelism: 2,
    }),
  );
  check(
    'a render plan through the bridge',
    split?.engine === 'blender' && Array.isArray(split?.ranges),
    JSON.stringify(split),
  );
  const refused = await page.evaluate(() =>
    window.velotrix.invoke('no_such_command', {}).then(
      () => 'answered',
      (e) => String(e),
    ),
  );
  check('a command failure comes back as its text', refused.includes('no_such_command'), refused);

  // A file dragged over the window is the page's: the browser does not open it in our place.
  const dragged = await page.evaluate(() => {
    const seen = [];
    window.velotrix.listen('drag-enter', () => seen.push('enter'));
    const files = new DataTransfer();
    files.items.add(new File(['x'], 'scene.blend'));
    const over = new DragEvent('dragover', { dataTransfer: files, cancelable: true, bubbles: true });
    document.body.dispatchEvent(over);
    return { kept: over.defaultPrevented, seen };
  });
  check(
    'a file dragged over the window stays with the page',
    dragged.kept && dragged.seen.includes('enter'),
    JSON.stringify(dragged),
  );

  if (arg('frames')) {
    // Frames come through the loopback bridge under the page's own origin, behind the session cookie.
    const served = await page.evaluate(async (dir) => {
      const prefix = await window.velotrix.shell('frames.folder', { path: dir });
      const status = (name) => fetch(prefix + name).then((r) => r.status);
      return { prefix, frame: await status('frame_0001.png'), other: await status('notes.txt') };
    }, arg('frames'));
    check(
      'a frame folder is served at the loopback origin',
      served.prefix.startsWith('/frames/') && served.frame === 200 && served.other === 404,
      JSON.stringify(served),
    );
    const stranger = await fetch(new URL(`${served.prefix}frame_0001.png`, page.url())).then((r) => r.status);
    check('a frame needs the session cookie', stranger === 403, String(stranger));
    // A job whose frames are home shows them in "Your renders".
    const kept = {
      jobId: 'job-walk',
      sceneName: 'walk.blend',
      scenePath: '',
      frameStart: 1,
      frameEnd: 1,
      outDir: arg('frames'),
      quoteUsd: 1,
      submittedAt: Date.now(),
      state: 'done',
      progress: null,
      framesDownloaded: 1,
      missing: [],
      error: null,
      resumeAt: 'downloading',
    };
    // Kept jobs belong to the signed-in account: the sign-in client keeps its user beside the token.
    await page.evaluate((job) => {
      const sessionKey = Object.keys(localStorage).find((k) => k.endsWith('-auth-token'));
      const account = JSON.parse(localStorage.getItem(sessionKey) ?? '{}').user?.id ?? '';
      return window.velotrix.shell('renderJobs.write', { text: JSON.stringify([job]), account }).then(() => {
        localStorage.setItem(`velotrix.render_jobs.${account}`, JSON.stringify([job]));
      });
    }, kept);
    await page.reload();
    await page.waitForSelector('a[href="/render"]', { timeout: 60000 });
    await page.click('a[href="/render"]');
    const thumbnail = await page
      .waitForFunction(
        () => [...document.querySelectorAll('.frame-thumb img')].some((i) => i.complete && i.naturalWidth > 0),
        null,
        { timeout: 30000 },
      )
      .then(() => true)
      .catch(() => false);
    await shot('browser-window-03-thumbnail.png');
    check(
      'a thumbnail of a rendered frame loads',
      thumbnail,
      await page.evaluate(() => document.body.innerText.slice(0, 400)),
    );
    await page.click('a[href="/system"]');
  }

  const scan = await page.evaluate(() => window.velotrix.invoke('scan_system', {}));
  check(`the program scans the machine it runs on (${arg('os')})`, scan?.os === arg('os'), JSON.stringify(scan));

  // A second launch with a link hands it to this copy, which tells the page.
  const link = 'velotrix://auth-callback?code=second-launch';
  await page.evaluate(() => {
    window.__links = [];
    window.velotrix.listen('deep-link', (payload) => window.__links.push(payload));
  });
  const [program, ...rest] = JSON.parse(arg('second-launch'));
  const second = spawnSync(program, [...rest, link], { encoding: 'utf8', timeout: 120000 });
  check(
    'the second launch hands over and ends',
    second.status === 0,
    `${second.status} ${second.error ?? ''} ${second.stderr}`,
  );
  const heard = await page
    .waitForFunction((l) => window.__links.includes(l), link, { timeout: 30000 })
    .then(() => true)
    .catch(() => false);
  check("the running copy hears the second launch's link", heard, '');

  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === 'velotrix_session');
  check(
    'the session cookie is HttpOnly and strict',
    session?.httpOnly === true && session?.sameSite === 'Strict',
    JSON.stringify(cookies),
  );
  const fromPage = await page.evaluate(() => document.cookie);
  check('the page cannot read the session cookie', !fromPage.includes('velotrix_session'), fromPage);
} catch (e) {
  check('the walk', false, String(e));
  await shot('browser-window-failure.png');
}
// Closing the app window ends the browser, and with it the program.
await page?.close().catch(() => {});
await browser.close().catch(() => {});
process.exit(failures.length ? 1 : 0);
