// End-to-end walk through sign-up, onboarding, the host screen, buying
// credits through the stand-in's checkout, and sign-out, in Chromium against a
// running local marketplace. Screenshots land in ui/test-artifacts/.
import { rmSync } from 'node:fs';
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

const DIST = join(UI_DIR, 'e2e', '.dist');
const TIMEOUT = 20000;

const binary = findDevmarket();
if (!binary) {
  console.log('e2e skipped: build/devmarket is missing; build the project first (make build).');
  process.exit(0);
}

const walk = createWalk({ artifacts: join(UI_DIR, 'test-artifacts'), failureShot: 'failure.png' });
const { step, shot, cleanups } = walk;
cleanups.push(() => rmSync(DIST, { recursive: true, force: true }));

try {
  // The pages' origin first: the stand-in's Google sign-in returns only to pages it was told of.
  const site = await serveStatic(DIST);
  cleanups.push(() => site.server.close());
  const market = await startDevmarket(binary, ['--sign-in-return', site.url]);
  cleanups.push(() => market.child.kill('SIGTERM'));
  console.log(`devmarket at ${market.base}`);
  const api = await corsRepairProxy(market.base);
  cleanups.push(() => api.server.close());
  await buildUi(api.url, DIST);
  const browser = await launchChromium();
  cleanups.push(() => browser.close());
  const { context } = browser;
  context.setDefaultTimeout(TIMEOUT);
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  walk.watch(page);

  const email = `e2e-${Date.now()}@example.com`;
  const password = 'e2e-password-1';
  let order = null;

  await step('sign-in screen at start', async () => {
    await page.goto(site.url + '/');
    await page.getByRole('heading', { name: 'Welcome back' }).waitFor();
    await shot(page, '01-sign-in');
  });

  await step('short password is refused in the page', async () => {
    await page.getByLabel('Email').fill(email);
    await page.getByLabel('Password').fill('short');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByText('Password must be at least 8 characters.').waitFor();
  });

  await step('sign up', async () => {
    await page.getByRole('button', { name: 'Create one' }).click();
    await page.getByRole('heading', { name: 'Create your account' }).waitFor();
    await page.getByLabel('Email').fill(email);
    await page.getByLabel('Password').fill(password);
    await shot(page, '02-sign-up');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByText('What brings you here?').waitFor();
    await shot(page, '03-onboarding-role');
  });

  await step('onboard with the browser fallback scan', async () => {
    await page.getByRole('radio', { name: /Get my work done/ }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('NVIDIA GeForce RTX 4070').waitFor();
    await page.getByText('32 GB').waitFor();
    await shot(page, '04-onboarding-machine');
    await page.getByRole('button', { name: 'Enter Velotrix' }).click();
    await page.getByText("Here's what your machine can do.").waitFor();
  });

  await step('host screen shows the sample report and an estimate', async () => {
    await page.waitForURL(/\/system$/);
    await page.getByText('Detected components').waitFor();
    await page.getByText('12.0 GB').waitFor();
    await page.getByText('8C / 16T').waitFor();
    await page.getByText('Driver detected — 552.22').waitFor();
    await page.getByText('/mo').waitFor();
    await shot(page, '05-system-1200x800');
    await page.setViewportSize({ width: 720, height: 560 });
    await shot(page, '06-system-720x560');
    await page.setViewportSize({ width: 1200, height: 800 });
  });

  await step('interest is recorded', async () => {
    await page.getByRole('button', { name: "I'm interested in sharing" }).click();
    await page.getByText('We’ll be in touch when payouts open.').waitFor();
  });

  await step('sign out, then sign in skips onboarding', async () => {
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Welcome back' }).waitFor();
    await page.getByLabel('Email').fill(email);
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByText("Here's what your machine can do.").waitFor();
  });

  await step('billing shows the balance and ledger', async () => {
    await page.getByRole('link', { name: 'Billing' }).click();
    await page.getByText('Your money on Velotrix.').waitFor();
    await page.getByText('credits available').waitFor();
    await page.getByText(/Minimum top-up \$\d/).waitFor();
    await shot(page, '07-billing-spend');
  });

  await step('add credits through the checkout page', async () => {
    await page.getByLabel('Amount (USD)').fill('25');
    const checkoutAnswer = page.waitForResponse((r) => r.url().endsWith('/credits/checkout'));
    const popup = context.waitForEvent('page');
    await page.getByRole('button', { name: 'Add credits' }).click();
    const answer = await (await checkoutAnswer).json();
    order = { id: answer.orderId, token: answer.returnToken, page: await popup };
    await order.page.waitForLoadState();
    await order.page.getByText('Add $25.00 of credits').waitFor();
    await shot(order.page, '08-checkout-standin', { own: false });
  });

  await step('return page confirms the credits', async () => {
    const q = `order=${encodeURIComponent(order.id)}&t=${encodeURIComponent(order.token)}`;
    await page.goto(`${site.url}/billing/success?${q}`);
    await page.getByText('Confirming payment').waitFor();
    await shot(page, '09-return-pending');
    await order.page.getByRole('button', { name: 'Pay' }).click();
    await order.page.getByText('Payment received').waitFor();
    await order.page.close();
    await page.getByText('$25.00 credits added').waitFor({ timeout: 15000 });
    await shot(page, '10-return-confirmed');
  });

  await step('the purchase is in the ledger', async () => {
    await page.getByRole('link', { name: 'Back to Billing' }).click();
    const row = page.getByRole('row').filter({ has: page.getByRole('cell', { name: 'Credits purchased' }) });
    await row.getByRole('cell', { name: '+$25.0000' }).waitFor();
    await shot(page, '11-billing-ledger');
  });

  await step('a refused return link is blocked', async () => {
    await page.goto(`${site.url}/billing/success?order=${encodeURIComponent(order.id)}&t=wrong`);
    await page.getByText('Payment return unavailable').waitFor();
    await shot(page, '12-return-blocked');
  });

  await step('earn tab, payout and earnings routes', async () => {
    await page.goto(site.url + '/earnings');
    await page.waitForURL(/\/billing$/);
    await page.getByRole('tab', { name: 'Earn' }).click();
    await page.getByText('What your GPU could earn').waitFor();
    await page.getByText('/ month, sharing 8 idle hrs a day').waitFor();
    await shot(page, '13-billing-earn');
    await page.goto(site.url + '/payout');
    await page.getByText('Locked', { exact: true }).waitFor();
    await shot(page, '14-payout');
    await page.setViewportSize({ width: 720, height: 560 });
    await page.goto(site.url + '/billing');
    await page.getByText('credits available').waitFor();
    await shot(page, '15-billing-720x560');
    await page.setViewportSize({ width: 1200, height: 800 });
  });

  await step('render screen in a browser: the drop zone, then the sample preview', async () => {
    await page.getByRole('link', { name: 'Render' }).click();
    await page.getByText('Drop your .blend or Unreal file').waitFor();
    await shot(page, '16-render-drop');
    await page.getByText('Drop your .blend or Unreal file').click();
    await page.getByText('Browser preview — sample data. Run the desktop app to read your real file.').waitFor();
    await shot(page, '16-render-preview');
  });

  await step('sign out', async () => {
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Welcome back' }).waitFor();
    await page.reload();
    await page.getByRole('heading', { name: 'Welcome back' }).waitFor();
  });

  await step('Google sign-in in a browser returns through the start route', async () => {
    await page.getByRole('button', { name: 'Continue with Google' }).click();
    // The stand-in's account page: the account is chosen and confirmed, never taken from a hint.
    await page.getByRole('heading', { name: 'Choose an account' }).waitFor();
    await shot(page, '16-google-account', { own: false });
    await page.getByLabel('Account').fill(email);
    await page.getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('What brings you here?').or(page.getByText("Here's what your machine can do.")).waitFor();
    if (new URL(page.url()).searchParams.has('code')) throw new Error('the code stayed in the address: ' + page.url());
    await shot(page, '17-google-return');
    // The session is kept in local storage: a reload stays signed in.
    await page.reload();
    await page.getByText('What brings you here?').or(page.getByText("Here's what your machine can do.")).waitFor();
  });

  await step(
    'inside a simulated shell: the scan comes from the bridge and the update banner shows progress',
    async () => {
      const shellPage = await context.newPage();
      shellPage.on('pageerror', (err) => pageErrors.push(err.message));
      await shellPage.addInitScript(() => {
        const listeners = {};
        window.velotrix = {
          isDesktop: true,
          async invoke(name) {
            if (name === 'scan_system')
              return {
                gpus: [],
                cpuBrand: 'Intel(R) Core(TM) i5-12400',
                cpuCores: 6,
                cpuThreads: 12,
                ramMb: 12288,
                os: 'windows',
                osVersion: 'Windows 11 Home',
                renderCapable: false,
              };
            throw `Command ${name} not found`;
          },
          listen(event, handler) {
            listeners[event] = handler;
            return () => delete listeners[event];
          },
          async shell(service) {
            if (service === 'updater.check')
              return { version: '0.2.0', notes: '', pubDate: null, currentVersion: '0.1.5' };
            if (service === 'updater.downloadAndInstall') {
              listeners['updater-progress']?.({ event: 'Started', contentLength: 1000 });
              listeners['updater-progress']?.({ event: 'Progress', chunkLength: 420 });
              return new Promise(() => {});
            }
            return null;
          },
        };
      });
      await shellPage.goto(site.url + '/system');
      const onboarding = shellPage.getByText('What brings you here?');
      const host = shellPage.getByText("Here's what your machine can do.");
      await onboarding.or(host).waitFor();
      if (await onboarding.isVisible()) {
        await shellPage.getByRole('button', { name: 'Continue' }).click();
        await shellPage.getByText('None detected').waitFor();
        await shellPage.getByText('NVIDIA needed').waitFor();
        await shot(shellPage, '17-shell-onboarding-no-gpu');
        await shellPage.getByRole('button', { name: 'Enter Velotrix' }).click();
      }
      await shellPage.getByText('A new version of Velotrix (0.2.0) is available.').waitFor();
      await shellPage.getByText('No GPU detected').waitFor();
      await shellPage.getByText('12 GB RAM — tight for big scenes').waitFor();
      await shellPage.getByText('No render GPU').waitFor();
      await shot(shellPage, '18-shell-system-update-available');
      await shellPage.getByRole('button', { name: 'Update now' }).click();
      await shellPage.getByText('Downloading update… 42%').waitFor();
      await shot(shellPage, '19-shell-update-downloading');
      await shellPage.close();
    },
  );

  if (api.repairs() > 0)
    console.log(`note: the stand-in sent repeated CORS headers ${api.repairs()} times; the proxy collapsed them`);

  await step('no uncaught page errors', async () => {
    if (pageErrors.length > 0) throw new Error(pageErrors.join('\n'));
  });
} catch (err) {
  walk.fail(err);
}
await walk.finish('e2e');
