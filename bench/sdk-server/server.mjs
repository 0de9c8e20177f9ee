// The bridge's six tools served over stdio by the MCP TypeScript SDK, with answers made up in
// memory: what the bridge is measured against in bench/compare.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const instructions =
  "Lanternfold is a legal workspace on this computer. Through this connection you may list the " +
  "Matters the lawyer chose to share with you and their agents, and propose a new agent for one " +
  "of those Matters. A proposal does nothing until the lawyer reviews and approves it in " +
  "Lanternfold, choosing there which folder it may read, when it runs and which model it uses. " +
  "You may read how an agent's runs went (counts and states, never the documents), and pause an " +
  "agent only where the lawyer allowed it. You cannot read documents, choose files or folders, " +
  "or change, run or approve agents through this connection.";

const readOnly = { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false };

const server = new McpServer(
  { name: "lanternfold", title: "Lanternfold", version: "1.0.0" },
  { instructions, capabilities: { tools: { listChanged: false } } },
);

const answer = (text, data) => ({ content: [{ type: "text", text }], structuredContent: data });

const agent = {
  id: "agent-1",
  matterId: "matter-1",
  name: "Data room watch",
  duty: "reports what changed in the data room",
  state: "watching",
  lastRunAt: "2025-06-01T09:30:00Z",
  nextRunAt: "2025-06-02T09:30:00Z",
};

server.registerTool(
  "list_matters",
  {
    title: "List shared Matters",
    description:
      "Lists the Matters the lawyer allowed this app to see in Lanternfold: each Matter's id and name.",
    inputSchema: {},
    annotations: readOnly,
  },
  async () => answer("1 Matter.", { matters: [{ id: "matter-1", name: "Harbour lease" }] }),
);

server.registerTool(
  "list_agents",
  {
    title: "List agents",
    description:
      "Lists the agents in the Matters this app may see, or in one of them: name, what it does and " +
      "its state (waiting_for_approval, running, needs_review, access_needed, failed, paused, " +
      "stopped or watching). Nothing of their documents or results.",
    inputSchema: { matterId: z.string().describe("Only this Matter's agents.").optional() },
    annotations: readOnly,
  },
  async () => answer("1 agent.", { agents: [agent] }),
);

server.registerTool(
  "get_agent",
  {
    title: "Get an agent's state",
    description: "One agent's name, what it does, its state and when it last ran and runs next.",
    inputSchema: { agentId: z.string() },
    annotations: readOnly,
  },
  async ({ agentId }) => answer(`${agent.name}: ${agent.state}.`, { agent: { ...agent, id: agentId } }),
);

server.registerTool(
  "get_agent_run",
  {
    title: "How an agent's run went",
    description:
      "The latest run of an agent, or the run named: its state, when it ran, how many documents " +
      "were added, changed, removed or moved, and whether the lawyer has a result to review. Never " +
      "the documents' names or words.",
    inputSchema: { agentId: z.string(), runId: z.string().optional() },
    annotations: readOnly,
  },
  async ({ agentId, runId }) =>
    answer("The run finished.", {
      run: { agentId, id: runId ?? "run-1", state: "finished", added: 2, changed: 1, removed: 0, moved: 0 },
    }),
);

server.registerTool(
  "pause_agent",
  {
    title: "Pause an agent",
    description:
      "Pauses an agent in a Matter this app may see, when the lawyer allowed this app to pause " +
      "agents. Only the lawyer resumes it, in Lanternfold.",
    inputSchema: { agentId: z.string() },
    annotations: { readOnlyHint: false, destructiveHint: false, idempotentHint: true, openWorldHint: false },
  },
  async ({ agentId }) => answer("The agent is paused.", { agent: { ...agent, id: agentId, state: "paused" } }),
);

server.registerTool(
  "draft_agent",
  {
    title: "Propose an agent",
    description:
      "Proposes a standing agent for one Matter. The proposal is inert: it does nothing until the " +
      "lawyer reviews it in Lanternfold and approves it, choosing there the folder it may read, " +
      "when it runs and which model it uses - or declines it. You cannot choose its files, folder " +
      "or permissions. kind: data_room_watch, deadlines and new_documents report what changed in " +
      "the Matter's documents; matter_summary, status_update and custom carry out the instruction " +
      "as a request in the Matter.",
    inputSchema: {
      matterId: z.string().describe("A Matter id from list_matters."),
      name: z.string().min(1).max(80).describe("A short name the lawyer will recognise."),
      instruction: z
        .string()
        .min(1)
        .max(2000)
        .describe("What the agent should look for or do, in plain words, as the lawyer would write it."),
      kind: z
        .enum(["data_room_watch", "deadlines", "new_documents", "matter_summary", "status_update", "custom"])
        .optional(),
      schedule: z
        .enum(["manual", "on_change", "daily", "weekly"])
        .describe("When it would run. The lawyer may change it before approving.")
        .optional(),
      time: z
        .string()
        .regex(/^[0-2][0-9]:[0-5][0-9]$/)
        .describe("Local time for daily or weekly runs, HH:MM.")
        .optional(),
      weekday: z.number().int().min(0).max(6).describe("0 is Sunday; for weekly runs.").optional(),
    },
    annotations: { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false },
  },
  async ({ matterId, name }) =>
    answer("The proposal waits for the lawyer's approval.", {
      agent: { ...agent, id: "agent-2", matterId, name, state: "waiting_for_approval" },
    }),
);

await server.connect(new StdioServerTransport());
