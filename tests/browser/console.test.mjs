// Drives the web console in headless Chromium against the real binary: log
// in, insert the example data, open keys from the key list, set and delete a
// string key, check the dashboard's charts are drawn and move with traffic,
// page through a database in the key browser with a filter, open the status
// page, check that a page of another origin cannot post the console's forms,
// log out. Saves a screenshot of the dashboard.
//
//   QUORVEL_SERVER   the server binary (default: build/quorvel-server)
//   SCREENSHOT       where to save the dashboard screenshot (default: quorvel-dashboard.png
//                    in the temp directory)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumArgs, freePort, resp, root, startServer, tearDown } from './harness.mjs';

const binary = process.env.QUORVEL_SERVER ?? path.join(root, 'build', 'quorvel-server');

async function valueBox(page) {
  return page.locator('pre.value-box').textContent();
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-browser-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-chromium-'));
  const server = await startServer(binary, dir);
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

    console.log('the dashboard charts are drawn and follow the traffic');
    await page.waitForFunction(() => window.quorvelCharts && Object.keys(window.quorvelCharts).length === 6);
    const drawn = await page.evaluate(() => {
      const plots = window.quorvelCharts;
      const inked = (plot) => {
        const canvas = plot.root.querySelector('canvas');
        const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let count = 0;
        for (let i = 3; i < pixels.length; i += 4) count += pixels[i] !== 0 ? 1 : 0;
        return count;
      };
      return Object.fromEntries(Object.entries(plots).map(([id, plot]) => [id, { series: plot.series.length, inked: inked(plot) }]));
    });
    for (const [id, chart] of Object.entries(drawn)) {
      assert.equal(chart.series, 2, id);  // time and one line; no budget line without a budget
      assert.ok(chart.inked > 1000, `${id}: ${chart.inked} pixels drawn`);
    }
    const latestKeys = () => page.evaluate(() => {
      const ys = window.quorvelCharts.keys.data[1];
      return ys.length ? ys[ys.length - 1] : null;
    });
    const keysBefore = await latestKeys();
    const many = [['AUTH', 'browserpass'], ['SELECT', '2']];
    for (let i = 0; i < 450; i++) many.push(['SET', `user:${i}`, `v${i}`]);
    await resp(server.port, many);
    await page.waitForFunction((before) => {
      const ys = window.quorvelCharts.keys.data[1];
      return ys.length && ys[ys.length - 1] >= 450 && ys[ys.length - 1] !== before;
    }, keysBefore, { timeout: 10000 }).catch(async (error) => {
      console.log(await page.evaluate(() => JSON.stringify(window.quorvelCharts.keys.data)));
      throw error;
    });

    console.log('the key browser pages through database 2 with a filter');
    await page.click('nav >> text=键浏览');
    await page.waitForURL(`${base}/browse`);
    await page.selectOption('#browse-db', '2');
    await page.fill('#browse-match', 'user:*');
    await page.click('button:has-text("筛选")');
    await page.waitForURL(/\/browse\?db=2&match=user%3A\*/);
    const keysOnPage = () => page.locator('#browse-keys td.key a').allTextContents();
    const first = await keysOnPage();
    assert.equal(first.length, 200);
    await page.click('#next-page');
    await page.waitForURL(/cursor=/);
    const second = await keysOnPage();
    await page.click('#next-page');
    const third = await keysOnPage();
    await page.locator('#browse-end').waitFor();
    const all = [...first, ...second, ...third];
    assert.equal(new Set(all).size, 450);
    assert.ok(all.every((key) => key.startsWith('user:')));
    await page.fill('#browse-match', 'user:1[0-2]');
    await page.click('button:has-text("筛选")');
    await page.waitForURL(/match=user%3A1%5B0-2%5D/);
    assert.deepEqual((await keysOnPage()).sort(), ['user:10', 'user:11', 'user:12']);
    assert.equal(await page.locator('#browse-db').inputValue(), '2');
    await page.click('#browse-keys td.key a');
    await page.waitForURL(/\/key\?key=user%3A1[0-2]&db=2/);
    assert.match(await valueBox(page), /^v1[0-2]$/);

    console.log('the status page');
    await page.click('nav >> text=运行状态');
    await page.waitForURL(`${base}/status`);
    assert.match(await page.locator('#status').innerText(), /事件循环\s+(epoll|io_uring)/);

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
    await tearDown(context, server, [profile, dir]);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
