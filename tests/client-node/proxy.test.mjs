// The Node clients through the sharding proxy, three instances behind it,
// started and stopped with deploy/cluster.sh. The proxy closes the connection
// on commands it does not pass on, which both libraries send on connect by
// default; with the options below they work.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import Redis from 'ioredis';
import { createClient } from 'redis';
import { BINARY, freePort } from './server.mjs';

const cluster = resolve(dirname(fileURLToPath(import.meta.url)), '../../deploy/cluster.sh');
const PASSWORD = 'nodeproxypass';
let dir;
let env;
let proxyPort;

const portFree = (port) =>
  new Promise((ok) => {
    const probe = createServer();
    probe.once('error', () => ok(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => ok(true)));
  });

// The first of `length` consecutive free loopback ports.
async function freeRun(length) {
  for (let attempt = 0; attempt < 50; attempt++) {
    const base = 20000 + Math.floor(Math.random() * 40000);
    const free = await Promise.all(Array.from({ length }, (_, i) => portFree(base + i)));
    if (free.every(Boolean)) return base;
  }
  throw new Error('no free port range');
}

const run = (command) => promisify(execFile)('bash', [cluster, command, dir], { env });

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'quorvel-proxy-'));
  proxyPort = await freePort();
  env = {
    ...process.env,
    QUORVEL_SERVER: BINARY,
    QUORVEL_PASSWORD: PASSWORD,
    QUORVEL_PORT: String(await freeRun(3)),
    QUORVEL_WEB_PORT: String(await freeRun(3)),
    QUORVEL_PROXY_PORT: String(proxyPort),
    QUORVEL_PROXY_STATS_PORT: String(await freePort()),
  };
  await run('start');
});

after(async () => {
  if (dir) {
    await run('stop').catch(() => {});
    rmSync(dir, { recursive: true, force: true });
  }
});

// Resolves with what the first command got, or 'closed' when the connection
// dropped before any reply.
function firstReply(client, command) {
  return new Promise((ok) => {
    client.once('error', () => ok('closed'));
    command().then(ok, (err) => ok(`error: ${err.message}`));
  });
}

describe('through the sharding proxy', { timeout: 60000 }, () => {
  it('node-redis works with disableClientInfo', async () => {
    const url = `redis://127.0.0.1:${proxyPort}`;
    const plain = createClient({ url, password: PASSWORD });
    assert.equal(await firstReply(plain, () => plain.connect()), 'closed');
    plain.destroy();

    const client = createClient({ url, password: PASSWORD, disableClientInfo: true });
    client.on('error', () => {});
    await client.connect();
    const keys = Array.from({ length: 300 }, (_, i) => `node:${i}`);
    assert.equal(await client.mSet(keys.map((k) => [k, k])), 'OK');
    assert.deepEqual(await client.mGet(keys), keys);
    assert.equal(await client.del(keys), 300);
    client.destroy();
  });

  it('ioredis works with enableReadyCheck off and disableClientInfo', async () => {
    const options = { host: '127.0.0.1', port: proxyPort, password: PASSWORD };
    const plain = new Redis({ ...options, maxRetriesPerRequest: 1 });
    assert.notEqual(await firstReply(plain, () => plain.set('x', '1')), 'OK');
    plain.disconnect();

    const client = new Redis({ ...options, enableReadyCheck: false, disableClientInfo: true });
    client.on('error', () => {});
    const keys = Array.from({ length: 300 }, (_, i) => `io:${i}`);
    assert.equal(await client.mset(Object.fromEntries(keys.map((k) => [k, k]))), 'OK');
    assert.deepEqual(await client.mget(keys), keys);
    assert.equal(await client.del(keys), 300);
    client.disconnect();
  });
});
