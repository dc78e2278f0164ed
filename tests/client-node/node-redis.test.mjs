// node-redis with its default options against the real binary, used as an
// application would use it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { createClient, RESP_TYPES } from 'redis';
import { PASSWORD, ServerProcess } from './server.mjs';

let server;
const clients = [];

// A connected client with the library's defaults plus what an application
// must give: where the server is, the password and, optionally, the database.
async function connect(extra = {}) {
  const client = createClient({ url: `redis://127.0.0.1:${server.port}`, password: PASSWORD, ...extra });
  client.errors = [];
  client.reconnects = 0;
  client.on('error', (err) => client.errors.push(err.message));
  client.on('reconnecting', () => client.reconnects++);
  clients.push(client);
  await client.connect();
  return client;
}

const everyByte = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
const everyByteReversed = Buffer.from(everyByte).reverse();

before(async () => {
  server = await ServerProcess.start();
});

after(async () => {
  for (const client of clients) if (client.isOpen) client.destroy();
  await server?.remove();
});

describe('node-redis', { timeout: 60000 }, () => {
  it('authenticates and selects a database through its options', async () => {
    const db0 = await connect();
    const db4 = await connect({ database: 4 });
    assert.equal(await db4.set('where', 'four'), 'OK');
    assert.equal(await db0.set('where', 'zero'), 'OK');
    assert.equal(await db4.get('where'), 'four');
    assert.equal(await db0.get('where'), 'zero');
    assert.equal(await db4.dbSize(), 1);
  });

  it('strings and keys', async () => {
    const r = await connect({ database: 1 });
    assert.equal(await r.set('s', 'hello', { EX: 100 }), 'OK');
    const ttl = await r.ttl('s');
    assert.ok(ttl > 90 && ttl <= 100, `ttl ${ttl}`);
    assert.equal(await r.append('s', ' world'), 11);
    assert.equal(await r.get('s'), 'hello world');
    assert.equal(await r.strLen('s'), 11);
    assert.equal(await r.incr('n'), 1);
    assert.equal(await r.incrBy('n', 41), 42);
    assert.equal(await r.decrBy('n', 2), 40);
    assert.equal(await r.mSet({ a: '1', b: '2' }), 'OK');
    assert.deepEqual(await r.mGet(['a', 'b']), ['1', '2']);
    assert.equal(await r.type('a'), 'string');
    assert.equal(await r.rename('a', 'c'), 'OK');
    assert.equal(await r.exists('a'), 0);
    assert.equal(await r.expire('c', 50), 1);
    assert.equal(await r.persist('c'), 1);
    assert.equal(await r.ttl('c'), -1);
    assert.equal(await r.del(['b', 'c', 'nothing']), 2);
    assert.equal(await r.get('nothing'), null);
    await assert.rejects(r.incr('s'), /value is not an integer or out of range/);
  });

  it('hashes', async () => {
    const r = await connect({ database: 1 });
    assert.equal(await r.hSet('h', { name: 'ada', born: '1815' }), 2);
    assert.equal(await r.hSet('h', 'name', 'Ada'), 0);
    assert.equal(await r.hGet('h', 'name'), 'Ada');
    assert.deepEqual({ ...(await r.hGetAll('h')) }, { name: 'Ada', born: '1815' });
    assert.equal(await r.hIncrBy('h', 'born', 1), 1816);
    assert.equal(await r.hExists('h', 'born'), 1);
    assert.equal(await r.hLen('h'), 2);
    assert.deepEqual((await r.hKeys('h')).sort(), ['born', 'name']);
    assert.equal(await r.hDel('h', ['born', 'nothing']), 1);
    assert.equal(await r.hSetNX('h', 'name', 'x'), 0);
    assert.deepEqual({ ...(await r.hGetAll('missing')) }, {});
    await r.set('str', 'v');
    await assert.rejects(r.hGet('str', 'f'), /WRONGTYPE/);
  });

  it('lists', async () => {
    const r = await connect({ database: 1 });
    assert.equal(await r.rPush('l', ['a', 'b', 'c']), 3);
    assert.deepEqual(await r.lRange('l', 0, -1), ['a', 'b', 'c']);
    await r.lPush('l', 'z');
    assert.equal(await r.lLen('l'), 4);
    assert.equal(await r.lIndex('l', 0), 'z');
    assert.equal(await r.lSet('l', -1, 'C'), 'OK');
    assert.equal(await r.lPop('l'), 'z');
    assert.equal(await r.rPop('l'), 'C');
    assert.equal(await r.lRem('l', 0, 'a'), 1);
    assert.equal(await r.lTrim('l', 0, 0), 'OK');
    assert.deepEqual(await r.lRange('l', 0, -1), ['b']);
    assert.equal(await r.lPop('missing'), null);
  });

  it('sets', async () => {
    const r = await connect({ database: 1 });
    assert.equal(await r.sAdd('set', ['a', 'b', 'c', 'a']), 3);
    assert.equal(await r.sIsMember('set', 'b'), 1);
    assert.equal(await r.sIsMember('set', 'z'), 0);
    assert.deepEqual((await r.sMembers('set')).sort(), ['a', 'b', 'c']);
    assert.equal(await r.sRem('set', ['a', 'z']), 1);
    assert.equal(await r.sCard('set'), 2);
    assert.ok(['b', 'c'].includes(await r.sPop('set')));
    assert.equal(await r.sCard('set'), 1);
  });

  it('sorted sets', async () => {
    const r = await connect({ database: 1 });
    const added = await r.zAdd('z', [
      { score: 3, value: 'c' },
      { score: 1, value: 'a' },
      { score: 2, value: 'b' },
    ]);
    assert.equal(added, 3);
    assert.equal(await r.zScore('z', 'b'), 2);
    assert.equal(await r.zIncrBy('z', 0.5, 'a'), 1.5);
    assert.deepEqual(await r.zRangeWithScores('z', 0, -1), [
      { value: 'a', score: 1.5 },
      { value: 'b', score: 2 },
      { value: 'c', score: 3 },
    ]);
    assert.deepEqual(await r.sendCommand(['ZREVRANGE', 'z', '0', '0']), ['c']);
    assert.equal(await r.zRank('z', 'c'), 2);
    assert.equal(await r.zRevRank('z', 'c'), 0);
    assert.equal(await r.zCount('z', 1.5, 2), 2);
    assert.deepEqual(await r.zRangeByScore('z', '-inf', 2), ['a', 'b']);
    assert.equal(await r.zRem('z', 'a'), 1);
    assert.equal(await r.zCard('z'), 2);
    assert.equal(await r.zScore('z', 'a'), null);
  });

  it('a pipeline of 1,000 commands gets every reply in order', async () => {
    const r = await connect({ database: 2 });
    const pipeline = r.multi();
    for (let i = 0; i < 1000; i++) {
      if (i % 2 === 0) pipeline.incr('counter');
      else pipeline.set(`p:${i}`, `v${i}`);
    }
    const replies = await pipeline.execAsPipeline();
    assert.equal(replies.length, 1000);
    replies.forEach((reply, i) => assert.equal(reply, i % 2 === 0 ? i / 2 + 1 : 'OK'));
    assert.equal(await r.get('counter'), '500');
    assert.equal(await r.get('p:999'), 'v999');
  });

  it('scan iterators visit every key, field and member', async () => {
    const r = await connect({ database: 3 });
    const expected = [];
    const fill = r.multi();
    for (let i = 0; i < 1500; i++) {
      expected.push(`key:${i}`);
      fill.set(`key:${i}`, 'v');
    }
    for (let i = 0; i < 300; i++) {
      fill.hSet('hash', `f${i}`, `v${i}`);
      fill.sAdd('set', `m${i}`);
      fill.zAdd('zset', { score: i, value: `m${i}` });
    }
    await fill.execAsPipeline();
    const collect = async (iterator) => {
      const seen = [];
      for await (const batch of iterator) seen.push(...batch);
      return seen;
    };
    const keys = await collect(r.scanIterator({ COUNT: 100 }));
    assert.deepEqual(keys.filter((k) => k.startsWith('key:')).sort(), expected.sort());
    const fields = await collect(r.hScanIterator('hash'));
    assert.equal(fields.length, 300);
    for (const { field, value } of fields) assert.equal(value, `v${field.slice(1)}`);
    assert.equal(new Set(await collect(r.sScanIterator('set'))).size, 300);
    const members = await collect(r.zScanIterator('zset'));
    assert.deepEqual(members.slice(0, 2), [
      { value: 'm0', score: 0 },
      { value: 'm1', score: 1 },
    ]);
    assert.equal(members.length, 300);
  });

  it('Buffers with every byte value round trip in every kind', async () => {
    const r = (await connect({ database: 5 })).withTypeMapping({ [RESP_TYPES.BLOB_STRING]: Buffer });
    assert.equal((await r.set(everyByte, everyByteReversed)).toString(), 'OK');
    assert.deepEqual(await r.get(everyByte), everyByteReversed);
    await r.hSet('bin:h', everyByte, everyByteReversed);
    assert.deepEqual(await r.hGet('bin:h', everyByte), everyByteReversed);
    await r.rPush('bin:l', [everyByte, everyByteReversed]);
    assert.deepEqual(await r.lRange('bin:l', 0, -1), [everyByte, everyByteReversed]);
    await r.sAdd('bin:s', everyByte);
    assert.deepEqual(await r.sMembers('bin:s'), [everyByte]);
    await r.zAdd('bin:z', { score: 1, value: everyByte });
    assert.deepEqual(await r.zRange('bin:z', 0, -1), [everyByte]);
    const keys = await r.keys('*');
    assert.ok(keys.some((k) => k.equals(everyByte)));
  });

  it('reconnects by itself after the server restarts, in the same database', async () => {
    const r = await connect({ database: 6 });
    const db0 = await connect();
    assert.equal(await r.set('before', '1'), 'OK');
    await server.restart();
    // Sent while the client is still reconnecting: queued, then sent.
    assert.equal(await r.set('after', '2'), 'OK');
    assert.equal(await r.get('after'), '2');
    assert.equal(await r.get('before'), '1'); // saved at the stop, loaded at the start
    assert.equal(await db0.get('after'), null);
    assert.ok(r.reconnects > 0, 'the client saw the connection drop');
  });
});
