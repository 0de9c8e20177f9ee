// The AI apps people use, each driven by the scripted model on loopback, call the bridge's tools
// through the workspace stand-in. Each app is set up by the README's own block for it, run
// non-interactively with its own HOME, and checked for what the model received and what the
// stand-in served. Usage: node apps.mjs [APP...] with LANTERNFOLD_BRIDGE, LANTERNFOLD_STANDIN,
// LANTERNFOLD_SAMPLE, LANTERNFOLD_README and LANTERNFOLD_APPS_BIN (the apps' .bin folder) set;
// LANTERNFOLD_APPS_VERBOSE=1 prints each run's output and record, LANTERNFOLD_APPS_KEEP=1 keeps
// the apps' HOME folders (under LANTERNFOLD_APPS_SCRATCH, /var/tmp by default).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { basename, join } from 'node:path';

import { isOurs, startModelServer, PROMPT_MARK } from './model_server.mjs';

const bridge = required('LANTERNFOLD_BRIDGE');
const standin = required('LANTERNFOLD_STANDIN');
const sample = required('LANTERNFOLD_SAMPLE');
const readme = required('LANTERNFOLD_README');
const appsBin = required('LANTERNFOLD_APPS_BIN');
const scratch = process.env.LANTERNFOLD_APPS_SCRATCH ?? '/var/tmp';
const RUN_SECONDS = Number(process.env.LANTERNFOLD_APPS_RUN_SECONDS ?? 120);

const TOOLS = ['list_matters', 'list_agents', 'get_agent', 'get_agent_run', 'pause_agent', 'draft_agent'];
const NOT_OPEN = 'Lanternfold is not open on this computer. Open it, then ask again.';
const REFUSED_ARGUMENT = '"colour" is not an argument of get_agent.';
const MAY_PAUSE = 'agt-hs-deadlines';
const MAY_NOT_PAUSE = 'agt-hs-disclosure';
// Where the README's blocks have the bridge; the phase runs them with the one from the build.
const INSTALLED_BRIDGE = '/Applications/Lanternfold.app/Contents/MacOS/lanternfold-bridge';
const KEY_PLACEHOLDER = '<the connection key Lanternfold gave this app>';
const HOME_PLACEHOLDER = '/Users/<your user name>';

function required(name) {
  const value = process.env[name];
  if (!value) {
    console.error(`apps: set ${name}.`);
    process.exit(2);
  }
  return value;
}

// The fenced blocks of the README whose info string is "sh app-<tag>" or "json app-<tag>", by tag.
function appBlocks(text) {
  const blocks = new Map();
  let open = null;
  let lines = [];
  for (const line of text.split('\n')) {
    if (open !== null) {
      if (line.startsWith('```')) {
        assert.ok(!blocks.has(open), `the README's block app-${open} is there twice`);
        blocks.set(open, lines.join('\n'));
        open = null;
      } else {
        lines.push(line);
      }
      continue;
    }
    const opening = line.match(/^```(?:sh|json) app-([a-z-]+)$/);
    if (opening) {
      open = opening[1];
      lines = [];
    }
  }
  assert.equal(open, null, `the README's block app-${open} is never closed`);
  return blocks;
}

// What the app handed the model for one call, as one text, whatever its shape: a string, a list
// of text parts, or (Gemini CLI) an object whose "output" or "error" is the text.
function received(result) {
  if (!result) return '';
  const content = result.content;
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content
      .map((part) => (typeof part === 'string' ? part : (part.text ?? JSON.stringify(part))))
      .join('\n');
  }
  if (typeof content?.output === 'string') return content.output;
  if (typeof content?.error === 'string') return content.error;
  return JSON.stringify(content);
}

// Runs a command, resolving with its exit code and output; ended after `seconds`.
function run(command, args, { env, cwd, seconds = RUN_SECONDS, input = '' }) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
    });
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    child.stdin.end(input);
    // The phase is never silent for long, whatever an app does.
    const began = Date.now();
    const ticker = setInterval(() => {
      console.log(
        `       ... ${basename(command)} still running (${Math.round((Date.now() - began) / 1000)} s)`,
      );
    }, 10_000);
    const timer = setTimeout(() => {
      stderr += `\n(ended after ${seconds} s)`;
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }, seconds * 1000);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      clearInterval(ticker);
      resolve({ code: code ?? signal, stdout, stderr });
    });
  });
}

