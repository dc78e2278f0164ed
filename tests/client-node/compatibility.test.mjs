// What an application written for other servers of this protocol meets here,
// seen through the Node client libraries, with the way around each. Every
// test is named after its row in docs/compatibility.md.
import assert from 'node:assert/strict';
import { connect as tcpConnect } from 'node:net';
import { after, before, describe, it } from 'node:test';
import Redis from 'ioredis';
import { createClient } from 'redis';
import { PASSWORD, ServerProcess } from './server.mjs';

let server;
let r; // node-redis on database 0
const closers = [];

async function nodeRedis(extra = {}) {
  const client = createClient({ url: `redis://127.0.0.1:${server.port}`, password: PASSWORD, ...extra });
  client.on('error', () => {});
  closers.push(() => client.isOpen && client.destroy());
  await client.connect();
  return client;
}

function ioredis(extra = {}) {
  const client = new Redis({ host: '127.0.0.1', port: server.port, password: PASSWORD, ...extra });
  client.on('error', () => {});
  closers.push(() => client.disconnect());
  return client;
}

// Sends raw bytes after AUTH and returns what came back until the server
// closed the connection (closed: true) or went quiet for quietMs.
function rawExchange(bytes, quietMs = 1000) {
  return new Promise((ok, fail) => {
    const socket = tcpConnect(server.port, '127.0.0.1');
    let received = '';
    let timer;
    const finish = (closed) => {
      clearTimeout(timer);
      socket.destroy();
      ok({ received, closed });
    };
    const quiet = () => {
      clearTimeout(timer);
      timer = setTimeout(() => finish(false), quietMs);
    };
    socket.on('error', fail);
    socket.on('data', (chunk) => {
      received += chunk.toString('latin1');
      quiet();
    });
    socket.on('close', () => finish(true));
    socket.on('connect', () => {
      socket.write(`*2\r\n$4\r\nAUTH\r\n$${PASSWORD.length}\r\n${PASSWORD}\r\n`);
      socket.write(bytes);
      quiet();
    });
  });
}

const resp = (...words) => `*${words.length}\r\n${words.map((w) => `$${Buffer.byteLength(w)}\r\n${w}\r\n`).join('')}`;

// Score text as this server prints it, infinities included.
const parseScore = (text) => (text === '+Inf' ? Infinity : text === '-Inf' ? -Infinity : Number(text));

before(async () => {
  server = await ServerProcess.start();
  r = await nodeRedis();
});

after(async () => {
  for (const close of closers) close();
  await server?.remove();
});

