// The operator's and the spectators' pages in Chromium, against a mock bridge: the real files and security
// headers, canned management answers, and a WebSocket answered by the test. Page timers run on Playwright's
// fake clock, so back-off and expiry are stepped, not waited for.
// Run: node --test tests/browser/
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  FAILED_RESOURCE, assertAccessible, assertNoPageProblems, button, eventually, launchChromium, qrText, statusTexts, text,
  watchPage,
} from './chromium.mjs';
import {
  NETWORK_ROWS, PROBE_NONCE, PROBE_WARNING, READY_STATE, STATION_INFO, hello, networkData, routeBridgeSocket,
  startMockBridge, status,
} from './mock-bridge.mjs';

const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

// One page on a fresh mock bridge. The test ends with check(), which fails on any CSP violation, console
// error or uncaught exception the page produced. prepare(page) runs before the page loads (init scripts).
async function openPage(t, role, { viewport = { width: 1280, height: 900 }, prepare } = {}) {
  const bridge = await startMockBridge();
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = await watchPage(page);
  if (prepare) await prepare(page);
  await page.clock.install();
  const sockets = await routeBridgeSocket(page);
  t.after(async () => {
    await context.close();
    await bridge.close();
  });
  await page.goto(role === 'operator' ? bridge.operatorUrl : bridge.spectatorUrl);
  const socket = await sockets.nth(0);
  return { bridge, page, sockets, socket, problems, check: (options) => assertNoPageProblems(problems, options) };
}

// An operator page that has been greeted and sees a Station ready for commands.
async function openOperator(t, options) {
  const fixture = await openPage(t, 'operator', options);
  fixture.socket.send(hello('operator', fixture.bridge.sessionUrl()));
  fixture.socket.send(status());
  await eventually(async () => assert.equal(await fixture.page.locator('.cmd:enabled').count(), 17));
  return fixture;
}

const visible = (page, selector) => page.locator(selector).isVisible();

const withTime = (time, extra = {}) => status({ state: { ...READY_STATE, time, ...extra } });

const GROUPS = ['preparation', 'penalties', 'games'];
const STATION_FIRST_TEXT = 'Primero compruebe la Station (paso 1): hasta entonces no se sabe cuál de estas redes es ' +
  'la suya, y esa nunca debe ir al público.';

describe('both pages', () => {
  it('take their role from hello and derive every URL from their own location', async (t) => {
    const viewer = await openPage(t, 'viewer');
    assert.equal(viewer.socket.url, viewer.bridge.spectatorUrl.replace('http://', 'ws://') + '/ws');
    await assertAccessible(viewer.page, 'start');
    viewer.socket.send(hello('viewer'));
    viewer.socket.send(status());
    await eventually(async () => assert.equal(await viewer.page.title(), 'Pistavolo · En directo'));
    assert.equal(await visible(viewer.page, '#board'), true);
    assert.equal(await visible(viewer.page, '#commands'), false);
    assert.equal(await visible(viewer.page, '#station'), false);
    assert.equal(await visible(viewer.page, '#fullscreen'), true);
    assert.deepEqual(viewer.bridge.requests, [], 'a spectator page makes no management request');
    viewer.check();

    const operator = await openPage(t, 'operator');
    assert.equal(operator.socket.url, operator.bridge.operatorUrl.replace('http://', 'ws://') + '/ws');
    operator.socket.send(hello('operator', operator.bridge.sessionUrl()));
    operator.socket.send(status());
    await eventually(async () => assert.equal(await operator.page.title(), 'Pistavolo · Operador'));
    for (const panel of ['#commands', '#station', '#session', '#network']) {
      assert.equal(await visible(operator.page, panel), true, panel);
    }
    assert.equal(await visible(operator.page, '#fullscreen'), false);
    // The network panel loads from the page's own path: the mock answers only under the admin token.
    await eventually(() => assert.equal(operator.bridge.requestsTo('network').length, 1));
    operator.check();
  });

  it('a page that breaks the security policy is caught by the watch (control for every other test)', async (t) => {
    const bridge = await startMockBridge({
      extraPages: { '/policy-check': '<!doctype html><p style="color:red">x</p><script>document.title = "y";</script>' },
    });
    const context = await browser.newContext();
    t.after(async () => { await context.close(); await bridge.close(); });
    const page = await context.newPage();
    const problems = await watchPage(page);
    await page.goto(bridge.origin + '/policy-check');
    await eventually(() => {
      const directives = problems.cspViolations.map((violation) => violation.directive).sort();
      assert.deepEqual(directives, ['script-src-elem', 'style-src-attr']);
    });
    assert.throws(() => assertNoPageProblems(problems));
  });
});

describe('spectator page', () => {
  it('shows the running time with hundredths, cut, and negative times as a countdown', async (t) => {
    const { page, socket, check } = await openPage(t, 'viewer');
    socket.send(hello('viewer'));
    const cases = [
      { time: 12345, shown: '12.34', label: 'Tiempo' },
      { time: 0, shown: '0.00', label: 'Tiempo' },
      { time: 9, shown: '0.00', label: 'Tiempo' },
      { time: 59999, shown: '59.99', label: 'Tiempo' },
      { time: 65340, shown: '65.34', label: 'Tiempo' },
      { time: 2147483647, shown: '2147483.64', label: 'Tiempo' },
      { time: -5000, shown: '−5.00', label: 'Cuenta atrás' },
      { time: -1, shown: '−0.01', label: 'Cuenta atrás' },
      { time: -14321, shown: '−14.33', label: 'Cuenta atrás' },
      { time: -65000, shown: '−1:05.00', label: 'Cuenta atrás' },
      { time: -2147483648, shown: '−35791:23.65', label: 'Cuenta atrás' },
    ];
    for (const { time, shown, label } of cases) {
      socket.send(withTime(time));
      await eventually(async () => assert.equal(await text(page, '#time'), shown, `time ${time}`));
      assert.equal(await text(page, '#time-label'), label, `label for ${time}`);
    }
    check();
  });

  it('shows faults, refusals, elimination, and the games fields only when enabled', async (t) => {
    const { page, socket, check } = await openPage(t, 'viewer');
    socket.send(hello('viewer'));
    socket.send(withTime(1000, { faults: 2, refusals: 1 }));
    await eventually(async () => assert.equal(await text(page, '#faults'), '2'));
    assert.equal(await text(page, '#refusals'), '1');
    assert.equal(await visible(page, '#eliminated'), false);
    assert.equal(await visible(page, '#p1'), false);
    assert.equal(await visible(page, '#p2'), false);

    socket.send(withTime(2000, { faults: 2, refusals: 3, elimination: 1, p1_enable: 1, p1_time: 30, p2_time: 45 }));
    await eventually(async () => assert.equal(await visible(page, '#eliminated'), true));
    assert.equal(await text(page, '#refusals'), '3');
    assert.equal(await visible(page, '#p1'), true);
    assert.equal(await text(page, '#p1-time'), '30');
    assert.equal(await visible(page, '#p2'), false);

    socket.send(withTime(3000, { elimination: 0, p1_enable: 0, p2_enable: 1, p2_time: 45 }));
    await eventually(async () => assert.equal(await visible(page, '#p2'), true));
    assert.equal(await text(page, '#p2-time'), '45');
    assert.equal(await visible(page, '#p1'), false);
    assert.equal(await visible(page, '#eliminated'), false);
    check();
  });

  it('tells live, stale, connecting and disconnected apart, keeping the last figures dimmed', async (t) => {
    const { page, socket, check } = await openPage(t, 'viewer');
    socket.send(hello('viewer'));
    const cases = [
      { message: withTime(12345), indicator: 'En directo', kind: 'link-live', dimmed: false, time: '12.34' },
      { message: status({ link: 'stale' }), indicator: 'Sin señal', kind: 'link-stale', dimmed: true, time: '12.34' },
      { message: withTime(13000), indicator: 'En directo', kind: 'link-live', dimmed: false, time: '13.00' },
      { message: status({ link: 'disconnected' }), indicator: 'Desconectado', kind: 'link-disconnected', dimmed: true, time: '13.00' },
      { message: status({ link: 'connecting' }), indicator: 'Conectando con la Station…', kind: 'link-connecting', dimmed: true, time: '13.00' },
      // The operator disconnected the Station: nothing left worth showing.
      { message: status({ link: 'disconnected', station: {} }), indicator: 'Desconectado', kind: 'link-disconnected', dimmed: true, time: '—' },
    ];
    for (const { message, indicator, kind, dimmed, time } of cases) {
      socket.send(message);
      await eventually(async () => assert.equal(await text(page, '#link-text'), indicator));
      assert.match(await page.locator('#link').getAttribute('class'), new RegExp(`\\b${kind}\\b`));
      assert.equal(await page.locator('#board.board-stale').count() === 1, dimmed, `${indicator} dimmed`);
      assert.equal(await text(page, '#time'), time, `${indicator} time`);
    }
    check();
  });

  for (const { code, reason, title } of [
    { code: 1008, reason: 'Session revoked', title: 'La sesión ha terminado' },
    { code: 4001, reason: 'Network changed', title: 'El operador ha cambiado de red' },
  ]) {
    it(`ends for good after ${code} "${reason}": a final message, and no reconnection`, async (t) => {
      const { page, socket, sockets, check } = await openPage(t, 'viewer');
      socket.send(hello('viewer'));
      socket.send(withTime(4200));
      await eventually(async () => assert.equal(await text(page, '#link-text'), 'En directo'));
      await socket.close(code, reason);
      await eventually(async () => assert.equal(await text(page, '#final-title'), title));
      assert.match(await text(page, '#final-text'), /nuevo código QR/);
      assert.equal(await visible(page, '#board'), false);
      assert.equal(await text(page, '#link-text'), 'Sesión terminada');
      await page.clock.runFor(60000);
      assert.equal(sockets.connections.length, 1);
      assert.equal(await page.getByRole('main').count(), 1, 'the message stays inside the main landmark');
      await assertAccessible(page, `session ended by ${code}`);
      check();
    });
  }

  it('reconnects with a short back-off after other closes, saying why', async (t) => {
    const { page, socket, sockets, check } = await openPage(t, 'viewer');
    socket.send(hello('viewer'));
    socket.send(withTime(4200));
    const closes = [
      { code: 1001, reason: 'PC bridge stopped', notice: 'El programa del PC se ha detenido. Reintentando…' },
      { code: 1013, reason: 'Slow client: reconnect', notice: 'La conexión iba demasiado lenta y el PC la cortó. Reconectando…' },
      { code: 1000, reason: '', notice: 'Se ha perdido la conexión con el PC. Reconectando…' },
    ];
    let current = socket;
    for (const [index, { code, reason, notice }] of closes.entries()) {
      await eventually(async () => assert.equal(await text(page, '#link-text'), 'En directo'));
      await current.close(code, reason);
      await eventually(async () => assert.equal(await text(page, '#notice'), notice));
      assert.equal(await text(page, '#link-text'), 'Sin conexión con el PC');
      assert.equal(await text(page, '#time'), '4.20', 'the last figures stay on the board');
      await page.clock.runFor(500);
      current = await sockets.nth(index + 1);
      current.send(hello('viewer'));
      current.send(withTime(4200));
      await eventually(async () => assert.equal(await visible(page, '#notice'), false));
    }
    check();
  });

  it('ends with "caducado" when its link no longer opens and the page answers 403', async (t) => {
    const { bridge, page, socket, sockets, check } = await openPage(t, 'viewer');
    socket.send(hello('viewer'));
    socket.send(withTime(100));
    bridge.revokeSession();
    sockets.passToServer = true; // the mock server has no WebSocket: the next opening fails
    await socket.close(1000, '');
    await page.clock.runFor(500);
    await eventually(async () => assert.equal(await text(page, '#final-title'), 'Este enlace ha caducado'));
    await page.clock.runFor(60000);
    assert.equal(sockets.connections.length, 2);
    check({ allowConsole: [FAILED_RESOURCE, /^WebSocket connection to .* failed/] });
  });
});