// The stand-in serving the sample under `home`, its served lines collected as it goes.
async function startStandin(home, key) {
  const child = spawn(standin, ['--home', home, '--sample', sample, '--verbose'], {
    env: { PATH: process.env.PATH, HOME: home, LANTERNFOLD_KEY: key },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const served = [];
  let partial = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    partial += chunk;
    const lines = partial.split('\n');
    partial = lines.pop();
    served.push(...lines);
  });
  await new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      if (seen.split('\n').some((line) => line.startsWith('ready'))) resolve();
    });
    child.once('exit', (code) => reject(new Error(`the stand-in ended before it was ready (${code})`)));
  });
  return {
    served,
    stop() {
      child.kill('SIGTERM');
      return new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}

function quoted(text) {
  return `'${text.replaceAll("'", "'\\''")}'`;
}

// The MCP revision an app spoke, from the first message it sent that names one.
async function revisionSpoken(sentLog) {
  const text = await readFile(sentLog, 'utf8').catch(() => '');
  for (const line of text.split('\n')) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      continue;
    }
    if (message.method === 'initialize') return `MCP ${message.params?.protocolVersion} (handshake)`;
    const revision = message.params?._meta?.['io.modelcontextprotocol/protocolVersion'];
    if (revision) return `MCP ${revision} (per request, ${message.method} first)`;
  }
  return 'no MCP revision it named';
}

const fakeKey = 'scripted-model-key-not-a-secret';

