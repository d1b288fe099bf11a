// Renders both pages at phone and full-HD sizes into docs/, with the mock bridge playing a run in progress.
// Run: node tests/browser/screenshots.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assertNoPageProblems, eventually, launchChromium, watchPage } from './chromium.mjs';
import { READY_STATE, hello, routeBridgeSocket, startMockBridge, status } from './mock-bridge.mjs';

const docs = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../docs');
const SIZES = { phone: { width: 390, height: 844 }, desktop: { width: 1920, height: 1080 } };
const RUN = { ...READY_STATE, time: 23456, faults: 1, refusals: 0 };

const bridge = await startMockBridge();
const browser = await launchChromium();
try {
  for (const [sizeName, viewport] of Object.entries(SIZES)) {
    for (const role of ['viewer', 'operator']) {
      const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
      const page = await context.newPage();
      const problems = await watchPage(page);
      const sockets = await routeBridgeSocket(page);
      await page.goto(role === 'operator' ? bridge.operatorUrl : bridge.spectatorUrl);
      const socket = await sockets.nth(0);
      socket.send(hello(role, bridge.sessionUrl()));
      socket.send(status({ state: RUN, clients: 5 }));
      if (role === 'operator') {
        await page.locator('.cmd', { hasText: 'Falta +1' }).click();
        const { id } = await socket.waitForMessage(1);
        socket.send({ type: 'ack', id, station_ack: { command_ack: id } });
        await eventually(async () => {
          if (!(await page.locator('#outcome-penalties').textContent()).includes('confirmada')) throw new Error('no ack');
        });
        await eventually(async () => {
          if ((await page.locator('.cmd:enabled').count()) === 0) throw new Error('commands not back yet');
        });
        await eventually(async () => {
          if ((await page.locator('#network-rows li').count()) === 0) throw new Error('no network rows');
        });
      }
      await eventually(async () => {
        if ((await page.locator('#time').textContent()) !== '23.45') throw new Error('no state');
      });
      const file = path.join(docs, `${role === 'operator' ? 'operator' : 'spectator'}-${sizeName}.png`);
      await page.screenshot({ path: file, fullPage: role === 'operator' });
      assertNoPageProblems(problems);
      console.log(file);
      await context.close();
    }
  }
} finally {
  await browser.close();
  await bridge.close();
}