describe('operator page', () => {
  const COMMAND_CASES = [
    { label: 'Reiniciar', command: { reset: true } },
    { label: 'Cuenta atrás', command: { countdown: true } },
    { label: 'Reconocimiento', command: { coursewalk: true } },
    { label: 'Falta +1', command: { fault_delta: 1 } },
    { label: 'Falta −1', command: { fault_delta: -1 } },
    { label: 'Rehúse +1', command: { refusal_delta: 1 } },
    { label: 'Rehúse −1', command: { refusal_delta: -1 } },
    { label: 'Eliminado', command: { elimination: 1 } },
    { label: 'Quitar eliminado', command: { elimination: 0 } },
    { label: 'Fijar faltas', field: 'Faltas', value: '3', command: { faults: 3 } },
    { label: 'Fijar rehúses', field: 'Rehúses', value: '255', command: { refusals: 255 } },
    { label: 'Activar P1', command: { p1_enable: 1 } },
    { label: 'Desactivar P1', command: { p1_enable: 0 } },
    { label: 'Activar P2', command: { p2_enable: 1 } },
    { label: 'Desactivar P2', command: { p2_enable: 0 } },
    { label: 'Fijar tiempo P1', field: 'Tiempo P1', value: '0', command: { p1_time: 0 } },
    { label: 'Fijar tiempo P2', field: 'Tiempo P2', value: '45', command: { p2_time: 45 } },
  ];

  it('sends every command as an envelope with increasing ids, one at a time, and shows its ack', async (t) => {
    const { page, socket, check } = await openOperator(t);
    for (const [index, { label, field, value, command }] of COMMAND_CASES.entries()) {
      const id = index + 1;
      if (value !== undefined) await page.getByRole('spinbutton', { name: field, exact: true }).fill(value);
      await button(page, label).click();
      assert.deepEqual(await socket.waitForMessage(id), { id, command }, label);
      await eventually(async () => assert.equal(await page.locator('.cmd:enabled').count(), 0, 'disabled while pending'));
      const outcome = page.locator('fieldset', { has: button(page, label) }).locator('output');
      assert.match(await outcome.textContent(), /esperando confirmación/);
      if (id === 1) await assertAccessible(page, 'command pending');
      socket.send({ type: 'ack', id, station_ack: { command_ack: id } });
      await eventually(async () => assert.equal(await outcome.textContent(), `${label}: confirmada por la Station.`));
      await page.clock.runFor(250); // the bridge's spacing between two commands
      assert.equal(await page.locator('.cmd:enabled').count(), COMMAND_CASES.length);
    }
    assert.equal(socket.received.length, COMMAND_CASES.length);
    check();
  });

  it('refuses a value outside 0..255 without sending it', async (t) => {
    const { page, socket, check } = await openOperator(t);
    for (const value of ['256', '-1', '2.5', '']) {
      await page.getByRole('spinbutton', { name: 'Faltas', exact: true }).fill(value);
      await button(page, 'Fijar faltas').click();
      await eventually(async () => assert.equal(await text(page, '#dropped-penalties'),
        'Fijar faltas: NO enviada. Escriba un número entero de 0 a 255.'));
    }
    assert.equal(socket.received.length, 0);
    check();
  });

  it('sends the frequent commands from the keyboard, but not while typing in a field', async (t) => {
    const { page, socket, check } = await openOperator(t);
    const shortcuts = [
      { keys: 'KeyF', command: { fault_delta: 1 } },
      { keys: 'Shift+KeyF', command: { fault_delta: -1 } },
      { keys: 'KeyR', command: { refusal_delta: 1 } },
      { keys: 'Shift+KeyR', command: { refusal_delta: -1 } },
      { keys: 'KeyE', command: { elimination: 1 } },
      { keys: 'Shift+KeyE', command: { elimination: 0 } },
      { keys: 'KeyC', command: { countdown: true } },
      { keys: 'Shift+KeyX', command: { reset: true } },
    ];
    for (const [index, { keys, command }] of shortcuts.entries()) {
      await page.keyboard.press(keys);
      assert.deepEqual(await socket.waitForMessage(index + 1), { id: index + 1, command }, keys);
      socket.send({ type: 'ack', id: index + 1, station_ack: { command_ack: index + 1 } });
      await eventually(async () => assert.match(await text(page, '#commands-ready'), /Un instante/));
      await page.clock.runFor(250);
      await eventually(async () => assert.equal(await page.locator('.cmd:enabled').count(), 17));
    }
    await page.keyboard.press('KeyX'); // reset needs Shift
    const field = page.getByRole('spinbutton', { name: 'Faltas', exact: true });
    await field.focus();
    await page.keyboard.press('KeyF');
    await page.keyboard.press('KeyR');
    await page.keyboard.press('Digit7');
    assert.equal(await field.inputValue(), '7', 'the keys went to the field');
    assert.equal(socket.received.length, shortcuts.length);
    check();
  });

  it('shows rejected and unknown outcomes with the bridge text and a Spanish explanation', async (t) => {
    const { page, socket, check } = await openOperator(t);
    const outcome = page.locator('#outcome-penalties');
    const cases = [
      { reply: { type: 'rejected', error: 'Command rate limit' }, expected: ['rechazada', 'Demasiado seguido', '«Command rate limit»'] },
      { reply: { type: 'rejected', error: 'Station not ready' }, expected: ['rechazada', 'no está lista', '«Station not ready»'] },
      {
        reply: { type: 'unknown', error: 'No Station ACK; outcome unknown. Consult state, do not replay.' },
        expected: ['resultado desconocido', 'no la confirmó a tiempo', 'no la repita a ciegas',
          '«No Station ACK; outcome unknown. Consult state, do not replay.»'],
      },
      {
        reply: { type: 'unknown', error: 'Station disconnected; outcome unknown. Do not replay.' },
        expected: ['resultado desconocido', 'se desconectó', 'no la repita a ciegas', '«Station disconnected; outcome unknown. Do not replay.»'],
      },
    ];
    for (const [index, { reply, expected }] of cases.entries()) {
      await button(page, 'Falta +1').click();
      const { id } = await socket.waitForMessage(index + 1);
      assert.equal(id, index + 1);
      socket.send({ ...reply, id });
      await eventually(async () => {
        const shown = await outcome.textContent();
        for (const part of expected) assert.ok(shown.includes(part), `"${shown}" lacks "${part}"`);
      });
      await page.clock.runFor(250);
      await eventually(async () => assert.equal(await page.locator('.cmd:enabled').count(), 17, 'enabled again after the outcome'));
    }
    check();
  });

  it('gives a pending command an unknown outcome when the connection drops, and counts ids from 1 again', async (t) => {
    const { page, socket, sockets, check } = await openOperator(t);
    await button(page, 'Rehúse +1').click();
    await socket.waitForMessage(1);
    await socket.close(1001, 'PC bridge stopped');
    await eventually(async () => assert.match(await text(page, '#outcome-penalties'),
      /Rehúse \+1: resultado desconocido\. Se perdió la conexión con el PC/));
    assert.equal(await page.locator('.cmd:enabled').count(), 0, 'no commands without the PC');
    await page.clock.runFor(500);
    const second = await sockets.nth(1);
    second.send(hello('operator', null));
    second.send(status());
    await eventually(async () => assert.equal(await page.locator('.cmd:enabled').count(), 17));
    await button(page, 'Eliminado').click();
    assert.deepEqual(await second.waitForMessage(1), { id: 1, command: { elimination: 1 } });
    check();
  });

  it('disables the commands while the Station is not ready, and says why', async (t) => {
    const { page, socket, check } = await openOperator(t);
    const cases = [
      { message: status({ link: 'stale' }), reason: /Sin señal de la Station/ },
      { message: status({ link: 'connecting' }), reason: /Conectando con la Station/ },
      { message: status({ link: 'disconnected' }), reason: /no está conectada/ },
      { message: status({ state: { ...READY_STATE, command_protocol: 2 } }), reason: /no acepta órdenes/ },
      { message: status({ state: { ...READY_STATE, command_protocol: '1' } }), reason: /no acepta órdenes/ },
      { message: status({ state: { time: 0, control_role: 'operator' } }), reason: /no acepta órdenes/ },
      { message: status({ state: { ...READY_STATE, control_role: 'display' } }), reason: /no ha cedido el control/ },
    ];
    for (const { message, reason } of cases) {
      socket.send(message);
      await eventually(async () => assert.match(await text(page, '#commands-ready'), reason));
      assert.equal(await page.locator('.cmd:enabled').count(), 0, String(reason));
      await page.keyboard.press('KeyF');
    }
    socket.send(status());
    await eventually(async () => assert.equal(await text(page, '#commands-ready'), 'Lista: las órdenes van a la Station.'));
    assert.equal(await page.locator('.cmd:enabled').count(), 17);
    assert.equal(socket.received.length, 0);
    check();
  });

  it('shows the session link as a QR code that decodes to it, and rotates it', async (t) => {
    const { bridge, page, socket, check } = await openPage(t, 'operator');
    socket.send(hello('operator', null));
    socket.send(status({ clients: 4 }));
    await eventually(async () => assert.equal(await visible(page, '#session-none'), true));
    assert.equal(await visible(page, '#qr'), false);
    assert.equal(await text(page, '#viewers'), 'Espectadores conectados: 3 (máximo 9).');

    const first = bridge.sessionUrl();
    socket.send(hello('operator', first));
    await eventually(async () => assert.equal(await text(page, '#session-url'), first));
    assert.match(await page.locator('#qr').getAttribute('src'), /^data:image\/gif;base64,/);
    assert.equal(await qrText(page), first);

    await button(page, 'Nuevo enlace…').click();
    await button(page, 'Revocar y crear uno nuevo').click();
    await eventually(() => assert.equal(bridge.requestsTo('rotate').length, 1));
    await eventually(async () => assert.match(await text(page, '#session-message'), /Enlace renovado/));
    bridge.revokeSession();
    const second = bridge.sessionUrl('10.20.0.7');
    socket.send(hello('operator', second));
    await eventually(async () => assert.equal(await text(page, '#session-url'), second));
    assert.equal(await qrText(page), second);
    check();
  });

  it('connects the Station: probe, warning, physical confirmation, credentials never kept', async (t) => {
    const { bridge, page, socket, check } = await openPage(t, 'operator');
    socket.send(hello('operator', null));
    socket.send(status({ link: 'disconnected', station: {} }));
    await eventually(async () => assert.equal(await text(page, '#station-state'), 'Sin conectar'));
    assert.equal(await page.locator('#station-address').inputValue(), '192.168.4.1');
    await button(page, 'Comprobar').click();
    await eventually(async () => assert.equal(await visible(page, '#login-form'), true));
    assert.deepEqual(bridge.requestsTo('probe').map(({ body, contentType }) => ({ body, contentType })),
      [{ body: { url: 'http://192.168.4.1' }, contentType: 'application/json' }]);
    assert.equal(await text(page, '#probe-warning'), PROBE_WARNING);
    assert.match(await text(page, '#probe-warning-es'), /NO demuestra su identidad/);
    assert.equal(await text(page, '#probed-url'), 'http://192.168.4.1');

    await page.locator('#password').fill('clave');
    await page.locator('#password').press('Enter'); // without the confirmation nothing goes out, and the page says why
    await eventually(async () => assert.match(await text(page, '#station-message'), /^Marque antes la casilla/));
    assert.equal(bridge.requestsTo('connect').length, 0);
    await assertAccessible(page, 'probed, confirmation missing');
    await page.locator('#confirmed').check();
    await page.locator('#username').fill('operador');
    await page.locator('#password').fill('clave: secreta');
    await button(page, 'Conectar').click();
    await eventually(async () => assert.match(await text(page, '#station-message'), /Credenciales aceptadas/));
    assert.deepEqual(bridge.requestsTo('connect').map((request) => request.body),
      [{ probe: PROBE_NONCE, confirmed: true, username: 'operador', password: 'clave: secreta' }]);
    assert.equal(await page.locator('#password').inputValue(), '');
    assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]), [0, 0, '']);

    socket.send(status({ link: 'connecting' }));
    await eventually(async () => assert.equal(await text(page, '#station-state'), 'Conectando con la Station…'));
    assert.equal(await visible(page, '#station-message'), false, 'the login message gives way to the link state');
    assert.equal(await visible(page, '#probe-form'), false);
    assert.equal(await visible(page, '#login-form'), false);
    socket.send(status());
    await eventually(async () => assert.equal(await text(page, '#station-hardware'), STATION_INFO.hardware));
    assert.equal(await text(page, '#station-device'), STATION_INFO.device_id);
    await button(page, 'Desconectar la Station').click();
    await eventually(() => assert.equal(bridge.requestsTo('disconnect').length, 1));
    socket.send(status({ link: 'disconnected', station: {} }));
    await eventually(async () => assert.equal(await visible(page, '#probe-form'), true));
    check();
  });

  it('sends the typed Station address as an http URL, and forgets a probe after two minutes', async (t) => {
    const { bridge, page, socket, check } = await openPage(t, 'operator');
    socket.send(hello('operator', null));
    socket.send(status({ link: 'disconnected', station: {} }));
    for (const [typed, sent] of [['10.0.0.7:8080', 'http://10.0.0.7:8080'], [' http://172.16.0.9/ ', 'http://172.16.0.9/']]) {
      await page.locator('#station-address').fill(typed);
      await button(page, 'Comprobar').click();
      await eventually(async () => assert.equal(await visible(page, '#login-form'), true));
      assert.deepEqual(bridge.requestsTo('probe').at(-1).body, { url: sent });
      await button(page, 'Cancelar').click();
      await page.clock.runFor(2150);
    }
    await button(page, 'Comprobar').click();
    await eventually(async () => assert.equal(await visible(page, '#login-form'), true));
    await page.clock.runFor(120000);
    await eventually(async () => assert.match(await text(page, '#station-message'), /ha caducado/));
    assert.equal(await visible(page, '#login-form'), false);
    assert.equal(await visible(page, '#probe-form'), true);
    check();
  });

  it('explains each refusal of the bridge in plain Spanish', async (t) => {
    const { bridge, page, socket, check } = await openPage(t, 'operator');
    socket.send(hello('operator', null));
    socket.send(status({ link: 'disconnected', station: {} }));
    const cases = [
      { endpoint: 'probe', status: 400, body: 'Cannot detect Station. Verify IP and PC Wi-Fi.', shown: /No se detecta la Station/ },
      // Refused for its spacing (by a probe from another window), it waits once by itself and tries again.
      { endpoint: 'probe', status: 429, body: '429: Too Many Requests', shown: /espere dos segundos/, retried: true },
      { endpoint: 'probe', status: 409, body: 'Disconnect first', shown: /Desconecte primero/ },
      { endpoint: 'probe', status: 403, body: 'Management only on this PC', shown: /Solo se puede gestionar desde este PC/ },
      { endpoint: 'connect', status: 400, body: 'Invalid operator credentials', shown: /Usuario o contraseña no válidos/, keepsProbe: true },
      { endpoint: 'connect', status: 403, body: 'Probe and physically confirm Station first', shown: /Primero compruebe la Station/ },
      { endpoint: 'connect', status: 403, body: 'Station role or operator authentication rejected', shown: /rechazó el usuario o la contraseña/ },
      { endpoint: 'connect', status: 409, body: 'Already connected/connecting', shown: /Ya hay una Station conectada/ },
      { endpoint: 'connect', status: 500, body: '500: Internal Server Error', shown: /Error interno del programa del PC/ },
    ];
    for (const { endpoint, status: code, body, shown, keepsProbe = false, retried = false } of cases) {
      bridge.answer(`POST ${endpoint}`, { status: code, text: body });
      if (endpoint === 'connect') {
        bridge.answer('POST probe', { json: { probe: PROBE_NONCE, url: 'http://192.168.4.1', warning: PROBE_WARNING } });
      }
      await page.clock.runFor(2150); // past the spacing after the probe before
      const probes = bridge.requestsTo('probe').length;
      await button(page, 'Comprobar').click();
      if (retried) {
        await eventually(async () => assert.match(await text(page, '#station-message'), /Un momento/));
        assert.equal(bridge.requestsTo('probe').length, probes + 1);
        await page.clock.runFor(2150);
        await eventually(() => assert.equal(bridge.requestsTo('probe').length, probes + 2));
      }
      if (endpoint === 'connect') {
        // check() returns at once on a box still ticked from the case before: the probe's answer must come first.
        await eventually(async () => assert.equal(await visible(page, '#login-form'), true));
        await page.locator('#confirmed').check();
        await page.locator('#username').fill('operador');
        await page.locator('#password').fill('secreta');
        await button(page, 'Conectar').click();
      }
      await eventually(async () => assert.match(await text(page, '#station-message'), shown));
      assert.ok(!(await text(page, '#station-message')).includes(body), 'the English text is not the message');
      if (endpoint === 'connect') {
        assert.equal(await visible(page, '#login-form'), keepsProbe, `${body}: login form`);
        if (keepsProbe) await button(page, 'Cancelar').click();
      }
      bridge.answer('POST probe', { status: 400, text: 'Cannot detect Station. Verify IP and PC Wi-Fi.' });
    }
    check({ allowConsole: [FAILED_RESOURCE] });
  });

  it('lists the networks, chooses one, and offers the settings only in the desktop program', async (t) => {
    const { bridge, page, socket, check } = await openPage(t, 'operator');
    socket.send(hello('operator', bridge.sessionUrl()));
    socket.send(status());
    const rows = page.locator('#network-rows li');
    await eventually(async () => assert.equal(await rows.count(), 3));
    assert.match(await rows.nth(0).textContent(), /Cable · eth0.*192\.168\.1\.20.*En uso para el público/);
    assert.match(await rows.nth(2).textContent(), /Wi-Fi · wlan0.*192\.168\.4\.2.*Red de la Station: no apta/);
    assert.equal(await rows.nth(2).getByRole('button').count(), 0, 'the Station network cannot be chosen');
    assert.equal(await visible(page, '#network-change-hint'), true);
    assert.equal(await visible(page, '#network-issue'), false);

    const moved = networkData({ selected: NETWORK_ROWS[1].id, sessionUrl: bridge.sessionUrl('10.20.0.7') });
    bridge.answer('POST network', { json: moved });
    await rows.nth(1).getByRole('button', { name: 'Cambiar a esta red' }).click();
    await eventually(async () => assert.match(await rows.nth(1).textContent(), /En uso para el público/));
    assert.deepEqual(bridge.requestsTo('network').filter((request) => request.method === 'POST').map((request) => request.body),
      [{ interface: 'enx00e04c|10.20.0.7' }]);

    bridge.answer('POST network', { status: 409, text: 'Restart the desktop application to change networks' });
    await rows.nth(0).getByRole('button', { name: 'Cambiar a esta red' }).click();
    await eventually(async () => assert.match(await text(page, '#network-message'), /reinicie la aplicación de escritorio/));

    await button(page, 'Ajustes Wi-Fi del PC').click();
    await eventually(async () => assert.equal(await text(page, '#network-message'), 'Se han abierto los ajustes de red.'));
    bridge.answer('POST open-settings', { status: 503, text: 'Open the PC network settings manually' });
    await button(page, 'Ajustes de red por cable').click();
    await eventually(async () => assert.match(await text(page, '#network-message'), /ábralos a mano/));
    assert.deepEqual(bridge.requestsTo('open-settings').map((request) => request.body), [{ panel: 'wifi' }, { panel: 'ethernet' }]);

    const views = [
      { data: networkData({ desktop: false, openSettings: false }), issue: null, settings: false },
      { data: networkData({ desktop: true, openSettings: false }), issue: null, settings: false },
      { data: networkData({ selected: null }), issue: /Elija la red del recinto/, settings: true },
      { data: networkData({ rows: [NETWORK_ROWS[2]], desktop: false, openSettings: false }), issue: /No hay ninguna red apta/, settings: false },
    ];
    for (const { data, issue, settings } of views) {
      bridge.answer('GET network', { json: data });
      await button(page, 'Actualizar').click();
      await eventually(async () => assert.equal(await rows.count(), data.interfaces.length));
      await eventually(async () => assert.equal(await visible(page, '#settings-wifi'), settings));
      assert.equal(await visible(page, '#settings-ethernet'), settings);
      assert.equal(await visible(page, '#network-issue'), issue !== null);
      if (issue) assert.match(await text(page, '#network-issue'), issue);
    }
    check({ allowConsole: [FAILED_RESOURCE] });
  });
});