describe('compatibility', { timeout: 60000 }, () => {
  it('transactions: MULTI/EXEC are unknown, yet the queued commands run', async () => {
    await assert.rejects(r.multi().set('tx:a', '1').incr('tx:n').exec(), /unknown command 'MULTI'/);
    assert.equal(await r.get('tx:a'), '1');
    const io = ioredis();
    await assert.rejects(io.multi().incr('tx:n').exec(), /unknown command 'EXEC'/);
    assert.equal(await r.get('tx:n'), '2');
  });

  it('SET reads EX only: NX, XX and PX do nothing, so a SET NX lock does not hold', async () => {
    assert.equal(await r.set('lock', 'first', { NX: true }), 'OK');
    assert.equal(await r.set('lock', 'second', { NX: true }), 'OK'); // elsewhere: null, lock held
    assert.equal(await r.get('lock'), 'second');
    assert.equal(await r.set('xx:missing', 'v', { XX: true }), 'OK');
    assert.equal(await r.exists('xx:missing'), 1);
    assert.equal(await r.set('px', 'v', { PX: 100 }), 'OK');
    assert.equal(await r.pTTL('px'), -1);
    assert.equal(await r.set('px', 'w', { EX: 100 }), 'OK');
    assert.equal(await r.sendCommand(['SET', 'px', 'x', 'KEEPTTL', 'GET']), 'OK'); // no old value
    assert.equal(await r.pTTL('px'), -1);
    // The way around: HSETNX answers 1 to exactly one of the contenders.
    const contenders = await Promise.all(Array.from({ length: 8 }, () => nodeRedis()));
    const won = await Promise.all(contenders.map((c, i) => c.hSetNX('lock:h', 'owner', `c${i}`)));
    assert.equal(won.filter(Boolean).length, 1);
    assert.equal(await r.expire('lock:h', 30), 1);
  });

  it('MGET and HMGET give empty strings for missing keys and fields', async () => {
    await r.set('present', 'x');
    assert.deepEqual(await r.mGet(['present', 'absent']), ['x', '']);
    await r.hSet('mh', 'f', '1');
    assert.deepEqual(await r.hmGet('mh', ['f', 'nope']), ['1', '']);
    const io = ioredis();
    assert.deepEqual(await io.mget('present', 'absent'), ['x', '']);
  });

  it('LPUSH and RPUSH reply the number of values pushed, not the length', async () => {
    await r.rPush('pl', ['a', 'b', 'c', 'd', 'e']);
    assert.equal(await r.lPush('pl', 'x'), 1);
    assert.equal(await r.rPush('pl', ['y', 'z']), 2);
    assert.equal(await r.lLen('pl'), 8); // the way around
  });

  it('KEYS and SCAN ignore their pattern and return every key at once', async () => {
    const db = await nodeRedis({ database: 9 });
    await db.mSet({ 'user:1': 'a', 'user:2': 'b', 'order:1': 'c' });
    assert.deepEqual((await db.keys('user:*')).sort(), ['order:1', 'user:1', 'user:2']);
    const batches = [];
    for await (const batch of db.scanIterator({ MATCH: 'user:*', COUNT: 1 })) batches.push(batch);
    assert.equal(batches.length, 1);
    assert.deepEqual(batches[0].sort(), ['order:1', 'user:1', 'user:2']);
    // The way around: filter on the client.
    assert.deepEqual(batches[0].filter((k) => k.startsWith('user:')).sort(), ['user:1', 'user:2']);
  });

  it('ZRANGE reads WITHSCORES only: REV, BYSCORE and LIMIT are ignored', async () => {
    await r.zAdd('zr', [
      { score: 1, value: 'a' },
      { score: 2, value: 'b' },
      { score: 3, value: 'c' },
    ]);
    assert.deepEqual(await r.zRange('zr', 0, 0, { REV: true }), ['a']); // elsewhere: ['c']
    assert.deepEqual(await r.sendCommand(['ZREVRANGE', 'zr', '0', '0']), ['c']);
  });

  it('ZRANGEBYSCORE and ZREVRANGEBYSCORE: min before max, no exclusive bounds, no WITHSCORES or LIMIT', async () => {
    const io = ioredis();
    await io.zadd('zb', 1, 'a', 2, 'b', 3, 'c');
    assert.deepEqual(await io.zrevrangebyscore('zb', '+inf', '-inf'), []); // max first: nothing
    assert.deepEqual(await io.zrevrangebyscore('zb', '-inf', '+inf'), ['c', 'b', 'a']);
    assert.deepEqual(await io.zrangebyscore('zb', '(1', 3), ['a', 'b', 'c']); // "(1" reads as 0
    assert.deepEqual(await io.zrangebyscore('zb', 1, 3, 'WITHSCORES'), ['a', 'b', 'c']);
    assert.deepEqual(await io.zrangebyscore('zb', 1, 3, 'LIMIT', 0, 1), ['a', 'b', 'c']);
    assert.equal(await io.zcount('zb', '(1', 3), 3);
  });

  it('infinite scores print as +Inf and -Inf, which node-redis reads as NaN', async () => {
    await r.zAdd('zi', [
      { score: Infinity, value: 'top' },
      { score: -Infinity, value: 'bottom' },
    ]);
    assert.ok(Number.isNaN(await r.zScore('zi', 'top')));
    const io = ioredis();
    assert.equal(await io.zscore('zi', 'bottom'), '-Inf');
    // The way around: ask for the text and read it with the infinities.
    assert.equal(parseScore(await r.sendCommand(['ZSCORE', 'zi', 'top'])), Infinity);
    assert.equal(parseScore(await io.zscore('zi', 'bottom')), -Infinity);
  });

  it('a request that is not an array ends the connection; replies before it still arrive', async () => {
    const inline = await rawExchange('SET inline 1\r\n');
    assert.deepEqual(inline, { received: '+OK\r\n', closed: true }); // only AUTH's reply
    assert.equal(await r.exists('inline'), 0);
    // Bulk data followed by a blank line and a final ECHO, as a pipe-mode loader sends it.
    const bulk = resp('SET', 'piped:1', 'a') + resp('SET', 'piped:2', 'b') + '\r\n' + resp('ECHO', 'end-marker');
    const piped = await rawExchange(bulk);
    assert.deepEqual(piped, { received: '+OK\r\n'.repeat(3), closed: true }); // no ECHO reply
    assert.deepEqual(await r.mGet(['piped:1', 'piped:2']), ['a', 'b']);
  });

  it('error replies all begin with ERR, WRONGTYPE and NOAUTH included', async () => {
    await r.set('plain', 'v');
    await assert.rejects(r.hGet('plain', 'f'), (err) => err.message.startsWith('ERR WRONGTYPE '));
    const noauth = createClient({ url: `redis://127.0.0.1:${server.port}` });
    noauth.on('error', () => {});
    await noauth.connect();
    await assert.rejects(noauth.ping(), (err) => err.message === 'ERR NOAUTH Authentication required');
    noauth.destroy();
  });

  it('commands the server does not know fail alone and the connection goes on', async () => {
    for (const words of [
      ['CLIENT', 'SETINFO', 'LIB-NAME', 'app'],
      ['COMMAND', 'DOCS'],
      ['HELLO', '3'],
      ['WATCH', 'k'],
      ['UNLINK', 'k'],
      ['EVAL', 'return 1', '0'],
      ['BLPOP', 'k', '1'],
      ['PUBLISH', 'ch', 'm'],
    ]) {
      await assert.rejects(r.sendCommand(words), (err) => err.message === `ERR unknown command '${words[0]}'`);
    }
    assert.equal(await r.ping(), 'PONG');
  });

  it('RESP3 is not spoken: a client set to RESP 3 never gets ready', async () => {
    const client = createClient({ url: `redis://127.0.0.1:${server.port}`, password: PASSWORD, RESP: 3 });
    const firstError = new Promise((ok) => client.once('error', ok));
    client.on('error', () => {});
    const connecting = client.connect().catch(() => {});
    const err = await firstError;
    assert.match(err.message, /unknown command 'HELLO'|NOAUTH/);
    assert.equal(client.isReady, false);
    client.destroy();
    await connecting;
  });

  it('EXISTS takes one key; LPOP, RPOP, SPOP and SRANDMEMBER take no count', async () => {
    await r.mSet({ e1: '1', e2: '2' });
    await assert.rejects(r.exists(['e1', 'e2']), /wrong number of arguments for 'EXISTS'/);
    await r.rPush('cl', ['a', 'b', 'c']);
    await assert.rejects(r.lPopCount('cl', 2), /wrong number of arguments for 'LPOP'/);
    await r.sAdd('cs', ['a', 'b', 'c']);
    assert.equal(typeof (await r.sPopCount('cs', 2)), 'string'); // one member, not an array
    assert.equal(await r.sCard('cs'), 2);
  });

  it('writes to a value drop its expiry; EXPIRE 0 keeps the key; emptied collections stay', async () => {
    await r.hSet('session', 'user', 'ada');
    await r.expire('session', 100);
    await r.hSet('session', 'seen', 'now');
    assert.equal(await r.ttl('session'), -1); // the expiry went with the write
    // The way around: set the expiry again with every write.
    const [, , ttl] = await r.multi().hSet('session', 'seen', 'later').expire('session', 100).ttl('session').execAsPipeline();
    assert.ok(ttl > 0);
    assert.equal(await r.expire('session', 0), 1);
    assert.equal(await r.exists('session'), 1);
    assert.equal(await r.ttl('session'), -1);
    await r.rPush('q', 'only');
    await r.lPop('q');
    assert.equal(await r.exists('q'), 1);
    assert.equal(await r.type('q'), 'list');
  });

  it('QUIT does not close the connection: ioredis quit() leaves it open', async () => {
    const io = ioredis();
    await io.ping();
    const ended = new Promise((ok) => io.once('end', () => ok(true)));
    assert.equal(await io.quit(), 'OK');
    const closedSoon = await Promise.race([ended, new Promise((ok) => setTimeout(() => ok(false), 500))]);
    assert.equal(closedSoon, false);
    io.disconnect(); // the way around
    assert.equal(await ended, true);
  });

  it('INFO is a fixed text', async () => {
    const io = ioredis();
    const others = [ioredis(), ioredis()];
    await Promise.all(others.map((c) => c.ping()));
    const first = await io.info();
    assert.match(first, /^# Server\r\n/);
    assert.match(first, /\r\nconnected_clients:1\r\n/);
    assert.match(first, /\r\nuptime_in_seconds:0\r\n/);
    assert.equal(await io.info('memory'), first);
  });

  it('CONFIG GET answers nothing and CONFIG SET changes nothing', async () => {
    const io = ioredis();
    assert.deepEqual(await io.config('GET', 'maxmemory'), []);
    assert.equal(await io.config('SET', 'port', '1'), 'OK');
    assert.equal(await io.ping(), 'PONG');
  });
});
