// ioredis with its default options against the real binary, used as an
// application would use it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import Redis from 'ioredis';
import { PASSWORD, ServerProcess } from './server.mjs';

let server;
const clients = [];

// A client with the library's defaults plus what an application must give:
// where the server is, the password and, optionally, the database.
function connect(extra = {}) {
  const client = new Redis({ host: '127.0.0.1', port: server.port, password: PASSWORD, ...extra });
  client.errors = [];
  client.reconnects = 0;
  client.on('error', (err) => client.errors.push(err.message));
  client.on('reconnecting', () => client.reconnects++);
  clients.push(client);
  return client;
}

const everyByte = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
const everyByteReversed = Buffer.from(everyByte).reverse();

before(async () => {
  server = await ServerProcess.start();
});

after(async () => {
  for (const client of clients) client.disconnect();
  await server?.remove();
});

describe('ioredis', { timeout: 60000 }, () => {
  it('authenticates and selects a database through its options', async () => {
    const db0 = connect();
    const db4 = connect({ db: 4 });
    assert.equal(await db4.set('where', 'four'), 'OK');
    assert.equal(await db0.set('where', 'zero'), 'OK');
    assert.equal(await db4.get('where'), 'four');
    assert.equal(await db0.get('where'), 'zero');
    assert.equal(await db4.dbsize(), 1);
  });

  it('strings and keys', async () => {
    const r = connect({ db: 1 });
    assert.equal(await r.set('s', 'hello', 'EX', 100), 'OK');
    const ttl = await r.ttl('s');
    assert.ok(ttl > 90 && ttl <= 100, `ttl ${ttl}`);
    assert.equal(await r.append('s', ' world'), 11);
    assert.equal(await r.get('s'), 'hello world');
    assert.equal(await r.strlen('s'), 11);
    assert.equal(await r.incr('n'), 1);
    assert.equal(await r.incrby('n', 41), 42);
    assert.equal(await r.decrby('n', 2), 40);
    assert.equal(await r.mset({ a: '1', b: '2' }), 'OK');
    assert.deepEqual(await r.mget('a', 'b'), ['1', '2']);
    assert.equal(await r.type('a'), 'string');
    assert.equal(await r.rename('a', 'c'), 'OK');
    assert.equal(await r.exists('a'), 0);
    assert.equal(await r.expire('c', 50), 1);
    assert.equal(await r.persist('c'), 1);
    assert.equal(await r.ttl('c'), -1);
    assert.equal(await r.del('b', 'c', 'nothing'), 2);
    assert.equal(await r.get('nothing'), null);
    await assert.rejects(r.incr('s'), /value is not an integer or out of range/);
  });

  it('hashes', async () => {
    const r = connect({ db: 1 });
    assert.equal(await r.hset('h', { name: 'ada', born: '1815' }), 2);
    assert.equal(await r.hset('h', 'name', 'Ada'), 0);
    assert.equal(await r.hget('h', 'name'), 'Ada');
    assert.deepEqual(await r.hgetall('h'), { name: 'Ada', born: '1815' });
    assert.equal(await r.hincrby('h', 'born', 1), 1816);
    assert.equal(await r.hexists('h', 'born'), 1);
    assert.equal(await r.hlen('h'), 2);
    assert.deepEqual((await r.hkeys('h')).sort(), ['born', 'name']);
    assert.equal(await r.hdel('h', 'born', 'nothing'), 1);
    assert.equal(await r.hsetnx('h', 'name', 'x'), 0);
    assert.deepEqual(await r.hgetall('missing'), {});
    await r.set('str', 'v');
    await assert.rejects(r.hget('str', 'f'), /WRONGTYPE/);
  });

  it('lists', async () => {
    const r = connect({ db: 1 });
    assert.equal(await r.rpush('l', 'a', 'b', 'c'), 3);
    assert.deepEqual(await r.lrange('l', 0, -1), ['a', 'b', 'c']);
    await r.lpush('l', 'z');
    assert.equal(await r.llen('l'), 4);
    assert.equal(await r.lindex('l', 0), 'z');
    assert.equal(await r.lset('l', -1, 'C'), 'OK');
    assert.equal(await r.lpop('l'), 'z');
    assert.equal(await r.rpop('l'), 'C');
    assert.equal(await r.lrem('l', 0, 'a'), 1);
    assert.equal(await r.ltrim('l', 0, 0), 'OK');
    assert.deepEqual(await r.lrange('l', 0, -1), ['b']);
    assert.equal(await r.lpop('missing'), null);
  });

  it('sets', async () => {
    const r = connect({ db: 1 });
    assert.equal(await r.sadd('set', 'a', 'b', 'c', 'a'), 3);
    assert.equal(await r.sismember('set', 'b'), 1);
    assert.equal(await r.sismember('set', 'z'), 0);
    assert.deepEqual((await r.smembers('set')).sort(), ['a', 'b', 'c']);
    assert.equal(await r.srem('set', 'a', 'z'), 1);
    assert.equal(await r.scard('set'), 2);
    const popped = await r.spop('set');
    assert.ok(['b', 'c'].includes(popped));
    assert.equal(await r.scard('set'), 1);
  });

  it('sorted sets', async () => {
    const r = connect({ db: 1 });
    assert.equal(await r.zadd('z', 3, 'c', 1, 'a', 2, 'b'), 3);
    assert.equal(await r.zscore('z', 'b'), '2');
    assert.equal(await r.zincrby('z', 0.5, 'a'), '1.5');
    assert.deepEqual(await r.zrange('z', 0, -1, 'WITHSCORES'), ['a', '1.5', 'b', '2', 'c', '3']);
    assert.deepEqual(await r.zrevrange('z', 0, 0), ['c']);
    assert.equal(await r.zrank('z', 'c'), 2);
    assert.equal(await r.zrevrank('z', 'c'), 0);
    assert.equal(await r.zcount('z', 1.5, 2), 2);
    assert.deepEqual(await r.zrangebyscore('z', '-inf', 2), ['a', 'b']);
    assert.equal(await r.zrem('z', 'a'), 1);
    assert.equal(await r.zcard('z'), 2);
    assert.equal(await r.zscore('z', 'a'), null);
  });

  it('a pipeline of 1,000 commands gets every reply in order', async () => {
    const r = connect({ db: 2 });
    const pipeline = r.pipeline();
    for (let i = 0; i < 1000; i++) {
      if (i % 2 === 0) pipeline.incr('counter');
      else pipeline.set(`p:${i}`, `v${i}`);
    }
    const replies = await pipeline.exec();
    assert.equal(replies.length, 1000);
    replies.forEach(([err, reply], i) => {
      assert.equal(err, null);
      assert.equal(reply, i % 2 === 0 ? i / 2 + 1 : 'OK');
    });
    assert.equal(await r.get('counter'), '500');
    assert.equal(await r.get('p:999'), 'v999');
  });

  it('scan streams visit every key, field and member', async () => {
    const r = connect({ db: 3 });
    const expected = [];
    const fill = r.pipeline();
    for (let i = 0; i < 1500; i++) {
      expected.push(`key:${i}`);
      fill.set(`key:${i}`, 'v');
    }
    for (let i = 0; i < 300; i++) {
      fill.hset('hash', `f${i}`, `v${i}`);
      fill.sadd('set', `m${i}`);
      fill.zadd('zset', i, `m${i}`);
    }
    await fill.exec();
    const collect = async (stream) => {
      const seen = [];
      for await (const batch of stream) seen.push(...batch);
      return seen;
    };
    const keys = await collect(r.scanStream({ count: 100 }));
    assert.deepEqual(keys.filter((k) => k.startsWith('key:')).sort(), expected.sort());
    const hashFlat = await collect(r.hscanStream('hash'));
    assert.equal(hashFlat.length, 600);
    for (let i = 0; i < hashFlat.length; i += 2) assert.equal(hashFlat[i + 1], `v${hashFlat[i].slice(1)}`);
    assert.equal(new Set(await collect(r.sscanStream('set'))).size, 300);
    const zsetFlat = await collect(r.zscanStream('zset'));
    assert.deepEqual(zsetFlat.slice(0, 4), ['m0', '0', 'm1', '1']);
    assert.equal(zsetFlat.length, 600);
  });

  it('Buffers with every byte value round trip in every kind', async () => {
    const r = connect({ db: 5 });
    assert.equal(await r.set(everyByte, everyByteReversed), 'OK');
    assert.deepEqual(await r.getBuffer(everyByte), everyByteReversed);
    await r.hset('bin:h', everyByte, everyByteReversed);
    assert.deepEqual(await r.hgetBuffer('bin:h', everyByte), everyByteReversed);
    await r.rpush('bin:l', everyByte, everyByteReversed);
    assert.deepEqual(await r.lrangeBuffer('bin:l', 0, -1), [everyByte, everyByteReversed]);
    await r.sadd('bin:s', everyByte);
    assert.deepEqual(await r.smembersBuffer('bin:s'), [everyByte]);
    await r.zadd('bin:z', 1, everyByte);
    assert.deepEqual(await r.zrangeBuffer('bin:z', 0, -1), [everyByte]);
    const keys = await r.keysBuffer('*');
    assert.ok(keys.some((k) => k.equals(everyByte)));
  });

  it('reconnects by itself after the server restarts, in the same database', async () => {
    const r = connect({ db: 6 });
    const db0 = connect();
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