// Stops the page's clock a few seconds on, so that only runFor moves it. (axe-core needs it running.)
const pauseClock = async (page) => page.clock.pauseAt(await page.evaluate(() => Date.now() + 5000));

describe('operator page: feedback that stays true', () => {

  it('says beside the outcome line why a press sent nothing, until a command goes out', async (t) => {
    const { page, socket, check } = await openOperator(t);
    await pauseClock(page);
    await page.keyboard.press('KeyF');
    assert.deepEqual(await socket.waitForMessage(1), { id: 1, command: { fault_delta: 1 } });
    const waiting = '«Falta +1» espera todavía la confirmación de la Station. Vuelva a pulsar cuando llegue.';
    const ready = (pattern) => eventually(async () => assert.match(await text(page, '#commands-ready'), pattern));
    const cases = [
      { keys: 'KeyR', group: 'penalties', shown: `Rehúse +1: NO enviada. ${waiting}` },
      { keys: 'Shift+KeyX', group: 'preparation', shown: `Reiniciar: NO enviada. ${waiting}` },
      {
        // Acknowledged, but within the bridge's 0.2 s since it went out.
        setUp: async () => {
          socket.send({ type: 'ack', id: 1, station_ack: { command_ack: 1 } });
          await ready(/Un instante/);
        },
        keys: 'KeyE', group: 'penalties',
        shown: 'Eliminado: NO enviada. La orden anterior acaba de salir. Vuelva a pulsar en un instante.',
      },
      {
        setUp: async () => {
          await page.clock.runFor(250);
          socket.send(status({ link: 'stale' }));
          await ready(/Sin señal/);
        },
        keys: 'KeyC', group: 'preparation',
        shown: 'Cuenta atrás: NO enviada. Sin señal de la Station: las órdenes esperan a que vuelvan los datos. ' +
          'Vuelva a pulsar cuando los botones estén activos.',
      },
      {
        setUp: async () => {
          socket.send(status({ link: 'disconnected' }));
          await ready(/no está conectada/);
        },
        keys: 'Shift+KeyF', group: 'penalties',
        shown: 'Falta −1: NO enviada. La Station no está conectada. Vuelva a pulsar cuando los botones estén activos.',
      },
    ];
    for (const { setUp, keys, group, shown } of cases) {
      if (setUp) await setUp();
      await page.keyboard.press(keys);
      await eventually(async () => assert.equal(await text(page, `#dropped-${group}`), shown, keys));
      for (const other of GROUPS.filter((name) => name !== group)) {
        assert.equal(await visible(page, `#dropped-${other}`), false, `${keys}: one note at a time`);
      }
      assert.equal(await page.locator(`#dropped-${group}`).getAttribute('role'), 'alert');
    }
    assert.equal(socket.received.length, 1, 'none of those presses sent anything');
    await page.clock.resume();
    await assertAccessible(page, 'a press refused');

    socket.send(status());
    await eventually(async () => assert.equal(await page.locator('.cmd:enabled').count(), 17));
    await page.keyboard.press('KeyR');
    assert.deepEqual(await socket.waitForMessage(2), { id: 2, command: { refusal_delta: 1 } });
    for (const group of GROUPS) assert.equal(await visible(page, `#dropped-${group}`), false, 'sent: the note goes');
    check();
  });

  it('gives the buttons back only when the bridge takes the next command (0.2 s after the last one)', async (t) => {
    const { page, socket, check } = await openOperator(t);
    await pauseClock(page);
    await button(page, 'Falta +1').click();
    await socket.waitForMessage(1);
    socket.send({ type: 'ack', id: 1, station_ack: { command_ack: 1 } });
    await eventually(async () => assert.equal(await text(page, '#outcome-penalties'), 'Falta +1: confirmada por la Station.'));
    assert.equal(await page.locator('.cmd:enabled').count(), 0, 'acknowledged within the spacing: still held back');
    assert.equal(await text(page, '#commands-ready'), 'Un instante antes de la siguiente orden…');
    await page.clock.runFor(200);
    assert.equal(await page.locator('.cmd:enabled').count(), 0, 'the bridge would still refuse it');
    await page.clock.runFor(51);
    await eventually(async () => assert.equal(await page.locator('.cmd:enabled').count(), 17));
    assert.equal(await text(page, '#commands-ready'), 'Lista: las órdenes van a la Station.');
    check();
  });

  it('waits out the bridge\'s two seconds between probes by itself, saying so', async (t) => {
    const { bridge, page, socket, check } = await openPage(t, 'operator');
    socket.send(hello('operator', null));
    socket.send(status({ link: 'disconnected', station: {} }));
    await pauseClock(page);
    bridge.answer('POST probe', { status: 400, text: 'Cannot detect Station. Verify IP and PC Wi-Fi.' });
    await page.locator('#station-address').fill('10.0.0.77');
    await button(page, 'Comprobar').click();
    await eventually(async () => assert.match(await text(page, '#station-message'), /No se detecta la Station/));

    bridge.answer('POST probe', { json: { probe: PROBE_NONCE, url: 'http://10.0.0.7', warning: PROBE_WARNING } });
    await page.locator('#station-address').fill('10.0.0.7');
    await button(page, 'Comprobar').click();
    await eventually(async () => assert.match(await text(page, '#station-message'),
      /^Un momento: el programa del PC pide 2 segundos entre comprobaciones/));
    assert.equal(await page.locator('#probe').isDisabled(), true);
    await page.clock.runFor(2000);
    assert.equal(bridge.requestsTo('probe').length, 1, 'not sent before the bridge would take it');
    await page.clock.runFor(150);
    await eventually(async () => assert.equal(await visible(page, '#login-form'), true));
    assert.deepEqual(bridge.requestsTo('probe').map((request) => request.body.url), ['http://10.0.0.77', 'http://10.0.0.7']);
    assert.equal(await visible(page, '#station-message'), false);
    await page.clock.resume();
    await assertAccessible(page, 'probed');
    check({ allowConsole: [FAILED_RESOURCE] });
  });

  it('keeps every status text true as the link comes and goes', async (t) => {
    const { bridge, page, socket, sockets, check } = await openPage(t, 'operator');
    bridge.answer('GET network', { json: networkData({ selected: null }) }); // as in the desktop program at its start
    const NOT_YET = 'Todavía no hay enlace: aparecerá aquí cuando elija la red del público (paso 2).';
    const base = {
      notice: null, 'station-message': null, 'network-state': null, 'final-title': null,
      'network-issue': STATION_FIRST_TEXT, 'session-none': NOT_YET, viewers: 'Espectadores conectados: 0 (máximo 9).',
    };
    const NOT_CONNECTED = 'Órdenes desactivadas: La Station no está conectada.';
    const CHOOSE = 'Elija la red del recinto por la que verá la prueba el público.';
    const idle = status({ link: 'disconnected', station: {}, clients: 1 });
    // A step after which the page knows the bridge's state: what it sends, and the texts that differ.
    const known = (name, send, link, stationState, ready, issue = CHOOSE) => ({
      name, send, expected: { ...base, 'link-text': link, 'station-state': stationState, 'commands-ready': ready, 'network-issue': issue },
    });
    const steps = [
      {
        name: 'socket open, nothing heard yet',
        expected: {
          ...base, 'link-text': 'Conectando con el PC…', 'station-state': 'Esperando el estado del programa del PC…',
          'commands-ready': 'Órdenes desactivadas: Esperando el estado de la Station…',
          'network-state': 'Esperando el estado del programa del PC…', 'network-issue': null,
          'session-none': 'Esperando el estado del programa del PC…', viewers: null,
        },
      },
      known('idle', [hello('operator', null), idle], 'Desconectado', 'Sin conectar', NOT_CONNECTED, STATION_FIRST_TEXT),
      known('connecting after the login', [status({ link: 'connecting', clients: 1 })], 'Conectando con la Station…',
        'Conectando con la Station…', 'Órdenes desactivadas: Conectando con la Station…'),
      known('connected', [status({ clients: 1 })], 'En directo', 'Conectada y en directo',
        'Lista: las órdenes van a la Station.'),
      known('link lost', [status({ link: 'disconnected', clients: 1 })], 'Desconectado',
        'Conexión perdida: se reintenta cada 3 segundos', NOT_CONNECTED),
      known('disconnected by the operator', [idle], 'Desconectado', 'Sin conectar', NOT_CONNECTED, STATION_FIRST_TEXT),
      {
        name: 'the PC program gone',
        close: true,
        expected: {
          ...base, 'link-text': 'Sin conexión con el PC', notice: 'El programa del PC se ha detenido. Reintentando…',
          'station-state': 'Sin conexión con el programa del PC: estado desconocido.',
          'commands-ready': 'Órdenes desactivadas: Sin conexión con el programa del PC.',
          'network-state': 'Sin conexión con el programa del PC: estado desconocido.', 'network-issue': null,
          'session-none': 'Sin conexión con el programa del PC: estado desconocido.', viewers: null,
        },
      },
    ];
    for (const { name, send = [], close = false, expected } of steps) {
      for (const message of send) socket.send(message);
      if (close) await socket.close(1001, 'PC bridge stopped');
      await eventually(async () => assert.deepEqual(await statusTexts(page), expected, name));
    }
    await assertAccessible(page, 'no connection with the PC');
    await page.clock.runFor(500);
    const again = await sockets.nth(1);
    again.send(hello('operator', null));
    again.send(status({ link: 'disconnected', station: {}, clients: 1 }));
    await eventually(async () => assert.deepEqual(await statusTexts(page), steps[1].expected, 'back'));
    check();
  });

  it('in a second operator window, says the first one is in charge instead of guessing', async (t) => {
    const bridge = await startMockBridge();
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    t.after(async () => { await context.close(); await bridge.close(); });
    const page = await context.newPage();
    const problems = await watchPage(page);
    const sockets = await routeBridgeSocket(page);
    sockets.passToServer = true; // the opening fails, as the bridge's 409 makes it fail
    await page.goto(bridge.operatorUrl);
    const elsewhere = 'Se gestiona desde la otra ventana de operador, que está abierta.';
    await eventually(async () => assert.deepEqual(await statusTexts(page), {
      'link-text': 'Conectando con el PC…',
      notice: 'Ya hay otra ventana de operador abierta: use esa, o ciérrela y esta se conectará sola.',
      'station-state': elsewhere,
      'station-message': null,
      'commands-ready': 'Órdenes desactivadas: Hay otra ventana de operador abierta: envíe las órdenes desde ella.',
      'network-state': elsewhere,
      'network-issue': null,
      'session-none': elsewhere,
      viewers: null,
      'final-title': null,
    }));
    await assertAccessible(page, 'second operator window');
    assertNoPageProblems(problems, { allowConsole: [/^WebSocket connection to .* failed/] });
  });

  it('a spectator refused for want of a place is told so, and the page keeps trying', async (t) => {
    const bridge = await startMockBridge();
    const context = await browser.newContext();
    t.after(async () => { await context.close(); await bridge.close(); });
    const page = await context.newPage();
    const problems = await watchPage(page);
    await page.clock.install();
    const sockets = await routeBridgeSocket(page);
    sockets.passToServer = true; // the opening fails, as the bridge's 503 makes it fail
    await page.goto(bridge.spectatorUrl);
    await eventually(async () => assert.equal(await text(page, '#notice'),
      'El PC ya tiene todos los espectadores que admite. Se reintenta solo cada pocos segundos…'));
    await page.clock.runFor(1000);
    await eventually(() => assert.ok(sockets.connections.length >= 2, 'tried again'));
    assertNoPageProblems(problems, { allowConsole: [/^WebSocket connection to .* failed/] });
  });

  it('offers a spectators\' network only once the Station is located, and says why a row is not offered', async (t) => {
    const { bridge, page, socket, check } = await openPage(t, 'operator');
    const rows = [
      { id: 'eth0|192.168.1.20', name: 'eth0', address: '192.168.1.20', kind: 'ethernet', station_network: false, eligible: true },
      { id: 'wlan0|10.88.0.1', name: 'wlan0', address: '10.88.0.1', kind: 'wifi', station_network: false, eligible: true },
      { id: 'wlan1|192.168.4.2', name: 'wlan1', address: '192.168.4.2', kind: 'wifi', station_network: true, eligible: false },
    ];
    // Before a probe the bridge takes the Station for 192.168.4.1, so its real network (wlan0) looks eligible.
    bridge.answer('GET network', { json: networkData({ rows, selected: null }) });
    socket.send(hello('operator', null));
    socket.send(status({ link: 'disconnected', station: {} }));
    const items = page.locator('#network-rows li');
    await eventually(async () => assert.equal(await items.count(), 3));
    assert.equal(await page.locator('#network-rows button').count(), 0, 'nothing offered before step 1');
    assert.equal(await text(page, '#network-issue'), STATION_FIRST_TEXT);
    const why = async (index) => text(page, `#network-rows li:nth-child(${index + 1}) .net-why`);
    assert.equal(await why(0), 'Se podrá elegir después de comprobar la Station (paso 1).');
    assert.equal(await why(1), 'Se podrá elegir después de comprobar la Station (paso 1).');
    assert.equal(await why(2), 'Es la red de la Station: el público nunca la usa.');
    await assertAccessible(page, 'start');

    // The probe tells the bridge where the Station is; the page reads the rows again.
    const located = rows.map((row) => (row.name === 'wlan0' ? { ...row, station_network: true, eligible: false } : row));
    bridge.answer('GET network', { json: networkData({ rows: located, selected: null }) });
    bridge.answer('POST probe', { json: { probe: PROBE_NONCE, url: 'http://10.88.0.2', warning: PROBE_WARNING } });
    await page.locator('#station-address').fill('10.88.0.2');
    await button(page, 'Comprobar').click();
    await eventually(async () => assert.equal(await page.locator('#network-rows button').count(), 1));
    assert.equal(await items.nth(0).getByRole('button', { name: 'Usar esta red' }).count(), 1);
    assert.equal(await why(1), 'Es la red de la Station: el público nunca la usa.');
    assert.equal(await text(page, '#network-issue'), 'Elija la red del recinto por la que verá la prueba el público.');

    // The standalone program shares on its --lan-ip network only.
    const other = { id: 'eth1|10.20.0.7', name: 'eth1', address: '10.20.0.7', kind: 'ethernet', station_network: false, eligible: true };
    bridge.answer('GET network', { json: networkData({ rows: [...located, other], selected: rows[0].id, desktop: false, openSettings: false }) });
    await button(page, 'Actualizar').click();
    await eventually(async () => assert.equal(await items.count(), 4));
    assert.equal(await page.locator('#network-rows button').count(), 0);
    assert.match(await why(3), /se fijó al arrancar el programa/);
    check();
  });
});

