// Drives the web console in headless Chromium against the real binary: log
// in, insert the example data, open keys from the key list, set and delete a
// string key, check that a page of another origin cannot post the console's
// forms, log out. Saves a screenshot of the dashboard.
//
//   QUORVEL_SERVER   the server binary (default: build/quorvel-server)
//   SCREENSHOT       where to save the dashboard screenshot (default: quorvel-dashboard.png
//                    in the temp directory)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binary = process.env.QUORVEL_SERVER ?? path.join(root, 'build', 'quorvel-server');
const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function startServer(dir) {
  const port = await freePort();
  const webPort = await freePort();
  fs.writeFileSync(path.join(dir, 'config.ini'),
    `[server]\nhost = 127.0.0.1\nport = ${port}\npassword = browserpass\n` +
    `[web]\nhost = 127.0.0.1\nport = ${webPort}\nusername = admin\npassword = console-pass\n` +
    `[persistence]\nenabled = false\n`);
  const child = spawn(binary, [], { cwd: dir, stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${output}`)), 10000);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (output.includes('Quorvel server started on')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}:\n${output}`)));
  });
  return { child, port, webPort };
}

// A few plain RESP requests, so the dashboard's hit and miss counters move.
function resp(port, commands) {
  const encode = (words) => `*${words.length}\r\n` + words.map((w) => `$${Buffer.byteLength(w)}\r\n${w}\r\n`).join('');
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(commands.map(encode).join('')));
    let reply = '';
    socket.on('data', (chunk) => {
      reply += chunk;
      if (reply.split('\r\n').length > commands.length) socket.end();
    });
    socket.on('end', () => resolve(reply));
    socket.on('error', reject);
  });
}

async function valueBox(page) {
  return page.locator('pre.value-box').textContent();
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-browser-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-chromium-'));
  const server = await startServer(dir);
  const base = `http://127.0.0.1:${server.webPort}`;
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: chromiumArgs,
      viewport: { width: 1280, height: 800 },
    });
    const page = context.pages()[0] ?? (await context.newPage());

    console.log('log in');
    await page.goto(`${base}/`);
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal(await page.title(), 'Quorvel 登录');
    await page.fill('input[name=username]', 'admin');
    await page.fill('input[name=password]', 'wrong');
    await page.click('button[type=submit]');
    await page.getByText('Invalid username or password').waitFor();
    await page.fill('input[name=username]', 'admin');
    await page.fill('input[name=password]', 'console-pass');
    await page.click('button[type=submit]');
    await page.waitForURL(`${base}/`);
    assert.equal(await page.title(), 'Quorvel 管理面板');

    console.log('insert the example data');
    await page.click('nav >> text=数据操作');
    await page.waitForURL(`${base}/operations`);
    await page.click('text=🔽 一键插入所有示例数据');
    await page.waitForURL(`${base}/operations`);

    console.log('set a string key named a&b #1');
    await page.fill('#set-key', 'a&b #1');
    await page.fill('#set-value', 'value of a&b #1 <not markup>');
    await page.click('button:has-text("设置")');
    await page.waitForURL(`${base}/operations`);

    console.log('open example:zset from the key list');
    await page.click('nav >> text=键列表');
    await page.waitForURL(`${base}/keys`);
    await page.getByRole('heading', { name: '所有键 (6)' }).waitFor();
    await page.click('a.tile:text-is("example:zset")');
    await page.waitForURL(/\/key\?key=/);
    assert.equal(await page.locator('.key-name').textContent(), 'example:zset');
    assert.equal(await page.locator('.badge').innerText(), 'zset');
    assert.deepEqual(JSON.parse(await valueBox(page)), ['Bob', 'Alice', 'Carol']);  // lowest score first

    console.log('open a&b #1 through its link');
    await page.click('text=← 返回键列表');
    await page.waitForURL(`${base}/keys`);
    await page.click('a.tile:text-is("a&b #1")');
    await page.waitForURL(/\/key\?key=/);
    assert.equal(await page.locator('.key-name').textContent(), 'a&b #1');
    assert.equal(await page.title(), 'a&b #1 - Quorvel');
    assert.equal(await valueBox(page), 'value of a&b #1 <not markup>');
    assert.match(await page.locator('.meta').textContent(), /TTL: \(永久\)/);

    console.log('set and delete a string key');
    await page.click('nav >> text=数据操作');
    await page.fill('#set-key', 'browser:greeting');
    await page.fill('#set-value', '你好, 世界');
    await page.click('button:has-text("设置")');
    await page.waitForURL(`${base}/operations`);
    await page.goto(`${base}/keys`);
    await page.click('a.tile:text-is("browser:greeting")');
    assert.equal(await valueBox(page), '你好, 世界');
    await page.click('nav >> text=数据操作');
    await page.fill('#delete-key', 'browser:greeting');
    await page.click('button:has-text("删除")');
    await page.waitForURL(`${base}/operations`);
    await page.goto(`${base}/keys`);
    await page.getByRole('heading', { name: '所有键 (6)' }).waitFor();
    assert.equal(await page.locator('a.tile:text-is("browser:greeting")').count(), 0);

    console.log('dashboard screenshot');
    await resp(server.port, [['AUTH', 'browserpass'], ['GET', 'example:string'], ['GET', 'example:string'], ['GET', 'no-such-key']]);
    await page.click('nav >> text=仪表盘');
    await page.waitForURL(`${base}/`);
    assert.equal(await page.locator('a.chip').count(), 6);
    const shot = process.env.SCREENSHOT ?? path.join(os.tmpdir(), 'quorvel-dashboard.png');
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`  saved ${shot}`);

    console.log('a page on another port of the same host cannot post the forms');
    const otherPort = await freePort();
    const attacker = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<form id=f method=POST action="${base}/api/set-string">` +
        '<input name=key value="planted"><input name=value value="x"></form>' +
        '<script>document.getElementById("f").submit()</script>');
    });
    await new Promise((resolve) => attacker.listen(otherPort, '127.0.0.1', resolve));
    try {
      const refused = page.waitForResponse((r) => r.url() === `${base}/api/set-string`);
      await page.goto(`http://127.0.0.1:${otherPort}/`);
      assert.equal((await refused).status(), 403);
    } finally {
      attacker.close();
    }
    assert.equal(await resp(server.port, [['AUTH', 'browserpass'], ['EXISTS', 'planted']]), '+OK\r\n:0\r\n');
    // The console's own form still works in the same session.
    await page.goto(`${base}/operations`);
    await page.fill('#set-key', 'own-origin');
    await page.fill('#set-value', 'y');
    await page.click('button:has-text("设置")');
    await page.waitForURL(`${base}/operations`);
    assert.equal(await resp(server.port, [['AUTH', 'browserpass'], ['EXISTS', 'own-origin']]), '+OK\r\n:1\r\n');

    console.log('log out');
    await page.click('text=退出登录');
    await page.waitForURL(`${base}/login`);
    await page.goto(`${base}/keys`);
    assert.equal(new URL(page.url()).pathname, '/login');
    console.log('browser test passed');
  } finally {
    if (context) await context.close();
    server.child.kill('SIGTERM');
    await new Promise((resolve) => server.child.once('exit', resolve));
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
