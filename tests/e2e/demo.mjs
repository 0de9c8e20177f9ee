// The demo conversation: an MCP client, as an AI desktop application would, launches the bridge
// and works through the sample Matters of a running workspace stand-in.
// Environment: LANTERNFOLD_BRIDGE (the binary), HOME and LANTERNFOLD_KEY (the stand-in's).
import { binaryPath, connectBridge } from './lanternfold.mjs';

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

const { client, protocolVersion } = await connectBridge({
  bridge: binaryPath('LANTERNFOLD_BRIDGE'),
  home: process.env.HOME,
  key: process.env.LANTERNFOLD_KEY,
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
