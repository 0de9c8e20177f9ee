// Real MCP clients drive the real bridge, which forwards every call through the mailbox to the
// workspace stand-in serving the committed sample: one table of clients, each through the same
// cases. Then a cancelled call, through a workspace the test plays itself.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  PER_REQUEST_REVISION,
  aiAppsDirectory,
  binaryPath,
  connectBridge,
  connectV2Client,
  countingLauncher,
  freshKey,
  makeTempHome,
  removeTempHome,
  startStandin,
  writeOpenRecord,
} from './lanternfold.mjs';

const bridge = binaryPath('LANTERNFOLD_BRIDGE');
const standin = binaryPath('LANTERNFOLD_STANDIN');

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// starts: how many bridge processes the client may start to connect. The v2 client's own stdio
// transport asks server/discover on a short-lived second process before it starts the one it
// keeps; probing in place, it needs only the one.
const clients = [
  {
    label: 'the v2 client pinned to 2026-07-28',
    revision: PER_REQUEST_REVISION,
    starts: 2,
    connect: (options) => connectV2Client({ ...options, mode: { pin: PER_REQUEST_REVISION } }),
  },
  {
    label: 'the v2 client in auto mode, probing on the one process',
    revision: PER_REQUEST_REVISION,
    starts: 1,
    connect: (options) => connectV2Client({ ...options, mode: 'auto', inPlace: true }),
  },
  {
    label: 'SDK 1.32.2 on the handshake',
    revision: '2025-11-25',
    starts: 1,
    connect: ({ command, ...options }) => connectBridge({ bridge: command, ...options }),
  },
];

let launchers = 0;
async function launcherIn(home) {
  const dir = join(home, `launcher-${++launchers}`);
  await mkdir(dir, { mode: 0o700 });
  return countingLauncher({ bridge, dir });
}

