// The operator's page against a real bridge whose firewall answers "blocked" (the firewall-bridge test program):
// the warning in the spectators' network panel names the Windows profile, offers one button, and the button's
// request gives the fresh answer, after which the warning is gone. Run from the build's programs:
//   PISTAVOLO_BUILD=build-test node --test tests/browser/
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { assertAccessible, assertNoPageProblems, eventually, launchChromium, text, watchPage } from './chromium.mjs';

const build = process.env.PISTAVOLO_BUILD;
const program = build && path.join(build, 'firewall-bridge');

describe('the firewall warning against a bridge whose firewall blocks spectators',
  { skip: !build && 'PISTAVOLO_BUILD is not set', timeout: 120000 }, () => {
    let bridge;
    let output = '';
    let browser;
    let page;
    let problems;

    before(async () => {
      assert.ok(existsSync(program), `${program} is missing: build it first`);
      bridge = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
      const operatorUrl = await new Promise((resolve, reject) => {
        bridge.stdout.on('data', (chunk) => {
          output += chunk;
          const match = output.match(/^PC OPERATOR: (http:\/\/\S+)$/m);
          if (match) resolve(match[1]);
        });
        bridge.on('close', (code) => reject(new Error(`firewall-bridge ended with ${code}`)));
      });
      browser = await launchChromium();
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
      page = await context.newPage();
      problems = await watchPage(page);
      await page.goto(operatorUrl);
    });

    after(async () => {
      await browser?.close();
      if (bridge) {
        const ended = new Promise((resolve) => bridge.on('close', resolve));
        bridge.stdin.end();
        await ended;
      }
    });

    it('names the profile and offers the one button, which asks the bridge and clears the warning', async () => {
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
      await eventually(async () => {
        assert.equal(await text(page, '#network-message'), 'Firewall de Windows: los espectadores ya pueden conectarse.');
        assert.ok(!(await page.locator('#network-firewall').isVisible()));
      }, { timeout: 20000 });
      assert.match(output, /^FIREWALL CHANGE public \d+$/m, 'the bridge asked its firewall for the public profile');
      assert.equal(output.match(/FIREWALL CHANGE/g).length, 1, 'one change for one click');

      // The page's regular refresh keeps the answer: still no warning.
      await page.locator('#network-refresh').click();
      await eventually(async () => assert.ok(!(await page.locator('#network-firewall').isVisible())));
      assertNoPageProblems(problems);
    });
  });
