// Starting the workspace stand-in and connecting real MCP clients to the bridge (the v2 client
// on MCP 2026-07-28, SDK 1.32.2 on the handshake); shared by the end-to-end test and the demo.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client as V2Client } from '@modelcontextprotocol/client';
import { StdioClientTransport as V2StdioTransport } from '@modelcontextprotocol/client/stdio';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const PER_REQUEST_REVISION = '2026-07-28';

// Name and version of an installed client package, as the demo reports it (its package.json
// is not among what the package exports, so it is read as a file).
export async function packageOf(name) {
  const file = new URL(`./node_modules/${name}/package.json`, import.meta.url);
  const { version } = JSON.parse(await readFile(file, 'utf8'));
  return `${name} ${version}`;
}

// The mailbox root under a HOME.
export function aiAppsDirectory(home) {
  return join(home, 'Library', 'Application Support', 'Lanternfold', 'AI Apps');
}

export function binaryPath(variable) {
  const path = process.env[variable];
  if (!path) throw new Error(`Set ${variable} to the path of the binary.`);
  return path;
}

export function freshKey() {
  return randomBytes(24).toString('hex');
}

export async function makeTempHome() {
  return mkdtemp(join(tmpdir(), 'lanternfold-e2e-'));
}

export async function removeTempHome(home) {
  await rm(home, { recursive: true, force: true });
}

// Starts the stand-in and resolves once it said it is ready, that is once its open record is
// in the mailbox. stop() ends it with SIGTERM and resolves with its exit code.
export async function startStandin({ standin, home, key, sample, verbose = false }) {
  const args = ['--home', home];
  if (sample) args.push('--sample', sample);
  if (verbose) args.push('--verbose');
  // The key travels in the environment, not on the command line, where any user could see it.
  const child = spawn(standin, args, {
    env: { ...process.env, LANTERNFOLD_KEY: key },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  await new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error('The stand-in did not get ready in 10 s.')), 10_000);
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      if (seen.split('\n').some((line) => line.startsWith('ready'))) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`The stand-in ended before it was ready (${code}).`));
    });
  });
  return {
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

// Launches the bridge the way an AI desktop application does and runs the MCP handshake.
// Resolves with the client, the protocol version the bridge agreed to and what it wrote on
// standard error so far.
export async function connectBridge({ bridge, home, key, clientName = 'lanternfold-e2e' }) {
  const env = { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' };
  if (key !== undefined) env.LANTERNFOLD_KEY = key;
  const transport = new StdioClientTransport({ command: bridge, args: [], env, stderr: 'pipe' });
  // The SDK hands the negotiated version only to transports that ask for it.
  let protocolVersion;
  transport.setProtocolVersion = (version) => {
    protocolVersion = version;
  };
  let stderr = '';
  transport.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const client = new Client({ name: clientName, version: '1.0.0' });
  await client.connect(transport);
  return { client, protocolVersion, stderr: () => stderr };
}

// A script that notes each start in a file, then becomes the bridge: how many bridge processes
// a client started. count() resolves with the number of starts so far.
export async function countingLauncher({ bridge, dir }) {
  const starts = join(dir, 'starts');
  const command = join(dir, 'counted-bridge');
  const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;
  await writeFile(command, `#!/bin/sh\necho started >>${quoted(starts)}\nexec ${quoted(bridge)} "$@"\n`, {
    mode: 0o700,
  });
  return {
    command,
    async count() {
      const text = await readFile(starts, 'utf8').catch(() => '');
      return text.split('\n').filter(Boolean).length;
    },
    // The count once it reaches `expected`, or what it is after `ms`: a client may start its
    // kept process a moment after connect() resolves, and a busy machine widens that moment.
    async countReaching(expected, ms = 5000) {
      const until = Date.now() + ms;
      let seen = await this.count();
      while (seen < expected && Date.now() < until) {
        await new Promise((resolve) => setTimeout(resolve, 20));
        seen = await this.count();
      }
      return seen;
    },
  };
}

// Launches the bridge with the official v2 client. mode is the client's versionNegotiation
// mode ({ pin: '2026-07-28' }, 'auto' or 'legacy'). The client's own stdio transport probes
// server/discover on a second, short-lived process; inPlace uses a subclass of it, which the
// client probes on the one process it then keeps (what a host with its own transport gets).
// env defaults to HOME, PATH and the key, as the other helpers start the bridge; the client
// adds what it inherits by default. Resolves with
// the client, the revision it ended on, and what the bridge wrote on standard error so far;
// sent and received hold every message the client wrote and read.
export async function connectV2Client({
  command,
  args = [],
  home,
  key,
  env,
  mode = { pin: PER_REQUEST_REVISION },
  inPlace = false,
  clientName = 'lanternfold-e2e',
}) {
  if (!env) {
    env = { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' };
    if (key !== undefined) env.LANTERNFOLD_KEY = key;
  }
  const Transport = inPlace ? class InPlaceTransport extends V2StdioTransport {} : V2StdioTransport;
  const transport = new Transport({ command, args, env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const client = new V2Client({ name: clientName, version: '1.0.0' }, { versionNegotiation: { mode } });
  const sent = [];
  const received = [];
  await client.connect(transport);
  // Watched from here on, under what the client installed.
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push(message);
    return send(message, options);
  };
  const onmessage = transport.onmessage;
  transport.onmessage = (message, extra) => {
    received.push(message);
    onmessage?.(message, extra);
  };
  const protocolVersion = client.getNegotiatedProtocolVersion();
  return { client, protocolVersion, stderr: () => stderr, sent, received };
}

// Plays the workspace without answering: an open record naming this process, so that the
// bridge leaves its requests in the inbox, where nobody claims them.
export async function writeOpenRecord(home) {
  const root = aiAppsDirectory(home);
  await mkdir(root, { recursive: true, mode: 0o700 });
  await chmod(root, 0o700);
  const record = JSON.stringify({ at: Math.floor(Date.now() / 1000), pid: process.pid });
  await writeFile(join(root, 'open.json'), record, { mode: 0o600 });
}