for (const kind of clients) describe(`the bridge under ${kind.label}, against the stand-in`, () => {
  let home;
  let key;
  let workspace;
  let launcher;
  let connection;

  before(async () => {
    home = await makeTempHome();
    key = freshKey();
    workspace = await startStandin({ standin, home, key });
    launcher = await launcherIn(home);
    connection = await kind.connect({ command: launcher.command, home, key });
  });

  after(async () => {
    await connection?.client.close();
    await workspace?.stop();
    if (home) await removeTempHome(home);
  });

  const call = (name, args = {}) => connection.client.callTool({ name, arguments: args });

  test(`ends on ${kind.revision} with ${kind.starts} bridge start(s) and lists the six tools`, async () => {
    assert.equal(connection.protocolVersion, kind.revision);
    assert.equal(await launcher.countReaching(kind.starts), kind.starts);
    assert.equal(connection.client.getServerVersion().name, 'lanternfold');
    // listTools validates the catalogue against the client's own schemas.
    const { tools } = await connection.client.listTools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      ['list_matters', 'list_agents', 'get_agent', 'get_agent_run', 'pause_agent', 'draft_agent'],
    );
    assert.deepEqual(
      tools.map((tool) => tool.annotations.readOnlyHint),
      [true, true, true, true, false, false],
    );
    assert.deepEqual(tools[5].inputSchema.required, ['matterId', 'name', 'instruction']);
  });

  // Read-only calls, and refusals that change nothing, so their order does not matter.
  const cases = [
    {
      name: 'list_matters gives only the shared Matters',
      tool: 'list_matters',
      check: (data) =>
        assert.deepEqual(
          data.matters.map((matter) => matter.id),
          ['mtr-harbourside', 'mtr-orchard-lane'],
        ),
      text: /shares 2 Matters/,
    },
    {
      name: 'list_agents without a Matter gives the agents of every shared Matter',
      tool: 'list_agents',
      check: (data) => {
        assert.equal(data.agents.length, 8);
        assert.ok(data.agents.every((agent) => agent.matterId !== 'mtr-vance-estate'));
      },
      text: /^8 agents in the Matters shared with this app:/,
    },
    {
      name: 'list_agents with a Matter gives only its agents',
      tool: 'list_agents',
      args: { matterId: 'mtr-orchard-lane' },
      check: (data) => {
        assert.equal(data.matterId, 'mtr-orchard-lane');
        assert.deepEqual(
          data.agents.map((agent) => [agent.id, agent.state]),
          [
            ['agt-ol-dataroom', 'running'],
            ['agt-ol-consents', 'failed'],
            ['agt-ol-summary', 'stopped'],
            ['agt-ol-closing', 'waiting_for_approval'],
          ],
        );
      },
      text: /^4 agents in Brightwell Health/,
    },
    {
      name: 'get_agent tells state, schedule and runs',
      tool: 'get_agent',
      args: { agentId: 'agt-hs-status' },
      check: (data) => {
        assert.equal(data.agent.state, 'needs_review');
        assert.equal(data.agent.schedule, 'weekly');
        assert.equal(data.agent.lastRunAt, '2026-12-18T16:00:03Z');
        assert.equal(data.agent.nextRunAt, '2026-12-25T16:00:00Z');
      },
      text: /runs every Friday at 16:00/,
    },
    {
      name: 'get_agent_run without a run id gives the latest run',
      tool: 'get_agent_run',
      args: { agentId: 'agt-hs-deadlines' },
      check: (data) =>
        assert.deepEqual(
          [data.run.id, data.run.documentsAdded, data.run.documentsChanged, data.run.documentsRemoved,
            data.run.documentsMoved, data.run.hasResultToReview],
          ['run-hs-deadlines-0419', 2, 3, 1, 2, true],
        ),
      text: /2 added, 3 changed, 1 removed, 2 moved\. The lawyer has a result to review/,
    },
    {
      name: 'get_agent_run with a run id gives that run',
      tool: 'get_agent_run',
      args: { agentId: 'agt-hs-deadlines', runId: 'run-hs-deadlines-0412' },
      check: (data) => assert.equal(data.run.documentsAdded, 4),
      text: /^Run run-hs-deadlines-0412 /,
    },
    {
      name: 'get_agent_run of an agent that never ran says so',
      tool: 'get_agent_run',
      args: { agentId: 'agt-ol-closing' },
      check: (data) => assert.equal(data.run, null),
      text: /has not run yet/,
    },
    {
      name: 'an agent of a Matter that is not shared is unknown',
      tool: 'get_agent',
      args: { agentId: 'agt-ve-newdocs' },
      isError: true,
      text: /^Lanternfold has no agent "agt-ve-newdocs" that this app may see\.$/,
    },
    {
      name: 'list_agents of a Matter that is not shared is refused',
      tool: 'list_agents',
      args: { matterId: 'mtr-vance-estate' },
      isError: true,
      text: /no Matter "mtr-vance-estate"/,
    },
    {
      name: 'an unknown run is refused',
      tool: 'get_agent_run',
      args: { agentId: 'agt-hs-deadlines', runId: 'run-nope' },
      isError: true,
      text: /no run "run-nope"/,
    },
    {
      name: 'pause_agent where the lawyer did not allow it is refused',
      tool: 'pause_agent',
      args: { agentId: 'agt-ol-consents' },
      isError: true,
      text: /has not allowed this app to pause Change-of-control consents/,
    },
    {
      name: 'draft_agent of a kind not offered to AI apps is refused',
      tool: 'draft_agent',
      args: { matterId: 'mtr-harbourside', name: 'Playbook', instruction: 'Check.', kind: 'playbook_review' },
      isError: true,
      text: /no agent kind "playbook_review".*No agent was proposed\.$/,
    },
    {
      name: 'the bridge itself refuses a call without its required argument',
      tool: 'get_agent',
      isError: true,
      text: /^Give the agent's id as "agentId"\.$/,
    },
  ];

  for (const { name, tool, args, isError = false, text, check } of cases) {
    test(name, async () => {
      const result = await call(tool, args);
      assert.equal(result.isError, isError);
      assert.match(textOf(result), text);
      if (check) check(result.structuredContent);
      else assert.equal(result.structuredContent, undefined);
    });
  }

  test('pause_agent pauses once, then says the agent is already paused', async () => {
    const first = await call('pause_agent', { agentId: 'agt-hs-deadlines' });
    assert.equal(first.isError, false);
    assert.match(textOf(first), /^Paused Court and notice deadlines/);
    assert.deepEqual([first.structuredContent.changed, first.structuredContent.agent.state], [true, 'paused']);

    const again = await call('pause_agent', { agentId: 'agt-hs-deadlines' });
    assert.equal(again.isError, false);
    assert.match(textOf(again), /already paused; nothing was changed/);
    assert.equal(again.structuredContent.changed, false);

    const listed = await call('list_agents', { matterId: 'mtr-harbourside' });
    const agent = listed.structuredContent.agents.find((item) => item.id === 'agt-hs-deadlines');
    assert.equal(agent.state, 'paused');
  });

  test('draft_agent adds a proposal waiting for approval, with the kind\'s presets', async () => {
    const drafted = await call('draft_agent', {
      matterId: 'mtr-orchard-lane',
      name: 'Regulatory approvals',
      instruction: 'Track every filing with the health regulator and when an answer is due.',
      kind: 'status_update',
    });
    assert.equal(drafted.isError, false);
    const agent = drafted.structuredContent.agent;
    assert.deepEqual(
      [agent.state, agent.schedule, agent.weekday, agent.time, agent.matterId],
      ['waiting_for_approval', 'weekly', 5, '16:00', 'mtr-orchard-lane'],
    );
    assert.match(textOf(drafted), /does nothing until the lawyer reviews and approves it in Lanternfold/);

    const listed = await call('list_agents', { matterId: 'mtr-orchard-lane' });
    assert.ok(listed.structuredContent.agents.some((item) => item.id === agent.id));
  });

  test('a bridge with another key is refused by the workspace', async () => {
    const stranger = await kind.connect({ command: bridge, home, key: freshKey() });
    try {
      const result = await stranger.client.callTool({ name: 'list_matters', arguments: {} });
      assert.equal(result.isError, true);
      assert.match(textOf(result), /does not recognise this app's connection key/);
    } finally {
      await stranger.client.close();
    }
  });

  test('the bridge wrote nothing on standard error', () => {
    assert.equal(connection.stderr(), '');
  });

  // Last: it ends the stand-in.
  test('once the stand-in ends on SIGTERM, the bridge says Lanternfold is not open', async () => {
    assert.equal(await workspace.stop(), 0);
    assert.equal(
      existsSync(join(aiAppsDirectory(home), 'open.json')),
      false,
    );
    const result = await call('list_matters');
    assert.equal(result.isError, true);
    assert.equal(textOf(result), 'Lanternfold is not open on this computer. Open it, then ask again.');
  });
});

