// The demo conversation: the official v2 MCP client, pinned to MCP 2026-07-28 as an AI desktop
// application would be, launches the bridge from the entry of a client configuration file and
// works through the sample Matters of a running workspace stand-in.
// Environment: LANTERNFOLD_CLIENT_CONFIG, the configuration file ({"mcpServers": {"lanternfold":
// {"command", "args", "env"}}}).
import { readFile } from 'node:fs/promises';

import { PER_REQUEST_REVISION, connectV2Client, packageOf } from './lanternfold.mjs';

const story = [
  ['list_matters', {}],
  ['list_agents', { matterId: 'mtr-harbourside' }],
  ['get_agent', { agentId: 'agt-hs-deadlines' }],
  ['get_agent_run', { agentId: 'agt-hs-deadlines' }],
  ['pause_agent', { agentId: 'agt-hs-deadlines' }],
  ['pause_agent', { agentId: 'agt-hs-disclosure' }],
  [
    'draft_agent',
    {
      matterId: 'mtr-harbourside',
      name: 'Expert report deadlines',
      instruction:
        'Find every date by which an expert report, a reply or a joint statement is due under the court\'s orders. Quote the order and say who must act.',
      kind: 'deadlines',
    },
  ],
  ['list_agents', { matterId: 'mtr-harbourside' }],
];

function indented(text) {
  return text
    .split('\n')
    .map((line) => `    ${line}`)
    .join('\n');
}

const configurationPath = process.env.LANTERNFOLD_CLIENT_CONFIG;
if (!configurationPath) throw new Error('Set LANTERNFOLD_CLIENT_CONFIG to the client configuration file.');
const configuration = JSON.parse(await readFile(configurationPath, 'utf8'));
const entry = configuration.mcpServers.lanternfold;
console.log(`Client: ${await packageOf('@modelcontextprotocol/client')}, pinned to MCP ${PER_REQUEST_REVISION}`);
const { client, protocolVersion } = await connectV2Client({
  command: entry.command,
  args: entry.args,
  env: entry.env,
  mode: { pin: PER_REQUEST_REVISION },
  clientName: 'lanternfold-demo',
});
try {
  const server = client.getServerVersion();
  console.log(`Connected to ${server.title ?? server.name} ${server.version} ("${server.name}"), MCP protocol ${protocolVersion}`);
  const { tools } = await client.listTools();
  console.log(`Tools: ${tools.map((tool) => tool.name).join(', ')}`);
  for (const [name, args] of story) {
    const result = await client.callTool({ name, arguments: args });
    const text = result.content.map((block) => block.text ?? '').join('\n');
    console.log(`\n> ${name} ${JSON.stringify(args)}`);
    console.log(`  ${result.isError ? 'refused' : 'answer'}:`);
    console.log(indented(text));
  }
} finally {
  await client.close();
}
