// Starts the real server binary in a fresh temporary directory with its own
// config.ini and free loopback ports, and stops it by its PID.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, createWriteStream } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const BINARY = process.env.QUORVEL_SERVER ?? resolve(here, '../../build/quorvel-server');
export const PASSWORD = 'nodeclientpass';

export function freePort() {
  return new Promise((ok, fail) => {
    const probe = createServer();
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => ok(port));
    });
  });
}

// Every server still running when the test process exits is killed, so a
// failed or interrupted test leaves nothing behind.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

export class ServerProcess {
  static async start() {
    const server = new ServerProcess();
    server.dir = mkdtempSync(join(tmpdir(), 'quorvel-node-'));
    server.port = await freePort();
    server.webPort = await freePort();
    writeFileSync(
      join(server.dir, 'config.ini'),
      `[server]\nhost = 127.0.0.1\nport = ${server.port}\npassword = ${PASSWORD}\n` +
        `[web]\nhost = 127.0.0.1\nport = ${server.webPort}\n`,
    );
    await server.launch();
    return server;
  }

  // Runs the binary in this server's directory and waits for its start line.
  async launch() {
    this.output = '';
    const log = createWriteStream(join(this.dir, 'stdout.txt'), { flags: 'a' });
    const child = spawn(BINARY, [], { cwd: this.dir, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    running.add(child);
    const exited = new Promise((ok) => child.once('exit', (code, signal) => ok({ code, signal })));
    this.exited = exited.then((status) => {
      running.delete(child);
      log.end();
      return status;
    });
    for (const stream of [child.stdout, child.stderr]) {
      stream.on('data', (chunk) => {
        this.output += chunk.toString();
        log.write(chunk);
      });
    }
    const started = new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`server did not start:\n${this.output}`)), 10000);
      const check = () => {
        if (this.output.includes('Quorvel server started on')) {
          clearTimeout(timer);
          ok();
        }
      };
      child.stdout.on('data', check);
      exited.then(() => {
        clearTimeout(timer);
        fail(new Error(`server exited before it started:\n${this.output}`));
      });
    });
    await started;
  }

  get pid() {
    return this.child.pid;
  }

  // SIGTERM by PID, SIGKILL if the process has not exited after the timeout.
  async stop(timeoutMs = 10000) {
    if (!running.has(this.child)) return this.exited;
    process.kill(this.child.pid, 'SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }

  // Stops the process and starts it again on the same ports and directory.
  async restart() {
    await this.stop();
    await this.launch();
  }

  async remove() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
