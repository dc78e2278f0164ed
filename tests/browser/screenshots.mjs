// Takes the README's pictures of the console: the dashboard with its charts
// after half a minute of changing traffic, the key browser and the status
// page. Not part of the test command.
//
//   QUORVEL_SERVER   the server binary (default: build/quorvel-server)
//   OUT              where the pictures go (default: docs/)
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumArgs, resp, root, startServer, tearDown } from './harness.mjs';

const binary = process.env.QUORVEL_SERVER ?? path.join(root, 'build', 'quorvel-server');
const out = process.env.OUT ?? path.join(root, 'docs');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One second of traffic whose size and mix change over the run: writes grow
// the keyspace against a small budget (so keys are evicted), reads hit and miss.
async function second(port, i) {
  const commands = [['AUTH', 'browserpass']];
  const writes = 200 + Math.round(150 * Math.sin(i / 4));
  for (let n = 0; n < writes; n++) commands.push(['SET', `session:${i}:${n}`, 'x'.repeat(300 + (n % 7) * 100)]);
  // Mostly keys just written (hits), some never written (misses).
  for (let n = 0; n < 300; n++) commands.push(['GET', n % 5 === 0 ? `absent:${n}` : `session:${i}:${n % writes}`]);
  await resp(port, commands);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-shots-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-chromium-'));
  const server = await startServer(binary, dir, 'max_memory = 1\neviction = any\n');
  const base = `http://127.0.0.1:${server.webPort}`;
  let context;
  try {
    const seed = [['AUTH', 'browserpass'], ['SELECT', '1']];
    for (let n = 0; n < 500; n++) seed.push(['SET', `user:${n}:name`, `name ${n}`]);
    for (let n = 0; n < 40; n++) seed.push(['HSET', `user:${n}:profile`, 'city', 'Hangzhou', 'age', `${20 + n}`]);
    for (let n = 0; n < 20; n++) seed.push(['RPUSH', `user:${n}:events`, 'login', 'view', 'logout']);
    for (let n = 0; n < 30; n++) seed.push(['EXPIRE', `user:${n}:name`, `${600 + n * 60}`]);
    await resp(server.port, seed);
    // Idle clients come and go, so the connection chart moves too.
    const idle = [];
    for (let i = 0; i < 30; i++) {
      if (i % 6 < 3) idle.push(net.connect(server.port, '127.0.0.1'));
      else idle.shift()?.destroy();
      await second(server.port, i);
      await sleep(1000);
    }

    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs, viewport: { width: 1280, height: 1320 },
    });
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`${base}/login`);
    await page.fill('input[name=username]', 'admin');
    await page.fill('input[name=password]', 'console-pass');
    await page.click('button[type=submit]');
    await page.waitForURL(`${base}/`);
    await page.waitForFunction(() => window.quorvelCharts && Object.keys(window.quorvelCharts).length === 6);
    await sleep(1500);
    await page.screenshot({ path: path.join(out, 'console-dashboard.png') });  // the key chips below go on for pages

    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(`${base}/browse?db=1&match=${encodeURIComponent('user:1*')}`);
    await page.screenshot({ path: path.join(out, 'console-browser.png') });
    await page.goto(`${base}/status`);
    await page.screenshot({ path: path.join(out, 'console-status.png') });
    for (const socket of idle) socket.destroy();
    console.log(`pictures in ${out}`);
  } finally {
    await tearDown(context, server, [profile, dir]);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
