// Starting the workspace stand-in and connecting the MCP SDK's client to the bridge; shared by
// the end-to-end test and the demo.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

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
