// Start-up and tear-down for the end-to-end run: the local marketplace, a UI
// build pointed at it, a static server with the window's lookup rule, and
// Debian's Chromium.
import { spawn } from 'node:child_process';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer, request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const REPO_DIR = resolve(UI_DIR, '..');

export function findDevmarket() {
  const candidates = [
    process.env.VELOTRIX_DEVMARKET,
    join(REPO_DIR, 'build', 'devmarket', 'devmarket'),
    join(REPO_DIR, 'build', 'devmarket'),
    join(REPO_DIR, 'build', 'devmarket-bin', 'devmarket'),
  ].filter(Boolean);
  return candidates.find((p) => existsSync(p) && statSync(p).isFile()) ?? null;
}

/** Starts the stand-in in memory on a free port and resolves with its base URL. */
export function startDevmarket(binary, extraArgs = []) {
  return new Promise((resolveStart, rejectStart) => {
    const child = spawn(binary, ['--memory', '--port', '0', ...extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const timer = setTimeout(() => {
      child.kill('SIGTERM');
      rejectStart(new Error('devmarket did not start within 30 s:\n' + out));
    }, 30000);
    const onData = (chunk) => {
      out += chunk.toString();
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) {
        clearTimeout(timer);
        resolveStart({ base: m[1], child, output: () => out });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => {
      clearTimeout(timer);
      rejectStart(new Error(`devmarket exited with ${code}:\n${out}`));
    });
  });
}

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
const AXE_FAILING = new Set(['serious', 'critical']);

/**
 * Runs axe-core (WCAG 2.1 A and AA) on the page as it stands and throws on any serious or critical
 * violation, naming the rule, the elements and what axe says is wrong with each.
 */
export async function checkAccessibility(page, label) {
  const hasAxe = await page.evaluate(() => typeof window.axe !== 'undefined');
  if (!hasAxe) await page.addScriptTag({ content: AXE_SOURCE });
  const violations = await page.evaluate(
    (tags) =>
      window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] }).then((r) =>
        r.violations.map((v) => ({
          id: v.id,
          impact: v.impact,
          help: v.help,
          nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: n.failureSummary })),
        })),
      ),
    AXE_TAGS,
  );
  const failing = violations.filter((v) => AXE_FAILING.has(v.impact));
  if (failing.length === 0) return;
  const lines = failing.flatMap((v) => [
    `${v.impact} ${v.id}: ${v.help}`,
    ...v.nodes.slice(0, 8).map((n) => `    ${n.target}: ${String(n.summary).replace(/\s+/g, ' ')}`),
    ...(v.nodes.length > 8 ? [`    … and ${v.nodes.length - 8} more`] : []),
  ]);
  throw new Error(`accessibility (${label}):\n  ${lines.join('\n  ')}`);
}

/**
 * Every control the keyboard reaches draws the program's own focus ring (a solid outline; the
 * engine's default ring is "auto" and the window's WebKitGTK draws a faint one or none). One Tab
 * puts the page in keyboard mode, so each control focused afterwards shows what Tab would show.
 */
export async function checkFocusRings(page, label) {
  await page.keyboard.press('Tab');
  const bare = await page.evaluate(() => {
    const selector =
      'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea, [tabindex]';
    const missing = [];
    for (const el of document.querySelectorAll(selector)) {
      if (el.tabIndex < 0 || el.getClientRects().length === 0) continue;
      el.focus();
      if (document.activeElement !== el) continue;
      const style = getComputedStyle(el);
      const ring =
        el.matches(':focus-visible') && style.outlineStyle === 'solid' && parseFloat(style.outlineWidth) >= 2;
      if (!ring) {
        const name = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('name') || '')
          .trim()
          .slice(0, 40);
        missing.push(
          `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${name}" (outline ${style.outlineStyle} ${style.outlineWidth})`,
        );
      }
    }
    document.activeElement?.blur?.();
    return missing;
  });
  if (bare.length > 0) throw new Error(`focus ring (${label}): no ring of our own on\n  ${bare.join('\n  ')}`);
}

/**
 * The bookkeeping of one walk: named steps (after the first failure the rest are skipped), the
 * page's console for failure reports, screenshots named `<prefix><name>.png` in `artifacts`, and
 * tear-down callbacks run in reverse order.
 */