// The bridge reads its input while a per-request call waits, and withdraws the request nobody claimed.
describe('a per-request call cancelled while its request waits unclaimed', () => {
  let home;
  let connection;

  before(async () => {
    home = await makeTempHome();
    await writeOpenRecord(home);
    connection = await connectV2Client({ command: bridge, home, key: freshKey(), inPlace: true });
  });

  after(async () => {
    await connection?.client.close();
    if (home) await removeTempHome(home);
  });

  test('is withdrawn from the inbox and gets no reply', async () => {
    const inbox = join(aiAppsDirectory(home), 'inbox');
    const requests = async () =>
      (await readdir(inbox).catch(() => [])).filter((name) => name.endsWith('.json'));
    const cancel = new AbortController();
    const pending = connection.client.callTool(
      { name: 'pause_agent', arguments: { agentId: 'agt-hs-deadlines' } },
      { signal: cancel.signal },
    );
    pending.catch(() => {});
    // Cancelled only once the bridge has left the request: before that there is nothing to withdraw.
    for (let looks = 0; (await requests()).length === 0; ++looks) {
      assert.ok(looks < 2000, 'the bridge left no request in the inbox');
      await sleep(5);
    }
    cancel.abort('the user stopped it');
    await assert.rejects(pending);

    const call = connection.sent.find((message) => message.method === 'tools/call');
    assert.ok(
      connection.sent.some(
        (message) => message.method === 'notifications/cancelled' && message.params.requestId === call.id,
      ),
      'the client sent no cancellation',
    );
    // The bridge answers in order, so this reply comes after it dealt with the cancellation.
    const next = await connection.client.callTool({ name: 'get_agent', arguments: {} });
    assert.equal(next.isError, true);
    assert.deepEqual(await readdir(inbox), []);
    assert.equal(connection.received.filter((message) => message.id === call.id).length, 0);
    assert.equal(connection.stderr(), '');
  });
});
