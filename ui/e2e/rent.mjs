// End-to-end walk through renting GPUs in Chromium against the local
// marketplace: search and pick an offer, connect JupyterLab in the browser,
// watch the session go live, pause, resume, release, find it in the history;
// a streamed workstation; play a game to "Streaming" and end it.
// Screenshots land in ui/test-artifacts/rent-*.png.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  buildUi,
  corsRepairProxy,
  createWalk,
  findDevmarket,
  launchChromium,
  serveStatic,
  startDevmarket,
  UI_DIR,
} from './harness.mjs';

const TIMEOUT = 20000;
// Sessions boot in a few seconds so the walk sees every state without waiting minutes.
const BOOT_SECONDS = 4;

const binary = findDevmarket();
if (!binary) {
  console.log('e2e skipped: build/devmarket is missing; build the project first (make build).');
  process.exit(0);
}

const walk = createWalk({
  artifacts: join(UI_DIR, 'test-artifacts'),
  prefix: 'rent-',
  failureShot: 'rent-failure.png',
});
const { step, shot, cleanups } = walk;
const dist = mkdtempSync(join(tmpdir(), 'velotrix-rent-dist-'));
cleanups.push(() => rmSync(dist, { recursive: true, force: true }));

try {
  const market = await startDevmarket(binary, ['--boot-seconds', String(BOOT_SECONDS)]);
  cleanups.push(() => market.child.kill('SIGTERM'));
  console.log(`devmarket at ${market.base}`);
  const api = await corsRepairProxy(market.base);
  cleanups.push(() => api.server.close());
  await buildUi(api.url, dist);
  const site = await serveStatic(dist);
  cleanups.push(() => site.server.close());
  const browser = await launchChromium();
  cleanups.push(() => browser.close());
  const { context } = browser;
  context.setDefaultTimeout(TIMEOUT);
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  walk.watch(page);
  // Pause and release ask through the browser's confirmation box here.
  page.on('dialog', (dialog) => void dialog.accept());
  // Streams open in tabs of their own; the walk only checks that they were asked for.
  const opened = [];
  context.on('page', (tab) => {
    if (tab === page) return;
    opened.push(tab.url());
    void tab.close().catch(() => {});
  });
  const go = (path) =>
    page.evaluate((to) => {
      history.pushState({}, '', to);
      dispatchEvent(new PopStateEvent('popstate'));
    }, path);

  const account = { email: `rent-${Date.now()}@example.com`, password: 'rent-password-1' };

  await step('sign up and onboard', async () => {
    await page.goto(site.url + '/');
    await page.getByRole('button', { name: 'Create one' }).click();
    await page.getByLabel('Email').fill(account.email);
    await page.getByLabel('Password').fill(account.password);
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByRole('radio', { name: /Get my work done/ }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Enter Velotrix' }).click();
    await page.getByText("Here's what your machine can do.").waitFor();
  });

  await step('search GPUs and pick an offer', async () => {
    await page.getByRole('link', { name: 'Connect' }).click();
    await page.getByText('Set your filters, then').waitFor();
    await shot(page, '01-wizard');
    await page.getByRole('combobox', { name: 'Region' }).selectOption('any');
    await page.getByRole('button', { name: 'Search GPUs' }).click();
    await page.getByText(/matching offers · cheapest per model shown/).waitFor();
    await page.getByRole('heading', { name: 'Configure' }).waitFor();
    await page.getByText('Cost breakdown').waitFor();
    await shot(page, '02-search-results');
  });

  await step('a GPU that fails to boot is released and Back returns to the wizard', async () => {
    await page.locator('button.card').filter({ hasText: '(fails to boot)' }).click();
    await page.getByRole('button', { name: 'Connect → JupyterLab' }).click();
    // The header and the session panel both say it: the panel is the one that explains.
    await page.getByRole('region', { name: 'Session' }).getByText("Couldn't connect").waitFor({ timeout: 30000 });
    await page.getByText(/The rental was released; try Remote Development\.$/).waitFor();
    await shot(page, '03-failed-boot');
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('heading', { name: 'Configure' }).waitFor();
  });

  await step('connect JupyterLab in the browser and watch it go live', async () => {
    await page.locator('button.card').filter({ hasText: 'RTX 4080 SUPER' }).first().click();
    await page.getByRole('button', { name: 'Connect → JupyterLab' }).click();
    await page.getByText('Connecting', { exact: true }).first().waitFor();
    await shot(page, '04-connecting');
    await page.getByText('Notebook ready — open it in your browser.').waitFor();
    await page.getByText('Session live').waitFor();
    await page.getByText('Spent').waitFor();
    await shot(page, '05-session-live');
  });

  await step('the navigation counts the active session and shows its hourly cost on hover', async () => {
    const badge = page.getByRole('navigation', { name: 'Main' }).getByLabel('1 active');
    await badge.waitFor();
    const title = await badge.getAttribute('title');
    if (!/^Billing \$\d+\.\d\d\/hr$/.test(title ?? '')) throw new Error('badge title reads ' + title);
  });

  await step('pause and resume', async () => {
    await page.getByRole('button', { name: 'Pause GPU' }).click();
    await page.getByRole('region', { name: 'Session' }).getByText('Paused', { exact: true }).waitFor();
    await page.getByText('Storage cost').waitFor();
    await shot(page, '06-paused');
    await page.getByRole('button', { name: 'Resume GPU' }).click();
    await page.getByText('Session live').waitFor({ timeout: 30000 });
    await shot(page, '07-resumed');
  });

  await step('release returns to the wizard', async () => {
    await page.getByRole('button', { name: 'End session' }).click();
    await page.getByRole('button', { name: 'Connect → JupyterLab' }).waitFor();
  });

  await step('the sessions history lists it with its cost', async () => {
    await page.getByRole('link', { name: 'Sessions' }).click();
    await page.getByRole('heading', { name: 'Sessions' }).waitFor();
    // The start request names no app for a remote session, so the marketplace lists it by its mode.
    const row = page.getByTestId('history-row').filter({ hasText: 'Remote GPU' }).filter({ hasText: 'RTX 4080 SUPER' });
    await row.filter({ hasText: 'Ended' }).first().waitFor({ timeout: 15000 });
    const text = await row.first().innerText();
    if (!/\$\d/.test(text)) throw new Error('no amount in the history row: ' + text);
    await shot(page, '08-sessions-history');
  });

  await step('a streamed Blender workstation goes live and ends', async () => {
    await page.getByRole('link', { name: 'Connect' }).click();
    await page.getByRole('combobox', { name: 'Region' }).selectOption('any');
    await page.getByRole('button', { name: 'Search GPUs' }).click();
    await page.getByRole('heading', { name: 'Configure' }).waitFor();
    await page.locator('button.card').filter({ hasText: 'RTX 4080 SUPER' }).first().click();
    await page.getByRole('button', { name: 'Blender', exact: true }).click();
    await page.getByRole('button', { name: 'Launch Blender' }).click();
    await page.getByText('Desktop live').waitFor({ timeout: 30000 });
    await page.getByText('Opened the GPU desktop in a new tab.').waitFor();
    await page.getByText('Use these if you open the stream in another browser.').waitFor();
    await shot(page, '09-workstation-live');
    await page.getByRole('button', { name: 'End session' }).click();
    await page.getByRole('button', { name: 'Launch Blender' }).waitFor();
  });

  await step('play a game to streaming and end it', async () => {
    await go('/play');
    await page.getByText('Pick a game and press Start.', { exact: false }).waitFor();
    await shot(page, '10-play-browse');
    await page.getByRole('button', { name: 'Start' }).click();
    await page.getByText('Streaming', { exact: true }).waitFor({ timeout: 30000 });
    await page.getByText('Opened the game stream in a new tab.').waitFor();
    await shot(page, '11-play-streaming');
    await page.getByRole('button', { name: 'End session' }).click();
    await page.getByRole('button', { name: 'Start' }).waitFor();
  });

  await step('play again without leaving the screen', async () => {
    // The screen sends the same session id for every start it makes.
    await page.getByRole('button', { name: 'Start' }).click();
    await page.getByText('Streaming', { exact: true }).waitFor({ timeout: 30000 });
    await page.getByRole('button', { name: 'End session' }).click();
    await page.getByRole('button', { name: 'Start' }).waitFor();
  });

  await step('streams were opened with their credentials', async () => {
    if (opened.length < 2) throw new Error('expected two stream tabs, saw ' + JSON.stringify(opened));
  });

  await step('the history shows every rental', async () => {
    await page.getByRole('link', { name: 'Sessions' }).click();
    await page.getByTestId('history-row').filter({ hasText: 'Vorov Ovev' }).first().waitFor({ timeout: 15000 });
    await page.getByTestId('history-row').filter({ hasText: 'Blender' }).first().waitFor();
    await shot(page, '12-sessions-all');
  });

  await step('Cancel while the GPU is being rented releases it once the start is answered', async () => {
    await page.getByRole('link', { name: 'Connect' }).click();
    await page.getByRole('combobox', { name: 'Region' }).selectOption('any');
    await page.getByRole('button', { name: 'Search GPUs' }).click();
    await page.getByRole('heading', { name: 'Configure' }).waitFor();
    await page.locator('button.card').filter({ hasText: 'RTX 4080 SUPER' }).first().click();
    // The start answer is held back until the user has pressed Cancel, as on a slow network.
    let cancelled;
    const pressed = new Promise((resolve) => (cancelled = resolve));
    await page.route('**/sessions/start', async (route) => {
      await pressed;
      await route.continue();
    });
    await page.getByRole('button', { name: 'Connect → JupyterLab' }).click();
    await page.getByText('Renting the GPU…').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByText(/^Cancelling/).waitFor();
    await shot(page, '13-cancelling');
    cancelled();
    await page.getByText('Start cancelled. The GPU was released before it was used.').waitFor({ timeout: 15000 });
    await page.unroute('**/sessions/start');
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Connect → JupyterLab' }).waitFor();
    await page.getByRole('link', { name: 'Sessions' }).click();
    await page.getByRole('heading', { name: 'Sessions' }).waitFor();
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByText('Active now').waitFor();
    // The list is read every few seconds: give it one more round, then nothing may be running.
    await page.waitForTimeout(6000);
    const running = await page.getByTestId('running-card').count();
    if (running !== 0) throw new Error(`${running} rental(s) still running after the cancel`);
    const active = await page.getByText('Active now').locator('xpath=preceding-sibling::*[1]').innerText();
    if (active.trim() !== '0') throw new Error('Active now reads ' + active);
    await shot(page, '14-cancelled-nothing-running');
  });

  await step('signing out with a live rental asks, and "Release and close" leaves nothing billing', async () => {
    await page.getByRole('link', { name: 'Connect' }).click();
    await page.getByRole('combobox', { name: 'Region' }).selectOption('any');
    await page.getByRole('button', { name: 'Search GPUs' }).click();
    await page.getByRole('heading', { name: 'Configure' }).waitFor();
    await page.locator('button.card').filter({ hasText: 'RTX 4080 SUPER' }).first().click();
    await page.getByRole('button', { name: 'Connect → JupyterLab' }).click();
    await page.getByText('Session live').waitFor({ timeout: 30000 });
    await page.getByRole('button', { name: 'Sign out' }).click();
    const question = page.getByRole('alertdialog', { name: /^1 GPU is still running and billing \$\d+\.\d\d\/hr\.$/ });
    await question.waitFor();
    await question.getByRole('button', { name: 'Keep running and close' }).waitFor();
    await question.getByRole('button', { name: 'Cancel' }).waitFor();
    await shot(page, '15-close-question');
    await question.getByRole('button', { name: 'Release and close' }).click();
    await page.getByRole('heading', { name: 'Welcome back' }).waitFor({ timeout: 15000 });
    // Back in: the stand-in lists nothing running.
    await page.getByLabel('Email').fill(account.email);
    await page.getByLabel('Password').fill(account.password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('link', { name: 'Sessions' }).click();
    await page.getByRole('heading', { name: 'Sessions' }).waitFor();
    await page.getByText('Active now').waitFor();
    await page.waitForTimeout(6000);
    const running = await page.getByTestId('running-card').count();
    if (running !== 0) throw new Error(`${running} rental(s) still running after "Release and close"`);
    const active = await page.getByText('Active now').locator('xpath=preceding-sibling::*[1]').innerText();
    if (active.trim() !== '0') throw new Error('Active now reads ' + active);
  });

  await step('a session that runs out of credits ends and says so', async () => {
    // Last: this rental spends every credit the account has.
    await page.getByRole('link', { name: 'Connect' }).click();
    await page.getByRole('combobox', { name: 'Region' }).selectOption('americas');
    await page.getByRole('button', { name: 'Search GPUs' }).click();
    await page.getByRole('heading', { name: 'Configure' }).waitFor();
    await page.locator('button.card').filter({ hasText: '(burns credits)' }).click();
    await page.getByRole('button', { name: 'Connect → JupyterLab' }).click();
    await page.getByText('Session live').waitFor({ timeout: 30000 });
    await page
      .getByText('Your credits ran out — the session ended and the GPU was released.')
      .waitFor({ timeout: 60000 });
    await page.getByText('Session ended', { exact: true }).waitFor();
    await shot(page, '16-credits-ran-out');
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Connect → JupyterLab' }).waitFor();
  });

  await step('no uncaught page errors', async () => {
    if (pageErrors.length > 0) throw new Error(pageErrors.join('\n'));
  });
} catch (err) {
  walk.fail(err);
}
await walk.finish('rent e2e');
