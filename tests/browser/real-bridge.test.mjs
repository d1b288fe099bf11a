// The operator's and the spectators' pages in Chromium against the real pistavolo-bridge and the fake-station
// program, all inside a private network namespace: the Station on peer-station 10.88.0.2, the bridge on
// loopback and on the venue address 10.77.0.1. Run from the build's programs in PISTAVOLO_BUILD:
//   PISTAVOLO_BUILD=build-test node --test tests/browser/
// Outside the namespace this file only runs itself again under tests/netns/run.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assertNoPageProblems, button, eventually, launchChromium, qrText, text, watchPage } from './chromium.mjs';

const thisFile = fileURLToPath(import.meta.url);
const repository = path.resolve(path.dirname(thisFile), '../..');
const build = process.env.PISTAVOLO_BUILD;

const VENUE_ADDRESS = '10.77.0.1';
const STATION_ADDRESS = '10.88.0.2';
const BRIDGE_PORT = 8787;
const STATION_USER = 'operador';
const STATION_PASSWORD = 'clave: secreta';
const SESSION_URL = new RegExp(`^http://${VENUE_ADDRESS.replaceAll('.', '\\.')}:${BRIDGE_PORT}/session/[A-Za-z0-9_-]{43}$`);
// Everything this file does: a stuck step fails the run instead of hanging it.
const RUN_LIMIT_MS = 100000;
// Long enough for a few Station exchanges and the 2-second staleness under sanitizers on a busy machine.
const settle = (assertion) => eventually(assertion, { timeout: 15000 });

if (process.env.PISTAVOLO_IN_NETNS !== '1') {
  it('runs against the real bridge inside a private network namespace', { skip: !build && 'PISTAVOLO_BUILD is not set' },
    async () => {
      const { code, signal, output } = await runInNamespace();
      assert.ok(code === 0, `the run in the namespace ended with ${signal ?? code}:\n${output}`);
    });
} else {
  describe('against the real bridge and a fake Station', { timeout: RUN_LIMIT_MS }, realBridgeScenarios);
}

// This file again, under node's test runner, in a namespace of its own; its report is shown on failure. The run
// gets a process group of its own, so that a run past its limit ends with every program it started.
function runInNamespace() {
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT; // a runner of its own, not a child of ours
  const child = spawn(path.join(repository, 'tests/netns/run'),
    [process.execPath, '--test', '--test-reporter=spec', thisFile],
    { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const limit = setTimeout(() => process.kill(-child.pid, 'SIGKILL'), RUN_LIMIT_MS + 15000);
  return new Promise((resolve) => {
    child.on('close', (code, signal) => {
      clearTimeout(limit);
      resolve({ code, signal, output });
    });
  });
}

// A program of the build, its output kept; `started` resolves with the match of `ready` on its standard output.
function startProgram(name, args, ready) {
  const file = path.join(build, name);
  assert.ok(existsSync(file), `${file} is missing: build it first`);
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const program = { child, stdout: '', stderr: '', exit: null };
  program.exited = new Promise((resolve) => child.on('close', (code, signal) => {
    program.exit = { code, signal };
    resolve(program.exit);
  }));
  program.started = new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      program.stdout += chunk;
      const match = program.stdout.match(ready);
      if (match) resolve(match);
    });
    program.exited.then((exit) => reject(new Error(`${name} ended with ${JSON.stringify(exit)}: ${program.stderr}`)));
  });
  program.started.catch(() => {}); // awaited by the test; a failure before that is no unhandled rejection
  child.stderr.on('data', (chunk) => { program.stderr += chunk; });
  return program;
}

// Ends a program with SIGTERM; it must end by itself, cleanly, and quickly (and must not have ended before).
async function stopProgram(name, program) {
  if (!program) return;
  if (!program.exit) program.child.kill('SIGTERM');
  const timer = setTimeout(() => program.child.kill('SIGKILL'), 10000);
  const exit = await program.exited;
  clearTimeout(timer);
  assert.deepEqual(exit, { code: 0, signal: null }, `${name} did not end cleanly:\n${program.stderr}`);
}

