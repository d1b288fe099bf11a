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
import {
  FAILED_RESOURCE, assertAccessible, assertNoPageProblems, button, eventually, launchChromium, qrText, statusTexts, text, watchPage,
} from './chromium.mjs';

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
const RUN_LIMIT_MS = 180000;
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

  // A page of its own browser context, watched for policy violations and errors.
  async function openContext(viewport = { width: 1280, height: 900 }) {
    const context = await browser.newContext({ viewport });
    const page = await context.newPage();
    return { context, page, problems: await watchPage(page) };
  }

  before(async () => {
    station = startProgram('fake-station', [STATION_ADDRESS, '0', STATION_USER, STATION_PASSWORD],
      /^listening on (http:\/\/\S+)$/m);
    bridge = startProgram('pistavolo-bridge', ['--lan-ip', VENUE_ADDRESS, '--port', String(BRIDGE_PORT)],
      /^PC OPERATOR \(private, do not share\): (http:\/\/127\.0\.0\.1:\d+\/manage\/[A-Za-z0-9_-]{43})\n[^]*^Press Ctrl\+C to stop\.$/m);
    stationBase = (await station.started)[1];
    operatorUrl = (await bridge.started)[1];
    browser = await launchChromium();
    for (const role of ['operator', 'spectator']) pages[role] = await openContext();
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
  const rowReasons = () => operator().locator('#network-rows li').evaluateAll((items) => items.map((item) => [
    item.querySelector('.net-name').textContent,
    (item.querySelector('.net-why') || item.querySelector('.badge') || { textContent: '' }).textContent,
    item.querySelectorAll('button').length,
  ]));
  const viewers = (count) => `Espectadores conectados: ${count} (máximo 9).`;
  // The operator page's status texts in a state where all is known (see statusTexts).
  const operatorTexts = (changes) => ({
    'link-text': 'En directo', notice: null, 'station-state': 'Conectada y en directo', 'station-message': null,
    'commands-ready': 'Lista: las órdenes van a la Station.', 'network-state': null, 'network-issue': null,
    'session-none': null, viewers: viewers(1), 'final-title': null, ...changes,
  });
  const NOT_CONNECTED = 'Órdenes desactivadas: La Station no está conectada.';
  const AFTER_STEP_1 = 'Se podrá elegir después de comprobar la Station (paso 1).';
  const FIXED = 'La red del público se fijó al arrancar el programa (--lan-ip): para usar esta, reinícielo con su dirección.';
  const STATION_NETWORK = 'Es la red de la Station: el público nunca la usa.';

  it('before the Station is checked, the operator is led to it and no other network is offered', async () => {
    const page = operator();
    await page.goto(operatorUrl);
    await settle(async () => assert.equal(await page.title(), 'Pistavolo · Operador'));
    await settle(async () => assert.deepEqual(await statusTexts(page), operatorTexts({
      'link-text': 'Desconectado', 'station-state': 'Sin conectar', 'commands-ready': NOT_CONNECTED, viewers: viewers(0),
    })));
    // The bridge still takes the Station for 192.168.4.1: its real network (wlan-station) must not be offered.
    await settle(async () => assert.deepEqual((await rowReasons()).sort(), [
      ['Red · eth-venue', 'En uso para el público', 0],
      ['Red · peer-station', AFTER_STEP_1, 0],
      ['Red · peer-venue', AFTER_STEP_1, 0],
      ['Wi-Fi · wlan-station', AFTER_STEP_1, 0],
    ]));
    assert.equal(await page.locator('#probe-form').isVisible(), true);
    await assertAccessible(page, 'start');
  });

  it('a wrong address corrected at once waits out the bridge\'s spacing instead of being refused', async () => {
    const page = operator();
    // A closed port answers at once, so the correction comes well within the bridge's 2 seconds.
    await page.locator('#station-address').fill(`http://${STATION_ADDRESS}:1`);
    await button(page, 'Comprobar').click();
    await settle(async () => assert.match(await text(page, '#station-message'), /^No se detecta la Station/));
    const shown = [];
    await page.exposeFunction('__pistavoloMessageShown', (message) => shown.push(message));
    await page.evaluate(() => {
      const node = document.getElementById('station-message');
      new MutationObserver(() => window.__pistavoloMessageShown(node.textContent)).observe(node, { childList: true });
    });
    await page.locator('#station-address').fill(stationBase);
    await button(page, 'Comprobar').click();
    await settle(async () => assert.equal(await page.locator('#login-form').isVisible(), true));
    assert.equal(await text(page, '#probed-url'), stationBase);
    assert.match(await text(page, '#probe-warning'), /^Public portal detected, NOT cryptographic identity\./);
    assert.match(shown[0], /^Un momento: el programa del PC pide 2 segundos entre comprobaciones/, 'it said that it waits');
    assert.ok(!shown.some((message) => /espere dos segundos|Demasiad/.test(message)), `never refused: ${shown}`);
    assert.equal(await page.locator('#station-message').isVisible(), false);

    // Now the bridge knows the Station's network, and the rows say why each one is not offered.
    await settle(async () => assert.deepEqual((await rowReasons()).sort(), [
      ['Red · eth-venue', 'En uso para el público', 0],
      ['Red · peer-station', STATION_NETWORK, 0],
      ['Red · peer-venue', FIXED, 0],
      ['Wi-Fi · wlan-station', STATION_NETWORK, 0],
    ]));
    await assertAccessible(page, 'probed');
  });

  it('the operator confirms the Station, logs in, and every text follows the link', async () => {
    const page = operator();
    await page.locator('#confirmed').check();
    await page.locator('#username').fill(STATION_USER);
    await page.locator('#password').fill(STATION_PASSWORD);
    await button(page, 'Conectar').click();
    // "Credenciales aceptadas…" is gone once the link is up.
    await settle(async () => assert.deepEqual(await statusTexts(page), operatorTexts({ viewers: viewers(0) })));
    assert.equal(await text(page, '#station-hardware'), 'K310');
    assert.equal(await text(page, '#station-device'), 'K310-0042');
    assert.equal(await commandsEnabled(), 17);
    assert.match(await sessionUrl(), SESSION_URL);
    await assertAccessible(page, 'connected');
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
    await settle(async () => assert.equal(await text(operator(), '#viewers'), viewers(1)));
    await assertAccessible(page, 'connected');
  });

  it('on the venue address (plain HTTP) the spectator plays the muted inline stay-awake video', async () => {
    const page = spectator();
    const state = () => page.evaluate(() => {
      const video = document.querySelector('video');
      return {
        secure: isSecureContext, lockOffered: 'wakeLock' in navigator, hint: !document.getElementById('awake-hint').hidden,
        video: video && { paused: video.paused, muted: video.muted, inline: video.playsInline, time: video.currentTime,
          source: video.currentSrc.replace(location.origin, '') },
      };
    });
    await settle(async () => assert.equal((await state()).video?.paused, false));
    const first = await state();
    assert.deepEqual({ ...first, video: { ...first.video, time: 0 } }, {
      secure: false, lockOffered: false, hint: false,
      video: { paused: false, muted: true, inline: true, time: 0, source: '/static/stay-awake.webm' },
    });
    await settle(async () => assert.ok((await state()).video.time > first.video.time + 0.2, 'its time runs'));
    const types = await Promise.all(['stay-awake.webm', 'stay-awake.mp4'].map(async (name) => {
      const response = await fetch(new URL(`/static/${name}`, await sessionUrl()));
      const size = (await response.arrayBuffer()).byteLength;
      return [response.status, response.headers.get('content-type'), size > 1000 && size < 20000];
    }));
    assert.deepEqual(types, [[200, 'video/webm', true], [200, 'video/mp4', true]]);
  });

  it('a second command right after the first one\'s acknowledgement goes out, and the spectator sees both', async () => {
    assert.equal(await text(spectator(), '#faults'), '0');
    const outcome = operator().locator('#outcome-penalties');
    await button(operator(), 'Falta +1').click();
    await settle(async () => assert.equal(await outcome.textContent(), 'Falta +1: confirmada por la Station.'));
    // Clicked as soon as the button is back: the bridge takes it (no "Demasiado seguido").
    await operator().evaluate(() => document.getElementById('outcome-penalties').classList.add('seen'));
    await button(operator(), 'Falta +1').click();
    // The click shows the new command as pending at once; its outcome follows.
    await settle(async () => assert.doesNotMatch(await operator().locator('#outcome-penalties:not(.seen)').textContent(),
      /esperando/));
    assert.equal(await outcome.textContent(), 'Falta +1: confirmada por la Station.');
    await settle(async () => assert.equal(await text(spectator(), '#faults'), '2'));
    assert.equal(await text(operator(), '#faults'), '2');
  });

  it('a key pressed while a command waits for its answer sends nothing, and says so', async () => {
    await settle(async () => assert.equal(await commandsEnabled(), 17));
    // Both presses in one task, so that the first one's acknowledgement cannot come in between; the note is read
    // as it was written then, since it says so once the acknowledgement has come.
    const noted = await operator().evaluate(() => {
      for (const code of ['KeyF', 'KeyR']) document.body.dispatchEvent(new KeyboardEvent('keydown', { code, bubbles: true }));
      return document.getElementById('dropped-penalties').textContent;
    });
    assert.equal(noted,
      'Rehúse +1: NO enviada. «Falta +1» espera todavía la confirmación de la Station. Vuelva a pulsar cuando llegue.');
    await settle(async () => assert.equal(await text(operator(), '#dropped-penalties'),
      'Rehúse +1: NO enviada. Lo que lo impedía ya no se da: vuelva a pulsar si aún hace falta.'));
    await settle(async () => assert.equal(await text(spectator(), '#faults'), '3'));
    assert.equal(await text(spectator(), '#refusals'), '0', 'the refusal never went out');
    assert.equal(await text(operator(), '#outcome-penalties'), 'Falta +1: confirmada por la Station.');
    await assertAccessible(operator(), 'a press refused');
  });

  it('both pages show "Sin señal" while the Station is silent, and go live again when it speaks', async () => {
    station.child.kill('SIGUSR1');
    for (const page of [spectator(), operator()]) {
      await settle(async () => assert.equal(await text(page, '#link-text'), 'Sin señal'));
      assert.equal(await page.locator('#board.board-stale').count(), 1, 'the last figures are dimmed');
    }
    assert.deepEqual(await statusTexts(operator()), operatorTexts({
      'link-text': 'Sin señal', 'station-state': 'Conectada, pero sin datos: sin señal',
      'commands-ready': 'Órdenes desactivadas: Sin señal de la Station: las órdenes esperan a que vuelvan los datos.',
    }));
    assert.equal(await commandsEnabled(), 0);
    await operator().keyboard.press('KeyE');
    assert.equal(await text(operator(), '#dropped-penalties'),
      'Eliminado: NO enviada. Sin señal de la Station: las órdenes esperan a que vuelvan los datos. ' +
      'Vuelva a pulsar cuando los botones estén activos.');
    await assertAccessible(operator(), 'stale');
    await assertAccessible(spectator(), 'stale');

    station.child.kill('SIGUSR2');
    for (const page of [spectator(), operator()]) {
      await settle(async () => assert.equal(await text(page, '#link-text'), 'En directo'));
    }
    await settle(async () => assert.equal(await commandsEnabled(), 17));
    assert.equal(await spectator().locator('#eliminated').isVisible(), false, 'nothing went out while silent');
  });

  it('when the Station drops the link, the texts say so, and they come back with it', async () => {
    station.child.kill('SIGHUP');
    const lost = operatorTexts({
      'link-text': 'Desconectado', 'station-state': 'Conexión perdida: se reintenta cada 3 segundos',
      'commands-ready': NOT_CONNECTED,
    });
    // The bridge tries again after 3 seconds: each state is read in one go while it lasts.
    await settle(async () => assert.deepEqual(await statusTexts(operator()), lost));
    await settle(async () => assert.equal(await text(spectator(), '#link-text'), 'Desconectado'));
    await settle(async () => assert.deepEqual(await statusTexts(operator()), operatorTexts({})));
    await settle(async () => assert.equal(await text(spectator(), '#link-text'), 'En directo'));
  });

  it('a second operator window says the first one is in charge, and takes nothing from it', async () => {
    const second = await openContext();
    try {
      await second.page.goto(operatorUrl);
      const elsewhere = 'Se gestiona desde la otra ventana de operador, que está abierta.';
      await settle(async () => assert.deepEqual(await statusTexts(second.page), {
        'link-text': 'Conectando con el PC…',
        notice: 'Ya hay otra ventana de operador abierta: use esa, o ciérrela y esta se conectará sola.',
        'station-state': elsewhere, 'station-message': null,
        'commands-ready': 'Órdenes desactivadas: Hay otra ventana de operador abierta: envíe las órdenes desde ella.',
        'network-state': elsewhere, 'network-issue': null, 'session-none': elsewhere, viewers: null, 'final-title': null,
      }));
      await assertAccessible(second.page, 'second operator window');
      assertNoPageProblems(second.problems, { allowConsole: [/^WebSocket connection to .* failed/] });
    } finally {
      await second.context.close();
    }
    assert.deepEqual(await statusTexts(operator()), operatorTexts({}));
  });

  for (const screen of [
    { name: 'phone', viewport: { width: 390, height: 844 } },
    { name: 'TV', viewport: { width: 1920, height: 1080 } },
  ]) {
    it(`the spectator's time is as large as a ${screen.name} (${screen.viewport.width}x${screen.viewport.height}) allows, and never moves`, async () => {
      const viewer = await openContext(screen.viewport);
      try {
        await viewer.page.goto(await sessionUrl());
        await settle(async () => assert.equal(await text(viewer.page, '#link-text'), 'En directo'));
        const samples = [];
        for (let index = 0; index < 10; index += 1) {
          samples.push(await viewer.page.evaluate(() => {
            const time = document.getElementById('time');
            const range = document.createRange();
            range.selectNodeContents(time);
            const glyphs = range.getBoundingClientRect();
            const box = document.getElementById('time-box').getBoundingClientRect();
            return {
              text: time.textContent, lines: range.getClientRects().length, fontSize: getComputedStyle(time).fontSize,
              left: glyphs.left, right: glyphs.right, top: glyphs.top, height: glyphs.height,
              box: { width: box.width, height: box.height }, width: innerWidth, scroll: document.documentElement.scrollWidth,
            };
          }));
          await new Promise((resolve) => setTimeout(resolve, 120)); // the Station's time moves every 100 ms
        }
        assert.ok(new Set(samples.map((sample) => sample.text)).size >= 5, 'the time ran while sampled');
        for (const sample of samples) {
          assert.equal(sample.lines, 1, `${sample.text} on one line`);
          assert.ok(sample.scroll <= sample.width && sample.left >= 0 && sample.right <= sample.width, `${sample.text} fits`);
          // Most of the width, and the height left by the penalties where the width allows.
          assert.ok(sample.right - sample.left >= 0.85 * sample.width, `${sample.text} ${sample.right - sample.left}px wide`);
          assert.ok(sample.height >= (screen.name === 'phone' ? 140 : 0.7 * sample.box.height),
            `${sample.text} ${sample.height}px tall in a box of ${sample.box.height}px`);
        }
        // Same shape (digits count the same), same place and size: nothing shifts as the digits change.
        const shapes = new Set(samples.map((sample) => sample.text.replace(/\d/g, '0')));
        for (const shape of shapes) {
          const group = samples.filter((sample) => sample.text.replace(/\d/g, '0') === shape);
          const places = new Set(group.map((sample) => `${sample.fontSize} ${sample.left.toFixed(1)} ${sample.right.toFixed(1)} ${sample.top.toFixed(1)}`));
          assert.equal(places.size, 1, `${shape}: ${[...places]}`);
        }
        await assertAccessible(viewer.page, `connected on a ${screen.name}`);
        assertNoPageProblems(viewer.problems);
      } finally {
        await viewer.context.close();
      }
    });
  }

  it('a new link sends the spectator to its final message and the old link stops working', async () => {
    const old = await sessionUrl();
    await button(operator(), 'Nuevo enlace…').click();
    await button(operator(), 'Revocar y crear uno nuevo').click();
    await settle(async () => assert.equal(await text(spectator(), '#final-title'), 'La sesión ha terminado'));
    assert.equal(await spectator().locator('#board').isVisible(), false);
    assert.equal(await spectator().getByRole('main').count(), 1, 'the message stays inside the main landmark');
    await assertAccessible(spectator(), 'session ended');
    await settle(async () => assert.notEqual(await sessionUrl(), old));
    const renewed = await sessionUrl();
    assert.match(renewed, SESSION_URL);
    assert.equal(await qrText(operator()), renewed);
    await settle(async () => assert.equal(await text(operator(), '#viewers'), viewers(0)));

    const answers = await Promise.all([old, renewed].map(async (url) => {
      const response = await fetch(url);
      return [response.status, response.status === 403 ? await response.text() : 'page'];
    }));
    assert.deepEqual(answers, [[403, 'Session expired'], [200, 'page']]);
  });

  it('the operator disconnects the Station, and the network waits for it again', async () => {
    await button(operator(), 'Desconectar la Station').click();
    await settle(async () => assert.equal(await text(operator(), '#station-state'), 'Sin conectar'));
    const texts = await statusTexts(operator());
    assert.ok([null, 'Station desconectada.'].includes(texts['station-message']), texts['station-message']);
    assert.deepEqual(texts, operatorTexts({
      'link-text': 'Desconectado', 'station-state': 'Sin conectar', 'station-message': texts['station-message'],
      'commands-ready': NOT_CONNECTED, viewers: viewers(0),
    }));
    assert.equal(await operator().locator('#probe-form').isVisible(), true);
    await settle(async () => assert.deepEqual((await rowReasons()).sort(), [
      ['Red · eth-venue', 'En uso para el público', 0],
      ['Red · peer-station', AFTER_STEP_1, 0],
      ['Red · peer-venue', AFTER_STEP_1, 0],
      ['Wi-Fi · wlan-station', AFTER_STEP_1, 0],
    ]));
    await assertAccessible(operator(), 'disconnected');
  });

  it('neither page broke its security policy or logged an error', () => {
    // The wrong address's probe is answered with 400 on purpose; Chromium logs that answer.
    assertNoPageProblems(pages.operator.problems, { allowConsole: [FAILED_RESOURCE] });
    assertNoPageProblems(pages.spectator.problems);
  });
}