// Each app: how its README block is run, how it is asked one prompt, and what it does with a
// result. structured: the model gets structuredContent instead of the text; checksSchema: what
// the app tells the model when it refuses a call against the schema itself; hint: the argument
// the app adds to every tool.
const apps = [
  {
    id: 'claude-code',
    name: 'Claude Code',
    pkg: '@anthropic-ai/claude-code',
    bin: 'claude',
    structured: true,
    checksSchema: null,
    async prepare({ home, cwd, model }) {
      await writeFile(
        join(home, '.claude.json'),
        JSON.stringify({
          hasCompletedOnboarding: true,
          projects: { [cwd]: { hasTrustDialogAccepted: true } },
        }),
      );
      // Its settings' env: no update check, telemetry or error reports, and MCP tools offered
      // to the model directly rather than through its tool search.
      await mkdir(join(home, '.claude'), { recursive: true });
      await writeFile(
        join(home, '.claude', 'settings.json'),
        JSON.stringify({
          env: {
            CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
            DISABLE_AUTOUPDATER: '1',
            DISABLE_TELEMETRY: '1',
            DISABLE_ERROR_REPORTING: '1',
            ENABLE_TOOL_SEARCH: 'false',
          },
        }),
      );
      return { ANTHROPIC_BASE_URL: model, ANTHROPIC_API_KEY: fakeKey };
    },
    check: { args: ['mcp', 'list'], expect: /lanternfold.*Connected/ },
    ask: (prompt) => ['-p', prompt, '--allowedTools', 'mcp__lanternfold', '--output-format', 'json'],
    // The desktop applications' mcpServers file, which Claude Code reads as it stands.
    askWithFile: (prompt, file) => [
      '-p',
      prompt,
      '--mcp-config',
      file,
      '--strict-mcp-config',
      '--allowedTools',
      'mcp__lanternfold',
      '--output-format',
      'json',
    ],
  },
  {
    id: 'gemini-cli',
    name: 'Gemini CLI',
    pkg: '@google/gemini-cli',
    bin: 'gemini',
    structured: false,
    checksSchema: /params must NOT have additional properties/,
    hint: 'wait_for_previous',
    async prepare({ home, cwd, model }) {
      await mkdir(join(home, '.gemini'), { recursive: true });
      await writeFile(
        join(home, '.gemini', 'settings.json'),
        JSON.stringify({
          security: { auth: { selectedType: 'gemini-api-key' } },
          general: { disableAutoUpdate: true, disableUpdateNag: true },
          privacy: { usageStatisticsEnabled: false },
          telemetry: { enabled: false },
        }),
      );
      await writeFile(
        join(home, '.gemini', 'trustedFolders.json'),
        JSON.stringify({ [cwd]: 'TRUST_FOLDER' }),
      );
      return { GOOGLE_GEMINI_BASE_URL: model, GEMINI_API_KEY: fakeKey };
    },
    check: { args: ['mcp', 'list'], expect: /lanternfold.*Connected/ },
    ask: (prompt) => [
      '-p',
      prompt,
      '--yolo',
      '--model',
      'gemini-2.5-flash',
      '--output-format',
      'stream-json',
    ],
  },
  {
    id: 'qwen-code',
    name: 'Qwen Code',
    pkg: '@qwen-code/qwen-code',
    bin: 'qwen',
    structured: false,
    checksSchema: /must NOT have additional properties/,
    async prepare({ home, cwd, model }) {
      await mkdir(join(home, '.qwen'), { recursive: true });
      await writeFile(
        join(home, '.qwen', 'settings.json'),
        JSON.stringify({
          security: { auth: { selectedType: 'openai' } },
          modelProviders: {
            openai: [
              { id: 'scripted', name: 'Scripted model', baseUrl: `${model}/v1`, envKey: 'OPENAI_API_KEY' },
            ],
          },
          model: { name: 'scripted' },
          // The MCP tools are then offered to the model directly, not through its tool search.
          tools: { exclude: ['tool_search'] },
          general: { disableAutoUpdate: true, disableUpdateNag: true },
          privacy: { usageStatisticsEnabled: false },
          telemetry: { enabled: false },
        }),
      );
      return { OPENAI_API_KEY: fakeKey };
    },
    check: { args: ['mcp', 'list'], expect: /lanternfold.*Connected/ },
    ask: (prompt) => ['-p', prompt, '--yolo', '--output-format', 'stream-json'],
  },
  {
    id: 'opencode',
    name: 'opencode',
    pkg: 'opencode-ai',
    bin: 'opencode',
    structured: false,
    checksSchema: null,
    async prepare({ home, model }) {
      await mkdir(join(home, '.config', 'opencode'), { recursive: true });
      await writeFile(
        join(home, '.config', 'opencode', 'opencode.json'),
        JSON.stringify({
          $schema: 'https://opencode.ai/config.json',
          autoupdate: false,
          share: 'disabled',
          model: 'scripted/scripted',
          provider: {
            scripted: {
              npm: '@ai-sdk/openai-compatible',
              name: 'Scripted model',
              options: { baseURL: `${model}/v1`, apiKey: fakeKey },
              models: { scripted: { name: 'Scripted model', tool_call: true } },
            },
          },
        }),
      );
      return {
        OPENCODE_DISABLE_AUTOUPDATE: '1',
        OPENCODE_DISABLE_MODELS_FETCH: '1',
        OPENCODE_DISABLE_DEFAULT_PLUGINS: '1',
        OPENCODE_DISABLE_LSP_DOWNLOAD: '1',
        OPENCODE_DISABLE_CLAUDE_CODE: '1',
        OPENCODE_DISABLE_EXTERNAL_SKILLS: '1',
      };
    },
    check: { args: ['mcp', 'list'], expect: /lanternfold[\s\S]*connected/ },
    ask: (prompt) => ['run', '--format', 'json', prompt],
  },
  {
    id: 'codex',
    name: 'Codex CLI',
    pkg: '@openai/codex',
    bin: 'codex',
    structured: true,
    checksSchema: null,
    async prepare({ home, model }) {
      const codexHome = join(home, '.codex');
      await mkdir(codexHome, { recursive: true });
      await writeFile(
        join(codexHome, 'config.toml'),
        [
          'model = "scripted"',
          'model_provider = "scripted"',
          'approval_policy = "never"',
          'check_for_update_on_startup = false',
          '',
          '[model_providers.scripted]',
          'name = "Scripted model"',
          `base_url = "${model}/v1"`,
          'env_key = "SCRIPTED_MODEL_KEY"',
          'wire_api = "responses"',
          '',
          '[features]',
          'plugins = false',
          'remote_plugin = false',
          'apps = false',
          'in_app_updates = false',
          'daemon_updates = false',
          'daemon_auto_start = false',
          '',
          '[analytics]',
          'enabled = false',
          '',
          '[feedback]',
          'enabled = false',
          '',
          '[otel]',
          'exporter = "none"',
          '',
        ].join('\n'),
      );
      return { CODEX_HOME: codexHome, SCRIPTED_MODEL_KEY: fakeKey };
    },
    check: null,
    ask: (prompt) => ['exec', '--skip-git-repo-check', '--json', prompt],
  },
];

