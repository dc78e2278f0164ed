// What the browser test and the screenshot script share: free ports, a
// server started in a directory of its own, raw RESP requests.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// extraServer: more lines for the [server] section.
export async function startServer(binary, dir, extraServer = '') {
  const port = await freePort();
  const webPort = await freePort();
  fs.writeFileSync(path.join(dir, 'config.ini'),
    `[server]\nhost = 127.0.0.1\nport = ${port}\npassword = browserpass\n${extraServer}` +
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

// Closes the browser (when it started), stops the server and waits for it,
// and removes the temporary directories.
export async function tearDown(context, server, dirs) {
  if (context) await context.close();
  server.child.kill('SIGTERM');
  await new Promise((resolve) => server.child.once('exit', resolve));
  for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
}

// A few plain RESP requests, so the dashboard's hit and miss counters move.
export function resp(port, commands) {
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
