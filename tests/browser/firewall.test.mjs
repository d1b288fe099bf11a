// The operator's page against a real bridge with a recorded firewall (the firewall-bridge test program): when
// the firewall blocks spectators the warning in the spectators' network panel names the Windows profile and
// offers one button; while the change waits for Windows' prompt the page says what happens meanwhile; the
// button's request then gives the fresh answer, after which the warning is gone. When another firewall product
// is in charge the page says so and offers no button. Run from the build's programs:
//   PISTAVOLO_BUILD=build-test node --test tests/browser/
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { assertAccessible, assertNoPageProblems, eventually, launchChromium, text, watchPage } from './chromium.mjs';

const build = process.env.PISTAVOLO_BUILD;
const program = build && path.join(build, 'firewall-bridge');

// The bridge in `mode` and a page on its operator's link.
function firewallBridge(mode) {
  const state = { output: '' };
  before(async () => {
    assert.ok(existsSync(program), `${program} is missing: build it first`);
    state.bridge = spawn(program, mode ? [mode] : [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const operatorUrl = await new Promise((resolve, reject) => {
      state.bridge.stdout.on('data', (chunk) => {
        state.output += chunk;
        const match = state.output.match(/^PC OPERATOR: (http:\/\/\S+)$/m);
        if (match) resolve(match[1]);
      });
      state.bridge.on('close', (code) => reject(new Error(`firewall-bridge ended with ${code}`)));
    });
    state.browser = await launchChromium();
    const context = await state.browser.newContext({ viewport: { width: 1280, height: 900 } });
    state.page = await context.newPage();
    state.problems = await watchPage(state.page);
    await state.page.goto(operatorUrl);
  });

  after(async () => {
    await state.browser?.close();
    if (state.bridge) {
      const ended = new Promise((resolve) => state.bridge.on('close', resolve));
      state.bridge.stdin.end();
      await ended;
    }
  });
  return state;
}

describe('the firewall warning against a bridge whose firewall blocks spectators',
  { skip: !build && 'PISTAVOLO_BUILD is not set', timeout: 120000 }, () => {
    const state = firewallBridge();

    it('names the profile and offers the one button, which asks the bridge and clears the warning', async () => {
      const { page } = state;
      await eventually(async () => {
        assert.ok(await page.locator('#network-firewall').isVisible());
        assert.match(await text(page, '#network-firewall-text'),
          /^El Firewall de Windows bloquea a los espectadores en esta red \(red pública\)/);
      }, { timeout: 20000 });
      const fix = page.locator('#network-firewall-fix');
      assert.ok(await fix.isVisible());
      assert.equal(await fix.textContent(), 'Permitir a los espectadores en el Firewall de Windows');
      assert.ok(await page.locator('#network-firewall-hint').isVisible());
      await assertAccessible(page, 'firewall blocks spectators');

      await fix.click();
      // Windows' prompt is open: the page says where to find it, for how long, and that the rest goes on.
      await eventually(async () => {
        assert.match(state.output, /^FIREWALL CHANGE public \d+$/m, 'the bridge asked its firewall for the public profile');
        const waiting = await text(page, '#network-message');
        assert.match(waiting, /^Esperando el permiso de Windows: acepte el aviso de administrador en el PC\./);
        assert.match(waiting, /barra de tareas/);
        assert.match(waiting, /hasta 2 minutos; mientras tanto el crono, los espectadores y el resto de esta página siguen funcionando\.$/);
      }, { timeout: 20000 });
      state.bridge.stdin.write('release\n');
      await eventually(async () => {
        assert.equal(await text(page, '#network-message'), 'Firewall de Windows: los espectadores ya pueden conectarse.');
        assert.ok(!(await page.locator('#network-firewall').isVisible()));
      }, { timeout: 20000 });
      assert.equal(state.output.match(/FIREWALL CHANGE/g).length, 1, 'one change for one click');

      // The page's regular refresh keeps the answer: still no warning.
      await page.locator('#network-refresh').click();
      await eventually(async () => assert.ok(!(await page.locator('#network-firewall').isVisible())));
      assertNoPageProblems(state.problems);
    });
  });

describe('the firewall warning against a bridge whose firewall another product manages',
  { skip: !build && 'PISTAVOLO_BUILD is not set', timeout: 120000 }, () => {
    const state = firewallBridge('managed');

    it('names the product, says what the operator can do, and offers no button', async () => {
      const { page } = state;
      await eventually(async () => {
        assert.ok(await page.locator('#network-firewall').isVisible());
        assert.equal(await text(page, '#network-firewall-text'),
          'Las conexiones entrantes de este PC las controla otro firewall (Norton 360), no el de Windows: desde ' +
          'aquí no se puede saber si los móviles podrán abrir el enlace. Si no pueden, permita la entrada a ' +
          'Pistavolo PC en ese programa.');
      }, { timeout: 20000 });
      assert.ok(!(await page.locator('#network-firewall-fix').isVisible()));
      assert.ok(!(await page.locator('#network-firewall-hint').isVisible()));
      await assertAccessible(page, 'firewall managed elsewhere');
      assert.doesNotMatch(state.output, /FIREWALL CHANGE/);
      assertNoPageProblems(state.problems);
    });
  });