function scriptsFor(app) {
  const hint = app.hint ? { [app.hint]: true } : {};
  const agentIdFrom = (results) => {
    const text = results.map(received).join('\n');
    const found = text.match(/agt-[a-z]+-[a-z]+/);
    return found ? found[0] : 'agt-none-found';
  };
  return {
    list_matters: [() => [{ tool: 'list_matters', args: app.hint ? { [app.hint]: false } : {} }]],
    dependent: [
      () => [{ tool: 'list_agents' }],
      (steps) => [{ tool: 'get_agent', args: { agentId: agentIdFrom(steps[0].results), ...hint } }],
    ],
    pause_allowed: [() => [{ tool: 'pause_agent', args: { agentId: MAY_PAUSE } }]],
    pause_refused: [() => [{ tool: 'pause_agent', args: { agentId: MAY_NOT_PAUSE } }]],
    draft: [
      () => [
        {
          tool: 'draft_agent',
          args: {
            matterId: 'mtr-harbourside',
            name: 'Lease notices',
            instruction: 'Report every new notice under the lease.',
            kind: 'deadlines',
          },
        },
      ],
    ],
    refused_argument: [() => [{ tool: 'get_agent', args: { agentId: MAY_PAUSE, colour: 'red' } }]],
    not_open: [() => [{ tool: 'list_matters' }]],
    desktop_file: [() => [{ tool: 'list_matters' }]],
  };
}

async function main() {
  const wanted = process.argv.slice(2);
  const text = await readFile(readme, 'utf8');
  const blocks = appBlocks(text);
  const model = await startModelServer();
  let failures = 0;
  try {
    for (const app of apps) {
      if (wanted.length && !wanted.includes(app.id)) continue;
      failures += await runApp(app, blocks, model);
    }
  } finally {
    await model.close();
  }
  if (failures) {
    console.log(`apps: ${failures} check(s) FAILED`);
    process.exit(1);
  }
  console.log('apps: every check passed');
}