export function createWalk({ artifacts, prefix = '', failureShot }) {
  mkdirSync(artifacts, { recursive: true });
  const walk = {
    passed: 0,
    failed: 0,
    cleanups: [],
    consoleLines: [],
    page: null,
    /** Follows the page's console and failed requests, and uses it for the failure screenshot. */
    watch(page) {
      walk.page = page;
      page.on('console', (msg) => walk.consoleLines.push(`${msg.type()}: ${msg.text()}`));
      page.on('requestfailed', (req) =>
        walk.consoleLines.push(`request failed: ${req.method()} ${req.url()} ${req.failure()?.errorText}`),
      );
    },
    async step(name, fn) {
      if (walk.failed > 0) {
        console.log(`- skip ${name}`);
        return;
      }
      try {
        await fn();
        walk.passed++;
        console.log(`✓ ${name}`);
      } catch (err) {
        walk.failed++;
        console.log(
          `✗ ${name}\n  ${String(err?.stack ?? err)
            .split('\n')
            .slice(0, 6)
            .join('\n  ')}`,
        );
        if (walk.consoleLines.length > 0)
          console.log('  page console:\n    ' + walk.consoleLines.slice(-15).join('\n    '));
        if (walk.page)
          await walk.page.screenshot({ path: join(artifacts, failureShot), fullPage: true }).catch(() => {});
      }
    },
    /**
     * A screenshot of a state the walk reached, which is also checked with axe-core and for focus
     * rings; pages that
     * are not the program's own (the stand-in's checkout and account pages) pass `{ own: false }`.
     */
    async shot(page, name, { own = true } = {}) {
      await page.waitForTimeout(150);
      await page.screenshot({ path: join(artifacts, `${prefix}${name}.png`), fullPage: true });
      if (own) {
        await checkAccessibility(page, `${prefix}${name}`);
        await checkFocusRings(page, `${prefix}${name}`);
      }
    },
    /** Records a failure outside any step (the set-up). */
    fail(err) {
      walk.failed++;
      console.log(`✗ set-up: ${err?.stack ?? err}`);
    },
    async finish(label) {
      for (const cleanup of walk.cleanups.reverse()) {
        try {
          await cleanup();
        } catch {
          // keep tearing down
        }
      }
      console.log(`\n${label}: ${walk.passed} passed, ${walk.failed} failed`);
      process.exit(walk.failed > 0 ? 1 : 0);
    },
  };
  return walk;
}

export async function buildUi(base, outDir) {
  process.env.VITE_API_BASE = base;
  process.env.VITE_SUPABASE_URL = base;
  process.env.VITE_SUPABASE_ANON_KEY = process.env.VITE_SUPABASE_ANON_KEY || 'devmarket-anon-key';
  process.env.VITE_SITE = base;
  const { build } = await import('vite');
  await build({ root: UI_DIR, logLevel: 'warn', build: { outDir, emptyOutDir: true } });
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

/** Serves a build like the window does: the path, + ".html", + "/index.html", else index.html. */
export function serveStatic(root) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    const candidates = [path || 'index.html', path + '.html', join(path, 'index.html'), 'index.html'];
    for (const candidate of candidates) {
      const full = normalize(join(root, candidate));
      if (!full.startsWith(root + sep) && full !== root) continue;
      if (existsSync(full) && statSync(full).isFile()) {
        res.writeHead(200, { 'content-type': TYPES[extname(full)] ?? 'application/octet-stream' });
        createReadStream(full).pipe(res);
        return;
      }
    }
    res.writeHead(404).end();
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () => ok({ server, url: `http://127.0.0.1:${server.address().port}` })),
  );
}

export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  const profile = mkdtempSync(join(tmpdir(), 'velotrix-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1200, height: 800 },
    locale: 'en-US',
    timezoneId: 'America/New_York',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A pass-through in front of the stand-in that collapses a repeated
 * Access-Control-Allow-Origin header (Chromium refuses a response that names
 * the origin twice). Every repair is counted so the run can say so.
 */
export function corsRepairProxy(target) {
  const upstream = new URL(target);
  let repairs = 0;
  const server = createServer((req, res) => {
    const proxied = httpRequest(
      {
        host: upstream.hostname,
        port: upstream.port,
        method: req.method,
        path: req.url,
        headers: { ...req.headers, host: upstream.host },
      },
      (answer) => {
        const raw = answer.rawHeaders;
        const seen = new Set();
        const out = [];
        for (let i = 0; i < raw.length; i += 2) {
          const key = raw[i].toLowerCase();
          if (key.startsWith('access-control-') || key === 'vary') {
            if (seen.has(key)) {
              repairs++;
              continue;
            }
            seen.add(key);
          }
          let value = raw[i + 1];
          if (key === 'access-control-allow-origin' && value.includes(',')) {
            value = value.split(',')[0].trim();
            repairs++;
          }
          out.push(raw[i], value);
        }
        res.writeHead(answer.statusCode ?? 502, answer.statusMessage, out);
        answer.pipe(res);
      },
    );
    proxied.on('error', () => res.writeHead(502).end());
    req.pipe(proxied);
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () =>
      ok({ server, url: `http://127.0.0.1:${server.address().port}`, repairs: () => repairs }),
    ),
  );
}