describe('layout', () => {
  const sizes = [{ name: 'phone', width: 390, height: 844 }, { name: 'full HD', width: 1920, height: 1080 }];
  for (const size of sizes) {
    it(`fits a ${size.name} screen (${size.width}x${size.height}) without sideways scrolling`, async (t) => {
      const viewport = { width: size.width, height: size.height };
      const spectator = await openPage(t, 'viewer', { viewport });
      spectator.socket.send(hello('viewer'));
      // The usual times fill most of the width; the extreme ones at least fit.
      const times = [
        { time: 12345, shown: '12.34', wide: true }, { time: 123456, shown: '123.45', wide: true },
        { time: -65000, shown: '−1:05.00', wide: true }, { time: 2147483647, shown: '2147483.64', wide: false },
        { time: -2147483648, shown: '−35791:23.65', wide: false },
      ];
      for (const { time, shown, wide } of times) {
        spectator.socket.send(withTime(time, { faults: 12, refusals: 3, elimination: 1, p1_enable: 1, p2_enable: 1, p1_time: 255, p2_time: 255 }));
        await eventually(async () => assert.equal(await text(spectator.page, '#time'), shown));
        const layout = await spectator.page.evaluate(() => {
          const range = document.createRange();
          range.selectNodeContents(document.getElementById('time'));
          const time = range.getBoundingClientRect();
          return { scroll: document.documentElement.scrollWidth, width: innerWidth, height: innerHeight,
            time: { left: time.left, right: time.right, width: time.width } };
        });
        assert.ok(layout.scroll <= layout.width, `page ${layout.scroll}px wide for time ${shown}`);
        assert.ok(layout.time.left >= 0 && layout.time.right <= layout.width, `time ${shown} fits`);
        if (wide) assert.ok(layout.time.width >= layout.width * 0.5, `time ${shown} is large (${layout.time.width}px)`);
      }
      // Times of the same shape take exactly the same place, whatever their digits: nothing shifts as they run.
      const places = [];
      for (const [time, shown] of [[11110, '11.11'], [88880, '88.88'], [10070, '10.07'], [47530, '47.53']]) {
        spectator.socket.send(withTime(time));
        await eventually(async () => assert.equal(await text(spectator.page, '#time'), shown));
        places.push(await spectator.page.evaluate(() => {
          const range = document.createRange();
          range.selectNodeContents(document.getElementById('time'));
          const { left, right, top, bottom } = range.getBoundingClientRect();
          return [left, right, top, bottom].map((value) => value.toFixed(1)).join(' ');
        }));
      }
      assert.equal(new Set(places).size, 1, `places: ${places}`);
      spectator.check();

      const operator = await openOperator(t, { viewport });
      const width = await operator.page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
      assert.ok(width[0] <= width[1], `operator page ${width[0]}px wide`);
      operator.check();
    });
  }
});