async function runApp(app, blocks, model) {
  const home = await mkdtemp(join(scratch, `lanternfold-apps-${app.id}-`));
  const cwd = join(home, 'work');
  await mkdir(cwd);
  const key = randomBytes(24).toString('hex');
  const extra = await app.prepare({ home, cwd, model: model.url });
  const env = {
    PATH: `${appsBin}:${process.env.PATH}`,
    HOME: home,
    LANG: 'C.UTF-8',
    TERM: 'dumb',
    NO_COLOR: '1',
    CI: '1',
    LANTERNFOLD_KEY: key,
    ...extra,
  };
  const binary = join(appsBin, app.bin);
  const said = (await run(binary, ['--version'], { env, cwd, seconds: 60 })).stdout;
  const version = (said.match(/\d+\.\d+\.\d+\S*/) ?? [said.trim()])[0];
  console.log(`\n== ${app.name} ${version} (${app.pkg})`);
  // The app starts the bridge through this, which keeps a copy of what the app sends it.
  const sentLog = join(home, 'sent-to-bridge.jsonl');
  const launcher = join(home, 'lanternfold-bridge');
  await writeFile(launcher, `#!/bin/bash\nexec ${quoted(bridge)} < <(exec tee -a ${quoted(sentLog)})\n`, {
    mode: 0o755,
  });
  let failed = 0;
  const standinProcess = await startStandin(home, key);
  let standinUp = standinProcess;
  const check = async (label, body) => {
    const began = Date.now();
    try {
      await body();
      console.log(`  ok   ${label} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
    } catch (error) {
      failed += 1;
      console.log(`  FAIL ${label}: ${error.message}`);
    }
  };
  const scripts = scriptsFor(app);
  let limits = 'was never asked for its tools';
  const ask = async (name, args = app.ask(`${PROMPT_MARK}${name}`)) => {
    model.script(name, scripts[name]);
    const from = standinUp ? standinUp.served.length : 0;
    const result = await run(binary, args, { env, cwd });
    const record = model.record(name);
    const served = standinUp ? standinUp.served.slice(from) : [];
    if (process.env.LANTERNFOLD_APPS_VERBOSE) {
      const shown = { ...record, offered: record.offered?.map((tool) => tool.name) };
      console.log(
        JSON.stringify(
          {
            name,
            code: result.code,
            stdout: result.stdout.slice(-1500),
            stderr: result.stderr.slice(-1500),
            record: shown,
            served: served.slice(0, 10),
          },
          null,
          1,
        ),
      );
    }
    const outcome = { ...result, record, served, results: record.steps.map((step) => step.results ?? []) };
    outcome.text = (step, index = 0) => received((outcome.results[step] ?? [])[index]);
    if (!record.finished) {
      throw new Error(
        `the app did not finish the script (exit ${result.code}): ${result.stderr.slice(-400)}`,
      );
    }
    return outcome;
  };

  try {
    await check("the README's block sets the app up", async () => {
      const block = blocks.get(app.id);
      assert.ok(block, `the README has no block app-${app.id}`);
      const script = block.replaceAll(INSTALLED_BRIDGE, launcher);
      const result = await run('bash', ['-euo', 'pipefail', '-c', script], { env, cwd, seconds: 120 });
      assert.equal(result.code, 0, result.stderr + result.stdout);
    });
    if (app.check) {
      await check(`connection check (${app.bin} ${app.check.args.join(' ')})`, async () => {
        const result = await run(binary, app.check.args, { env, cwd, seconds: 60 });
        assert.match(result.stdout + result.stderr, app.check.expect);
      });
    }
    if (app.askWithFile) {
      await check("the README's mcpServers file of the desktop applications", async () => {
        const block = blocks.get('desktop');
        assert.ok(block, 'the README has no block app-desktop');
        const file = join(home, 'desktop-mcp.json');
        await writeFile(
          file,
          block
            .replaceAll(INSTALLED_BRIDGE, launcher)
            .replaceAll(KEY_PLACEHOLDER, key)
            .replaceAll(HOME_PLACEHOLDER, home),
        );
        const outcome = await ask('desktop_file', app.askWithFile(`${PROMPT_MARK}desktop_file`, file));
        assert.match(outcome.text(0), /mtr-harbourside/);
        assert.equal(outcome.served.length, 1, outcome.served.join('\n'));
      });
    }
    await check('list_matters, the six tools offered', async () => {
      const outcome = await ask('list_matters');
      const offered = outcome.record.offered.map((tool) => tool.name);
      for (const tool of TOOLS)
        assert.ok(
          offered.some((name) => isOurs(name, tool)),
          `${tool} not offered: ${offered}`,
        );
      // Where the model gets structuredContent instead of the text, the descriptions carry what
      // the lawyer must know about a pause and a draft.
      const described = (tool) =>
        outcome.record.offered.find((offer) => isOurs(offer.name, tool)).description;
      assert.match(described('pause_agent'), /Only the lawyer resumes it, in Lanternfold\./);
      assert.match(
        described('draft_agent'),
        /it does nothing until the lawyer reviews it in Lanternfold and approves it/,
      );
      const draftName =
        outcome.record.offered.find((offer) => isOurs(offer.name, 'draft_agent')).schema?.properties?.name ??
        {};
      limits =
        'maxLength' in draftName
          ? "shows the model the schemas' limits"
          : 'leaves maxLength and the other limits out of the schemas it shows';
      if (app.hint) {
        const schema = outcome.record.offered.find((tool) => isOurs(tool.name, 'list_matters')).schema;
        assert.ok(schema.properties?.[app.hint], `the app no longer adds ${app.hint}`);
      }
      assert.match(outcome.text(0), /mtr-harbourside/);
      if (!app.structured) assert.match(outcome.text(0), /Lanternfold shares 2 Matters with this app/);
      assert.equal(outcome.served.length, 1, outcome.served.join('\n'));
      assert.match(outcome.served[0], /^list_matters \{\} from .* -> Lanternfold shares 2 Matters/);
    });
    await check(
      `list_agents then get_agent of an id from it${app.hint ? ` (${app.hint} set)` : ''}`,
      async () => {
        const outcome = await ask('dependent');
        const id = outcome.record.steps[1].calls[0].args.agentId;
        assert.match(id, /^agt-/);
        assert.match(outcome.text(1), new RegExp(id));
        assert.equal(outcome.served.length, 2, outcome.served.join('\n'));
        assert.match(outcome.served[0], /^list_agents \{\} from /);
        assert.ok(outcome.served[1].startsWith(`get_agent {"agentId":"${id}"} from `), outcome.served[1]);
      },
    );
    await check('pause_agent allowed', async () => {
      const outcome = await ask('pause_allowed');
      const got = outcome.text(0);
      if (app.structured) {
        assert.match(got, /"state":\s*"paused"/);
      } else {
        assert.match(got, /Only the lawyer resumes it, in Lanternfold\./);
      }
      assert.equal(outcome.served.length, 1, outcome.served.join('\n'));
      assert.match(
        outcome.served[0],
        new RegExp(`^pause_agent \\{"agentId":"${MAY_PAUSE}"\\} from .* -> Paused `),
      );
    });
    await check('pause_agent refused', async () => {
      const outcome = await ask('pause_refused');
      assert.match(outcome.text(0), /The lawyer has not allowed this app to pause .* so it was not paused\./);
      assert.match(outcome.served[0] ?? '', / -> refused: The lawyer has not allowed/);
    });
    await check('draft_agent', async () => {
      const outcome = await ask('draft');
      const got = outcome.text(0);
      if (app.structured) {
        assert.match(got, /"state":\s*"waiting_for_approval"/);
      } else {
        assert.match(got, /It does nothing until the lawyer reviews and approves it in Lanternfold\./);
      }
      assert.match(outcome.served[0] ?? '', /^draft_agent .* -> Proposed "Lease notices"/);
    });
    await check('an argument the bridge refuses', async () => {
      const outcome = await ask('refused_argument');
      const got = outcome.text(0);
      if (app.checksSchema) {
        assert.match(got, app.checksSchema);
      } else {
        assert.ok(got.includes(REFUSED_ARGUMENT), got);
      }
      assert.deepEqual(outcome.served, [], 'the workspace is never asked');
    });
    await standinProcess.stop();
    standinUp = null;
    await check('the workspace not open', async () => {
      const outcome = await ask('not_open');
      assert.ok(outcome.text(0).includes(NOT_OPEN), outcome.text(0));
    });
    console.log(`  speaks ${await revisionSpoken(sentLog)}; ${limits}`);
  } finally {
    if (standinUp) await standinUp.stop();
    if (!process.env.LANTERNFOLD_APPS_KEEP) await rm(home, { recursive: true, force: true });
  }
  return failed;
}

await main();
