// Screenshots of the render screen's stages that the real window cannot easily reach (no Blender,
// a refused file, the browser preview), in Chromium against the Vite dev server with a scripted
// desktop bridge. Pictures land in ui/test-artifacts/render-stage-*.png; each stage is checked with
// axe-core and for focus rings as the walks' screens are.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { createServer } from 'vite';
import { checkAccessibility, checkFocusRings, launchChromium, UI_DIR } from './harness.mjs';

const ARTIFACTS = join(UI_DIR, 'test-artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

// A signed-in, onboarded user as the sign-in client keeps it; nothing here talks to a server.
const SESSION = {
  access_token: 'stage-token',
  token_type: 'bearer',
  expires_in: 3600,
  expires_at: Math.floor(Date.now() / 1000) + 3600,
  refresh_token: 'stage-refresh',
  user: {
    id: '00000000-0000-4000-8000-000000000002',
    aud: 'authenticated',
    email: 'stages@velotrix.test',
    app_metadata: {},
    user_metadata: { onboarded: true, role: 'both' },
    created_at: '2026-01-01T00:00:00Z',
  },
};

function bridgeScript(readFailure) {
  return `
    localStorage.setItem('sb-127-auth-token', ${JSON.stringify(JSON.stringify(SESSION))});
    ${
      readFailure === null
        ? ''
        : `window.velotrix = {
      isDesktop: true,
      invoke: (name) => name === 'read_scene' ? Promise.reject(${JSON.stringify(readFailure)}) : Promise.reject('Command ' + name + ' not found'),
      shell: (service) => Promise.resolve(service === 'dialog.open' ? '/home/ada/scene.blend' : null),
      listen: () => () => {},
    };`
    }`;
}

const server = await createServer({ root: UI_DIR, logLevel: 'warn', server: { port: 0, strictPort: false } });
await server.listen();
const base = server.resolvedUrls.local[0].replace(/\/$/, '');
const chromium = await launchChromium();
let failed = false;
try {
  const stages = [
    ['no-blender', 'blender-not-installed', 'Blender isn’t installed'],
    ['unsupported', 'unsupported-file', 'Unsupported file — drop a .blend (or an Unreal project).'],
    ['browser-preview', null, 'Browser preview — sample data. Run the desktop app to read your real file.'],
  ];
  for (const [name, failure, expected] of stages) {
    const page = await chromium.context.newPage();
    await page.addInitScript(bridgeScript(failure));
    await page.goto(`${base}/render`);
    await page.getByText('Drop your .blend or Unreal file').click();
    await page.getByText(expected).waitFor({ timeout: 20000 });
    await page.screenshot({ path: join(ARTIFACTS, `render-stage-${name}.png`), fullPage: true });
    await checkAccessibility(page, `render-stage-${name}`);
    await checkFocusRings(page, `render-stage-${name}`);
    console.log(`✓ ${name}`);
    await page.close();
  }
} catch (err) {
  failed = true;
  console.log(`✗ ${String(err?.stack ?? err)}`);
} finally {
  await chromium.close();
  await server.close();
}
process.exit(failed ? 1 : 0);
