// Debian's Chromium driven by playwright-core, a watch over what a page complains about (Content Security
// Policy violations, console errors and uncaught exceptions), and ways to read a page. Shared by every browser
// test.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Each launch gets a fresh temporary profile (Playwright creates the user-data-dir and removes it on close).
export function launchChromium() {
  return chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: CHROMIUM_ARGS });
}

// Console errors that say only that a request was answered with an HTTP error. Tests that provoke such an
// answer on purpose pass this to assertNoPageProblems.
export const FAILED_RESOURCE = /^Failed to load resource: the server responded with a status of \d{3}/;

// Starts watching a page; call before its first navigation. The returned record fills in as the page runs.
export async function watchPage(page) {
  const problems = { cspViolations: [], consoleErrors: [], pageErrors: [] };
  await page.exposeBinding('__pistavoloReportCspViolation', (_source, violation) => {
    problems.cspViolations.push(violation);
  });
  // Injected by the browser's debugging protocol, so the page's own policy does not block it.
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__pistavoloReportCspViolation({
        directive: event.violatedDirective,
        blocked: event.blockedURI,
        source: event.sourceFile,
        line: event.lineNumber,
        sample: event.sample,
      });
    }, true);
  });
  page.on('console', (message) => {
    if (message.type() === 'error') problems.consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => problems.pageErrors.push(String(error)));
  return problems;
}

// allowConsole: patterns of console errors that the test expects (see FAILED_RESOURCE).
export function assertNoPageProblems(problems, { allowConsole = [] } = {}) {
  const consoleErrors = problems.consoleErrors.filter((text) => !allowConsole.some((pattern) => pattern.test(text)));
  assert.deepEqual(
    { cspViolations: problems.cspViolations, consoleErrors, pageErrors: problems.pageErrors },
    { cspViolations: [], consoleErrors: [], pageErrors: [] });
}

// Polls until check() returns a truthy value, and returns it.
export async function until(check, { timeout = 5000, interval = 20, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`Timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// Retries an assertion until it passes; on time-out throws its last failure, which says what was wrong.
export async function eventually(assertion, { timeout = 5000, interval = 20 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await assertion();
    } catch (error) {
      if (Date.now() > end) throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// The trimmed text of the first element that matches.
export const text = async (page, selector) => (await page.locator(selector).textContent()).trim();

// A button by the start of its label (labels carry their keyboard shortcut after the name).
export const button = (page, label) =>
  page.getByRole('button', { name: new RegExp('^' + label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '(\\s|$)') });

// What the QR code image #qr says, read from a screenshot of it by zbarimg.
export async function qrText(page) {
  const folder = mkdtempSync(path.join(tmpdir(), 'pistavolo-qr-'));
  try {
    const file = path.join(folder, 'qr.png');
    await page.locator('#qr').screenshot({ path: file });
    // Its own complaints (it looks for a D-Bus) stay out of the test report.
    const output = execFileSync('zbarimg', ['--raw', '-q', file], { stdio: ['ignore', 'pipe', 'pipe'] });
    return output.toString().trim();
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

const AXE_SOURCE = readFileSync(path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../node_modules/axe-core/axe.min.js'), 'utf8');

// Runs axe-core on the page as it stands and fails with every violation it finds, each with its rule, what it
// says and where. The script goes in through the debugging protocol, so the page's own policy does not stop it
// and a violation report of the page is never caused by it.
export async function assertAccessible(page, state) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async () => {
    const results = await window.axe.run(document, { resultTypes: ['violations'] });
    return results.violations.map((violation) => ({
      rule: violation.id,
      help: violation.help,
      nodes: violation.nodes.map((node) => `${node.target.join(' ')}: ${node.failureSummary.replace(/\s+/g, ' ')}`),
    }));
  });
  assert.deepEqual(violations, [], `accessibility violations in state "${state}":\n${JSON.stringify(violations, null, 2)}`);
}

// Every status text of a page in one go (so that all of them belong to the same moment): the trimmed text of
// each element, or null while it is hidden.
export function statusTexts(page) {
  return page.evaluate(() => {
    const ids = ['link-text', 'notice', 'station-state', 'station-message', 'commands-ready', 'network-state',
      'network-issue', 'session-none', 'viewers', 'final-title'];
    const texts = {};
    for (const id of ids) {
      const node = document.getElementById(id);
      texts[id] = node && node.checkVisibility() ? node.textContent.trim().replace(/\s+/g, ' ') : null;
    }
    return texts;
  });
}