describe('brand image', () => {
  it('is the same file for the pages and for the desktop entry', () => {
    assert.deepEqual(readFileSync(path.join(repository, 'brand/pistavolo-brand.svg')),
      readFileSync(path.join(repository, 'static/pistavolo-brand.svg')));
  });
});

// ---------------------------------------------------------------------------------------------------------
// Keeping screens on, and coming back after the screen went off anyway

// Records, from the page's side, every screen wake lock it takes; none is recorded where the lock is not
// offered. refuse: the browser refuses every request, as one may (a setting, battery saver).
const watchWakeLocks = ({ refuse = false } = {}) => (page) => page.addInitScript((refused) => {
  window.__pistavoloLocks = [];
  const wakeLock = navigator.wakeLock;
  if (!wakeLock) return;
  const request = wakeLock.request.bind(wakeLock);
  wakeLock.request = async (type) => {
    if (refused) throw new DOMException('Wake lock refused by the test', 'NotAllowedError');
    const sentinel = await request(type);
    window.__pistavoloLocks.push(sentinel);
    return sentinel;
  };
}, refuse);
const locks = (page) => page.evaluate(() => ({
  taken: window.__pistavoloLocks.length, held: window.__pistavoloLocks.filter((lock) => !lock.released).length,
}));
// The browser lets go of the lock when the page is hidden; the test does the same where it hides the page.
const releaseLocks = (page) => page.evaluate(() => Promise.all(window.__pistavoloLocks.map((lock) => lock.release())));