function realBridgeScenarios() {
  let station;
  let bridge;
  let browser;
  let stationBase;
  let operatorUrl;
  const pages = {};

  before(async () => {
    station = startProgram('fake-station', [STATION_ADDRESS, '0', STATION_USER, STATION_PASSWORD],
      /^listening on (http:\/\/\S+)$/m);
    bridge = startProgram('pistavolo-bridge', ['--lan-ip', VENUE_ADDRESS, '--port', String(BRIDGE_PORT)],
      /^PC OPERATOR \(private, do not share\): (http:\/\/127\.0\.0\.1:\d+\/manage\/[A-Za-z0-9_-]{43})\n[^]*^Press Ctrl\+C to stop\.$/m);
    stationBase = (await station.started)[1];
    operatorUrl = (await bridge.started)[1];
    browser = await launchChromium();
    for (const role of ['operator', 'spectator']) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
      const page = await context.newPage();
      pages[role] = { page, problems: await watchPage(page) };
    }
  });

  after(async () => {
    try {
      await browser?.close();
      await stopProgram('pistavolo-bridge', bridge);
    } finally {
      await stopProgram('fake-station', station);
    }
  });

  const operator = () => pages.operator.page;
  const spectator = () => pages.spectator.page;
  const sessionUrl = async () => text(operator(), '#session-url');
  const commandsEnabled = () => operator().locator('.cmd:enabled').count();

  it('the operator probes the Station, confirms it, logs in and sees the link go live', async () => {
    const page = operator();
    await page.goto(operatorUrl);
    await settle(async () => assert.equal(await page.title(), 'Pistavolo · Operador'));
    await settle(async () => assert.equal(await text(page, '#station-state'), 'Sin conectar'));
    await page.locator('#station-address').fill(stationBase);
    await button(page, 'Comprobar').click();
    await settle(async () => assert.equal(await page.locator('#login-form').isVisible(), true));
    assert.equal(await text(page, '#probed-url'), stationBase);
    assert.match(await text(page, '#probe-warning'), /^Public portal detected, NOT cryptographic identity\./);

    await page.locator('#confirmed').check();
    await page.locator('#username').fill(STATION_USER);
    await page.locator('#password').fill(STATION_PASSWORD);
    await button(page, 'Conectar').click();
    await settle(async () => assert.equal(await text(page, '#station-state'), 'Conectada y en directo'));
    assert.equal(await text(page, '#link-text'), 'En directo');
    assert.equal(await text(page, '#station-hardware'), 'K310');
    assert.equal(await text(page, '#station-device'), 'K310-0042');
    await settle(async () => assert.equal(await commandsEnabled(), 17));
    assert.match(await sessionUrl(), SESSION_URL);
  });

  it('shows the session link as a QR code that decodes to exactly that link', async () => {
    assert.equal(await qrText(operator()), await sessionUrl());
  });

  it('a spectator on the session link sees the time run', async () => {
    const page = spectator();
    await page.goto(await sessionUrl());
    await settle(async () => assert.equal(await page.title(), 'Pistavolo · En directo'));
    await settle(async () => assert.equal(await text(page, '#link-text'), 'En directo'));
    assert.equal(await page.locator('#commands').isVisible(), false);
    const seconds = async () => Number(await text(page, '#time'));
    const first = await seconds();
    await settle(async () => assert.ok(await seconds() > first, 'the time advances'));
    await settle(async () => assert.equal(await text(operator(), '#viewers'), 'Espectadores conectados: 1 (máximo 9).'));
  });

  it('the operator sends a fault, the Station acknowledges it and the spectator sees it', async () => {
    assert.equal(await text(spectator(), '#faults'), '0');
    await button(operator(), 'Falta +1').click();
    await settle(async () => assert.equal(await text(operator(), '#outcome-penalties'),
      'Falta +1: confirmada por la Station.'));
    await settle(async () => assert.equal(await text(spectator(), '#faults'), '1'));
    assert.equal(await text(operator(), '#faults'), '1');
  });

  it('both pages show "Sin señal" while the Station is silent, and go live again when it speaks', async () => {
    station.child.kill('SIGUSR1');
    for (const page of [spectator(), operator()]) {
      await settle(async () => assert.equal(await text(page, '#link-text'), 'Sin señal'));
      assert.equal(await page.locator('#board.board-stale').count(), 1, 'the last figures are dimmed');
    }
    assert.equal(await commandsEnabled(), 0);
    assert.match(await text(operator(), '#commands-ready'), /Sin señal de la Station/);

    station.child.kill('SIGUSR2');
    for (const page of [spectator(), operator()]) {
      await settle(async () => assert.equal(await text(page, '#link-text'), 'En directo'));
    }
    await settle(async () => assert.equal(await commandsEnabled(), 17));
  });

  it('a new link sends the spectator to its final message and the old link stops working', async () => {
    const old = await sessionUrl();
    await button(operator(), 'Nuevo enlace…').click();
    await button(operator(), 'Revocar y crear uno nuevo').click();
    await settle(async () => assert.equal(await text(spectator(), '#final-title'), 'La sesión ha terminado'));
    assert.equal(await spectator().locator('#board').isVisible(), false);
    await settle(async () => assert.notEqual(await sessionUrl(), old));
    const renewed = await sessionUrl();
    assert.match(renewed, SESSION_URL);
    assert.equal(await qrText(operator()), renewed);
    await settle(async () => assert.equal(await text(operator(), '#viewers'), 'Espectadores conectados: 0 (máximo 9).'));

    const answers = await Promise.all([old, renewed].map(async (url) => {
      const response = await fetch(url);
      return [response.status, response.status === 403 ? await response.text() : 'page'];
    }));
    assert.deepEqual(answers, [[403, 'Session expired'], [200, 'page']]);
  });

  it('the operator disconnects the Station', async () => {
    await button(operator(), 'Desconectar la Station').click();
    await settle(async () => assert.equal(await text(operator(), '#station-state'), 'Sin conectar'));
    assert.equal(await operator().locator('#probe-form').isVisible(), true);
  });

  it('neither page broke its security policy or logged an error', () => {
    assertNoPageProblems(pages.operator.problems);
    assertNoPageProblems(pages.spectator.problems);
  });
}