// A spectator's phone on plain HTTP: no wake lock offered. gesture: the browser plays media only inside a
// tap, as phones may (iOS in Low Power Mode, say); Chromium here plays muted video without one.
const plainHttpPhone = ({ gesture }) => (page) => page.addInitScript((needsGesture) => {
  delete Navigator.prototype.wakeLock;
  if (!needsGesture) return;
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function playAfterGesture() {
    if (!navigator.userActivation.isActive) {
      return Promise.reject(new DOMException('play() needs a user gesture', 'NotAllowedError'));
    }
    return play.call(this);
  };
}, gesture);

// Headless Chromium never hides a page: the test sets what the page reads and sends the event it listens to.
const setVisibility = (page, state) => page.evaluate((value) => {
  Object.defineProperty(document, 'visibilityState', { value, configurable: true });
  Object.defineProperty(document, 'hidden', { value: value === 'hidden', configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
}, state);

const videoState = (page) => page.evaluate(() => {
  const video = document.querySelector('video');
  return video && {
    paused: video.paused, muted: video.muted, inline: video.playsInline, loop: video.loop, time: video.currentTime,
    source: video.currentSrc.replace(location.origin, ''),
  };
});

const TAP_HINT = 'Toca la pantalla para que no se apague';

// A spectator showing a live state at 4.20, its page's clock stopped (see pauseClock).
async function liveSpectator(t) {
  const fixture = await openPage(t, 'viewer');
  fixture.socket.send(hello('viewer'));
  fixture.socket.send(withTime(4200));
  await eventually(async () => assert.equal(await text(fixture.page, '#link-text'), 'En directo'));
  await pauseClock(fixture.page);
  return fixture;
}

describe('operator page: the screen stays on while a Station is logged in', () => {
  it('holds a screen wake lock from the login to the disconnect, takes it again when seen again, and lets go without the PC', async (t) => {
    const { page, socket, sockets, check } = await openPage(t, 'operator', { prepare: watchWakeLocks() });
    socket.send(hello('operator', null));
    const idle = status({ link: 'disconnected', station: {} });
    const steps = [
      { name: 'no Station', message: idle, held: 0 },
      { name: 'logging in', message: status({ link: 'connecting' }), held: 1 },
      { name: 'connected', message: status(), held: 1 },
      { name: 'Station silent', message: status({ link: 'stale' }), held: 1 },
      // Lost, and tried again every 3 seconds while logged in: the operator watches it come back.
      { name: 'link lost', message: status({ link: 'disconnected' }), held: 1 },
      { name: 'connected again', message: status(), held: 1 },
      { name: 'disconnected by the operator', message: idle, held: 0 },
      { name: 'logged in again', message: status(), held: 1 },
    ];
    for (const { name, message, held } of steps) {
      socket.send(message);
      await eventually(async () => assert.equal((await locks(page)).held, held, name));
    }
    assert.equal((await locks(page)).taken, 2, 'one lock per login, kept while logged in');

    // Hidden, the browser lets go; seen again, the page takes a new one.
    await setVisibility(page, 'hidden');
    await releaseLocks(page);
    assert.deepEqual(await locks(page), { taken: 2, held: 0 });
    await setVisibility(page, 'visible');
    await eventually(async () => assert.deepEqual(await locks(page), { taken: 3, held: 1 }));

    await socket.close(1001, 'PC bridge stopped');
    await eventually(async () => assert.equal((await locks(page)).held, 0, 'no lock without the PC'));
    await page.clock.runFor(500);
    const again = await sockets.nth(1);
    again.send(hello('operator', null));
    again.send(status());
    await eventually(async () => assert.deepEqual(await locks(page), { taken: 4, held: 1 }));
    assert.equal(await visible(page, '#awake-hint'), false, 'the operator is never asked to tap');
    check();
  });

  it('works on, and says nothing about it, where the browser refuses the lock', async (t) => {
    const { page, socket, check } = await openPage(t, 'operator', { prepare: watchWakeLocks({ refuse: true }) });
    socket.send(hello('operator', null));
    socket.send(status());
    await eventually(async () => assert.equal(await text(page, '#commands-ready'), 'Lista: las órdenes van a la Station.'));
    assert.equal(await page.locator('.cmd:enabled').count(), 17);
    assert.equal(await visible(page, '#awake-hint'), false);
    assert.equal(await page.locator('video').count(), 0, 'the operator page plays no video');
    assert.doesNotMatch(await page.locator('body').innerText(), /pantalla|apag/i);
    await assertAccessible(page, 'wake lock refused');
    check();
  });
});

describe('spectator page: the screen stays on while following the trial', () => {
  it('holds a screen wake lock where offered, plays no video, and lets go when the session ends', async (t) => {
    const { bridge, page, socket, check } = await openPage(t, 'viewer', { prepare: watchWakeLocks() });
    socket.send(hello('viewer'));
    socket.send(withTime(1200));
    await eventually(async () => assert.deepEqual(await locks(page), { taken: 1, held: 1 }));
    assert.equal(await page.locator('video').count(), 0);
    assert.equal(await visible(page, '#awake-hint'), false);
    assert.ok(!bridge.assetRequests.some((name) => name.startsWith('stay-awake')), 'no video loaded');
    await socket.close(1008, 'Session revoked');
    await eventually(async () => assert.equal(await text(page, '#final-title'), 'La sesión ha terminado'));
    await eventually(async () => assert.equal((await locks(page)).held, 0, 'the phone may sleep once it is over'));
    check();
  });

  for (const screen of [
    { name: 'phone', viewport: { width: 390, height: 844 } },
    { name: 'TV', viewport: { width: 1920, height: 1080 } },
  ]) {
    it(`on plain HTTP, a ${screen.name} plays the muted inline video, after a tap where the browser needs one`, async (t) => {
      const { bridge, page, socket, check } = await openPage(t, 'viewer',
        { viewport: screen.viewport, prepare: plainHttpPhone({ gesture: true }) });
      await page.clock.resume(); // the video runs on real time; the page's timers too, here
      socket.send(hello('viewer'));
      socket.send(withTime(1200));
      await eventually(async () => assert.equal(await text(page, '#awake-hint p'), TAP_HINT));
      assert.equal((await videoState(page)).paused, true);
      await assertAccessible(page, `tap invitation on a ${screen.name}`);

      await page.locator('#time').click();
      await eventually(async () => assert.equal(await visible(page, '#awake-hint'), false, 'gone once it works'));
      const first = await videoState(page);
      assert.deepEqual({ ...first, time: 0 },
        { paused: false, muted: true, inline: true, loop: false, time: 0, source: '/static/stay-awake.webm' });
      await eventually(async () => assert.ok((await videoState(page)).time > first.time + 0.2, 'its time runs'),
        { timeout: 10000 });
      assert.deepEqual([...new Set(bridge.assetRequests.filter((name) => name.startsWith('stay-awake')))],
        ['stay-awake.webm']);
      await assertAccessible(page, `video playing on a ${screen.name}`);
      check();
    });
  }

  it('the invitation can be closed, and where no tap is needed it never shows', async (t) => {
    const cases = [
      { name: 'closed', gesture: true, close: true },
      { name: 'no gesture needed', gesture: false, close: false },
    ];
    for (const { name, gesture, close } of cases) {
      const { page, socket, check } = await openPage(t, 'viewer',
        { viewport: { width: 390, height: 844 }, prepare: plainHttpPhone({ gesture }) });
      await page.clock.resume();
      socket.send(hello('viewer'));
      socket.send(withTime(1200));
      if (close) {
        await eventually(async () => assert.equal(await visible(page, '#awake-hint'), true, name));
        await page.getByRole('button', { name: 'Cerrar el aviso' }).click();
        await eventually(async () => assert.equal(await visible(page, '#awake-hint'), false, name));
      }
      await eventually(async () => assert.equal((await videoState(page))?.paused, false, `${name}: playing`));
      assert.equal(await visible(page, '#awake-hint'), false, name);
      check();
    }
  });

  it('after a connection lost while hidden, reconnects at once when seen again, dimmed until the state comes', async (t) => {
    const { page, socket, sockets, check } = await liveSpectator(t);
    await setVisibility(page, 'hidden');
    await socket.close(1000, '');
    await eventually(async () => assert.equal(await text(page, '#link-text'), 'Sin conexión con el PC'));
    assert.equal(await page.locator('#board.board-stale').count(), 1, 'the last figures, dimmed');
    assert.equal(await text(page, '#time'), '4.20');
    // The page's clock stands still, so its back-off never ends: only being seen again brings the connection.
    await setVisibility(page, 'visible');
    const second = await sockets.nth(1);
    assert.equal(await page.locator('#board.board-stale').count(), 1, 'still dimmed before the new state');
    second.send(hello('viewer'));
    second.send(withTime(5300));
    await eventually(async () => assert.equal(await text(page, '#link-text'), 'En directo'));
    assert.equal(await page.locator('#board.board-stale').count(), 0);
    assert.equal(sockets.connections.length, 2);
    check();
  });

  it('seen again after a long silence on a linked Station, drops the dead connection and opens a new one', async (t) => {
    const { page, socket, sockets, check } = await liveSpectator(t);
    socket.send(withTime(4300));
    await eventually(async () => assert.equal(await text(page, '#time'), '4.30'));
    // A short look away changes nothing.
    await setVisibility(page, 'hidden');
    await page.clock.runFor(1000);
    await setVisibility(page, 'visible');
    socket.send(withTime(4400));
    await eventually(async () => assert.equal(await text(page, '#time'), '4.40'));
    assert.equal(sockets.connections.length, 1);

    // Locked for a minute: the bridge sends at least every 2.5 s while the Station is linked, so this
    // connection died without a word.
    await setVisibility(page, 'hidden');
    await page.clock.runFor(60000);
    assert.equal(sockets.connections.length, 1, 'nothing happens while hidden');
    await setVisibility(page, 'visible');
    const second = await sockets.nth(1);
    await eventually(async () => assert.equal(await text(page, '#link-text'), 'Conectando con el PC…'));
    assert.equal(await page.locator('#board.board-stale').count(), 1, 'the old figures, dimmed');
    second.send(hello('viewer'));
    second.send(withTime(9000));
    await eventually(async () => assert.equal(await text(page, '#time'), '9.00'));
    assert.equal(await text(page, '#link-text'), 'En directo');
    check();
  });
});

describe('texts that stay true when their cause ends', () => {
  it('a "NO enviada" line of a second operator window says so once that window is the operator\'s', async (t) => {
    const bridge = await startMockBridge();
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    t.after(async () => { await context.close(); await bridge.close(); });
    const page = await context.newPage();
    const problems = await watchPage(page);
    await page.clock.install();
    const sockets = await routeBridgeSocket(page);
    sockets.passToServer = true; // refused, as the bridge's 409 refuses a second operator window
    await page.goto(bridge.operatorUrl);
    await eventually(async () => assert.match(await text(page, '#notice'), /^Ya hay otra ventana de operador abierta/));
    await page.keyboard.press('KeyF');
    await eventually(async () => assert.equal(await text(page, '#dropped-penalties'),
      'Falta +1: NO enviada. Hay otra ventana de operador abierta: envíe las órdenes desde ella.'));

    // The first window closes: the next attempt gets the operator's place.
    sockets.passToServer = false;
    const tried = sockets.connections.length;
    await page.clock.runFor(5000);
    await eventually(() => assert.ok(sockets.connections.length > tried));
    const socket = sockets.connections.at(-1);
    socket.send(hello('operator', null));
    socket.send(status());
    await eventually(async () => assert.equal(await text(page, '#commands-ready'), 'Lista: las órdenes van a la Station.'));
    assert.equal(await text(page, '#dropped-penalties'),
      'Falta +1: NO enviada. Lo que lo impedía ya no se da: vuelva a pulsar si aún hace falta.');
    await page.keyboard.press('KeyF');
    assert.deepEqual(await socket.waitForMessage(1), { id: 1, command: { fault_delta: 1 } });
    await eventually(async () => assert.equal(await visible(page, '#dropped-penalties'), false));
    assertNoPageProblems(problems, { allowConsole: [/^WebSocket connection to .* failed/] });
  });

  it('a press refused while a command waits says so once the Station has answered', async (t) => {
    const { page, socket, check } = await openOperator(t);
    await page.keyboard.press('KeyF');
    await socket.waitForMessage(1);
    await page.keyboard.press('KeyR');
    await eventually(async () => assert.match(await text(page, '#dropped-penalties'), /^Rehúse \+1: NO enviada\. «Falta \+1» espera todavía/));
    socket.send({ type: 'ack', id: 1, station_ack: { command_ack: 1 } });
    await eventually(async () => assert.equal(await text(page, '#dropped-penalties'),
      'Rehúse +1: NO enviada. Lo que lo impedía ya no se da: vuelva a pulsar si aún hace falta.'));
    check();
  });

  it('after the PC stops, the link panel drops its last message', async (t) => {
    const operator = await openPage(t, 'operator');
    operator.socket.send(hello('operator', operator.bridge.sessionUrl()));
    operator.socket.send(status());
    await button(operator.page, 'Nuevo enlace…').click();
    await button(operator.page, 'Revocar y crear uno nuevo').click();
    await eventually(async () => assert.match(await text(operator.page, '#session-message'), /^Enlace renovado/));
    await operator.socket.close(1001, 'PC bridge stopped');
    await eventually(async () => assert.equal(await text(operator.page, '#notice'), 'El programa del PC se ha detenido. Reintentando…'));
    assert.equal(await visible(operator.page, '#session-message'), false);
    operator.check();
  });

  it('a spectator whose PC stopped is told so on every retry, not that the PC may be full', async (t) => {
    const spectator = await openPage(t, 'viewer');
    spectator.socket.send(hello('viewer'));
    spectator.socket.send(withTime(700));
    await eventually(async () => assert.equal(await text(spectator.page, '#link-text'), 'En directo'));
    await spectator.socket.close(1001, 'PC bridge stopped');
    await spectator.bridge.close(); // the PC is gone: its pages do not answer either
    spectator.sockets.passToServer = true;
    await eventually(async () => assert.equal(await text(spectator.page, '#notice'), 'El programa del PC se ha detenido. Reintentando…'));
    for (let attempt = 1; attempt <= 2; attempt += 1) {
      await spectator.page.clock.runFor(5000);
      await eventually(() => assert.equal(spectator.sockets.connections.length, 1 + attempt));
      // The page asks for itself after a failed opening; wait for that answer (refused) before reading.
      await eventually(() => assert.ok(spectator.problems.consoleErrors.filter((line) => /ERR_CONNECTION_REFUSED/.test(line)).length >= attempt));
      await eventually(async () => assert.equal(await text(spectator.page, '#notice'), 'El programa del PC se ha detenido. Reintentando…'));
    }
    spectator.check({ allowConsole: [/^WebSocket connection to .* failed/, /ERR_CONNECTION_REFUSED/] });
  });

  for (const width of [390, 360]) {
    it(`a ${width}px phone keeps the spectator's top bar on one row in every link state`, async (t) => {
      const { page, socket, sockets, check } = await openPage(t, 'viewer', { viewport: { width, height: 844 } });
      const oneRow = async (name) => {
        const rows = await page.evaluate(() => {
          const items = [...document.querySelector('.topbar').children]
            .filter((item) => item.checkVisibility() && getComputedStyle(item).position !== 'absolute')
            .map((item) => item.getBoundingClientRect());
          return { lowestTop: Math.max(...items.map((box) => box.top)), highestBottom: Math.min(...items.map((box) => box.bottom)),
            scroll: document.documentElement.scrollWidth };
        });
        assert.ok(rows.lowestTop < rows.highestBottom, `${name}: top bar wraps (${JSON.stringify(rows)})`);
        assert.ok(rows.scroll <= width, `${name}: ${rows.scroll}px wide`);
      };
      await oneRow('connecting to the PC');
      socket.send(hello('viewer'));
      const states = [
        { message: withTime(100), shown: 'En directo' },
        { message: status({ link: 'stale' }), shown: 'Sin señal' },
        { message: status({ link: 'connecting' }), shown: 'Conectando con la Station…' },
        { message: status({ link: 'disconnected' }), shown: 'Desconectado' },
      ];
      for (const { message, shown } of states) {
        socket.send(message);
        await eventually(async () => assert.equal(await text(page, '#link-text'), shown));
        await oneRow(shown);
      }
      await socket.close(1001, 'PC bridge stopped');
      await eventually(async () => assert.equal(await text(page, '#link-text'), 'Sin conexión con el PC'));
      await oneRow('PC stopped');
      await page.clock.runFor(500);
      await (await sockets.nth(1)).close(1008, 'Session revoked');
      await eventually(async () => assert.equal(await text(page, '#link-text'), 'Sesión terminada'));
      await oneRow('session ended');
      check();
    });
  }
});
