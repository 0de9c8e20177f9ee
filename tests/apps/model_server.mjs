// A scripted model on 127.0.0.1 that speaks just enough of four vendors' streaming APIs for an AI
// app to carry tool calls: Anthropic Messages, OpenAI Responses, OpenAI chat completions and
// Gemini generateContent. The prompt names a script ("Lanternfold test: NAME"); each step of it
// asks for tool calls, and the server records the tools offered and what the app handed back.
import { createServer } from 'node:http';

export const PROMPT_MARK = 'Lanternfold test: ';
const FINAL_TEXT = 'Done.';

// A script is a list of steps; each step is a function of the results so far that returns the
// calls to ask for, as [{ tool, args }] with the bridge's own tool names.
export function startModelServer() {
  const scripts = new Map();
  const records = new Map();
  // Every response has an id of its own: an app may merge messages that share one.
  let answered = 0;
  const nextId = (prefix) => `${prefix}_${(answered += 1)}`;

  const server = createServer((request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => {
      body += chunk;
    });
    request.on('end', () => {
      let parsed = {};
      try {
        parsed = body ? JSON.parse(body) : {};
      } catch {
        parsed = {};
      }
      try {
        answer(request, response, parsed);
      } catch (error) {
        response.writeHead(500, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ error: { message: String(error) } }));
      }
    });
  });

  function recordOf(name) {
    if (!records.has(name)) records.set(name, { offered: null, steps: [], finished: false, requests: 0 });
    return records.get(name);
  }

  // The calls the script asks for next, read through the dialect from what the request holds:
  // the script's name, the tools offered, how many tool-call turns the model made so far and
  // every tool result the app handed back, matched to the step that asked for it.
  function scripted(dialect, body) {
    const text = JSON.stringify(body);
    const mark = text.match(/Lanternfold test: ([a-z_]+)/);
    const tools = dialect.tools(body);
    const ours = tools.some((tool) => isOurs(tool.name, 'list_matters'));
    // The app's own side requests (a title, a summary) get the final text.
    if (!mark || !ours || !scripts.has(mark[1])) return null;
    const name = mark[1];
    const record = recordOf(name);
    record.offered = tools;
    const { turns, results } = dialect.history(body);
    record.requests += 1;
    record.steps.forEach((step, index) => {
      if (index >= turns) return;
      const found = step.calls.map((call) =>
        results.find((result) => (result.id ? result.id.endsWith(call.id) : result.name === call.name)),
      );
      if (found.every(Boolean)) step.results = found;
    });
    const steps = scripts.get(name);
    // A model that keeps being asked without the script moving on says it is done.
    if (turns >= steps.length || record.requests > 4 * steps.length + 8) {
      record.finished = turns >= steps.length;
      return { calls: [] };
    }
    if (record.steps[turns]) return { calls: record.steps[turns].calls };
    const wanted = steps[turns](record.steps.slice(0, turns));
    const calls = wanted.map((call, index) => {
      const offered = tools.find((tool) => isOurs(tool.name, call.tool));
      const made = {
        id: `call_${name}_${turns}_${index}`,
        name: offered ? offered.name : call.tool,
        args: call.args ?? {},
      };
      if (offered?.namespace) Object.assign(made, { namespace: offered.namespace, bare: offered.bare });
      return made;
    });
    record.steps[turns] = { calls, results: null };
    return { calls };
  }

  function answer(request, response, body) {
    const url = new URL(request.url, 'http://127.0.0.1');
    const path = url.pathname;
    if (path.endsWith('/messages/count_tokens')) return json(response, { input_tokens: 100 });
    if (path.endsWith('/messages')) return anthropic(response, body);
    if (path.endsWith('/responses')) return responses(response, body);
    if (path.endsWith('/chat/completions')) return chat(response, body);
    if (path.endsWith(':countTokens')) return json(response, { totalTokens: 100 });
    if (path.includes(':streamGenerateContent')) return gemini(response, body, true);
    if (path.includes(':generateContent')) return gemini(response, body, false);
    if (path.endsWith('/models'))
      return json(response, { object: 'list', data: [{ id: 'scripted', object: 'model' }] });
    json(response, {}, 404);
  }

  // Anthropic Messages: tool_use blocks out, tool_result blocks back.
  const anthropicDialect = {
    tools: (body) =>
      (body.tools ?? []).map((t) => ({ name: t.name, description: t.description, schema: t.input_schema })),
    history(body) {
      const messages = body.messages ?? [];
      const turns = messages.filter(
        (m) =>
          m.role === 'assistant' && Array.isArray(m.content) && m.content.some((c) => c.type === 'tool_use'),
      ).length;
      const results = messages
        .filter((m) => m.role === 'user' && Array.isArray(m.content))
        .flatMap((m) => m.content.filter((c) => c.type === 'tool_result'))
        .map((c) => ({ id: c.tool_use_id, content: c.content, isError: c.is_error === true }));
      return { turns, results };
    },
  };

  function anthropic(response, body) {
    const plan = scripted(anthropicDialect, body);
    const calls = plan ? plan.calls : [];
    const content = calls.length
      ? calls.map((c) => ({ type: 'tool_use', id: `toolu_${c.id}`, name: c.name, input: c.args }))
      : [{ type: 'text', text: FINAL_TEXT }];
    const stop = calls.length ? 'tool_use' : 'end_turn';
    const message = {
      id: nextId('msg'),
      type: 'message',
      role: 'assistant',
      model: body.model ?? 'scripted',
      content: [],
      stop_reason: null,
      stop_sequence: null,
      usage: { input_tokens: 10, output_tokens: 1 },
    };
    if (!body.stream) return json(response, { ...message, content, stop_reason: stop });
    sse(response, (send) => {
      send('message_start', { type: 'message_start', message });
      content.forEach((block, index) => {
        if (block.type === 'text') {
          send('content_block_start', {
            type: 'content_block_start',
            index,
            content_block: { type: 'text', text: '' },
          });
          send('content_block_delta', {
            type: 'content_block_delta',
            index,
            delta: { type: 'text_delta', text: block.text },
          });
        } else {
          send('content_block_start', {
            type: 'content_block_start',
            index,
            content_block: { ...block, input: {} },
          });
          send('content_block_delta', {
            type: 'content_block_delta',
            index,
            delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) },
          });
        }
        send('content_block_stop', { type: 'content_block_stop', index });
      });
      send('message_delta', {
        type: 'message_delta',
        delta: { stop_reason: stop, stop_sequence: null },
        usage: { output_tokens: 5 },
      });
      send('message_stop', { type: 'message_stop' });
    });
  }

  // OpenAI Responses: function_call items out, function_call_output items back.
  const responsesDialect = {
    // A namespace holds one MCP server's tools; the call names the namespace and the bare tool.
    tools: (body) =>
      (body.tools ?? []).flatMap((t) => {
        if (t.type === 'function')
          return [{ name: t.name, description: t.description, schema: t.parameters }];
        if (t.type !== 'namespace') return [];
        return (t.tools ?? [])
          .filter((inner) => inner.type === 'function')
          .map((inner) => ({
            name: `${t.name}__${inner.name}`,
            namespace: t.name,
            bare: inner.name,
            description: inner.description,
            schema: inner.parameters,
          }));
      }),
    history(body) {
      const input = Array.isArray(body.input) ? body.input : [];
      let turns = 0;
      let inCalls = false;
      for (const item of input) {
        if (item.type === 'function_call' && !inCalls) turns += 1;
        inCalls = item.type === 'function_call';
      }
      const results = input
        .filter((item) => item.type === 'function_call_output')
        .map((item) => ({ id: item.call_id, content: item.output }));
      return { turns, results };
    },
  };

  function responses(response, body) {
    const plan = scripted(responsesDialect, body);
    const calls = plan ? plan.calls : [];
    const output = calls.length
      ? calls.map((c) => ({
          type: 'function_call',
          id: `fc_${c.id}`,
          call_id: c.id,
          ...(c.namespace ? { namespace: c.namespace, name: c.bare } : { name: c.name }),
          arguments: JSON.stringify(c.args),
          status: 'completed',
        }))
      : [
          {
            type: 'message',
            id: nextId('msg'),
            role: 'assistant',
            status: 'completed',
            content: [{ type: 'output_text', text: FINAL_TEXT, annotations: [] }],
          },
        ];
    const done = {
      id: nextId('resp'),
      object: 'response',
      status: 'completed',
      model: body.model ?? 'scripted',
      output,
      usage: {
        input_tokens: 10,
        input_tokens_details: { cached_tokens: 0 },
        output_tokens: 5,
        output_tokens_details: { reasoning_tokens: 0 },
        total_tokens: 15,
      },
    };
    if (!body.stream) return json(response, done);
    sse(response, (send) => {
      send('response.created', {
        type: 'response.created',
        response: { ...done, status: 'in_progress', output: [] },
      });
      output.forEach((item, index) => {
        send('response.output_item.added', { type: 'response.output_item.added', output_index: index, item });
        if (item.type === 'message')
          send('response.output_text.delta', {
            type: 'response.output_text.delta',
            output_index: index,
            content_index: 0,
            item_id: item.id,
            delta: FINAL_TEXT,
          });
        send('response.output_item.done', { type: 'response.output_item.done', output_index: index, item });
      });
      send('response.completed', { type: 'response.completed', response: done });
    });
  }

  // OpenAI chat completions: tool_calls out, role "tool" messages back.
  const chatDialect = {
    tools: (body) =>
      (body.tools ?? []).map((t) => ({
        name: t.function?.name ?? '',
        description: t.function?.description,
        schema: t.function?.parameters,
      })),
    history(body) {
      const messages = body.messages ?? [];
      const turns = messages.filter(
        (m) => m.role === 'assistant' && Array.isArray(m.tool_calls) && m.tool_calls.length,
      ).length;
      const results = messages
        .filter((m) => m.role === 'tool')
        .map((m) => ({ id: m.tool_call_id, content: m.content }));
      return { turns, results };
    },
  };

  function chat(response, body) {
    const plan = scripted(chatDialect, body);
    const calls = plan ? plan.calls : [];
    const base = {
      id: nextId('chatcmpl'),
      object: 'chat.completion.chunk',
      created: Math.floor(Date.now() / 1000),
      model: body.model ?? 'scripted',
    };
    const toolCalls = calls.map((c, index) => ({
      index,
      id: c.id,
      type: 'function',
      function: { name: c.name, arguments: JSON.stringify(c.args) },
    }));
    const finish = calls.length ? 'tool_calls' : 'stop';
    const usage = { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 };
    if (!body.stream) {
      const message = calls.length
        ? { role: 'assistant', content: null, tool_calls: toolCalls.map(({ index, ...c }) => c) }
        : { role: 'assistant', content: FINAL_TEXT };
      return json(response, {
        ...base,
        object: 'chat.completion',
        choices: [{ index: 0, message, finish_reason: finish }],
        usage,
      });
    }
    sse(response, (send) => {
      const delta = calls.length
        ? { role: 'assistant', content: null, tool_calls: toolCalls }
        : { role: 'assistant', content: FINAL_TEXT };
      send(null, { ...base, choices: [{ index: 0, delta, finish_reason: null }] });
      send(null, { ...base, choices: [{ index: 0, delta: {}, finish_reason: finish }], usage });
      response.write('data: [DONE]\n\n');
    });
  }

  // Gemini: functionCall parts out, functionResponse parts back.
  const geminiDialect = {
    tools: (body) =>
      (body.tools ?? [])
        .flatMap((t) => t.functionDeclarations ?? [])
        .map((f) => ({
          name: f.name,
          description: f.description,
          schema: f.parametersJsonSchema ?? f.parameters,
        })),
    history(body) {
      const contents = body.contents ?? [];
      const turns = contents.filter(
        (c) => c.role === 'model' && (c.parts ?? []).some((p) => p.functionCall),
      ).length;
      const results = contents
        .filter((c) => c.role === 'user')
        .flatMap((c) => c.parts ?? [])
        .filter((part) => part.functionResponse)
        .map((part) => ({
          id: part.functionResponse.id,
          name: part.functionResponse.name,
          content: part.functionResponse.response,
        }));
      return { turns, results };
    },
  };

  function gemini(response, body, stream) {
    const plan = scripted(geminiDialect, body);
    const calls = plan ? plan.calls : [];
    // The app's own side questions (whose turn it is next) want JSON text back.
    const wantsJson = body.generationConfig?.responseMimeType === 'application/json';
    const text = wantsJson ? JSON.stringify({ next_speaker: 'user', reasoning: FINAL_TEXT }) : FINAL_TEXT;
    const parts = calls.length
      ? calls.map((c) => ({ functionCall: { id: c.id, name: c.name, args: c.args } }))
      : [{ text }];
    const chunk = {
      candidates: [{ content: { role: 'model', parts }, finishReason: 'STOP', index: 0 }],
      usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 },
      modelVersion: 'scripted',
    };
    if (!stream) return json(response, chunk);
    sse(response, (send) => send(null, chunk));
  }

  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`,
        // Names a script; its record starts afresh.
        script(name, steps) {
          scripts.set(name, steps);
          records.delete(name);
        },
        record: (name) => recordOf(name),
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

// Whether an app's name for a tool is the bridge's tool: every app puts the server's name in it,
// and an app may have a tool of its own with the bare name (Qwen Code has a list_agents).
export function isOurs(name, tool) {
  return name.includes('lanternfold') && name.endsWith(tool);
}

function json(response, value, status = 200) {
  response.writeHead(status, { 'content-type': 'application/json' });
  response.end(JSON.stringify(value));
}

function sse(response, write) {
  response.writeHead(200, {
    'content-type': 'text/event-stream',
    'cache-control': 'no-cache',
    connection: 'keep-alive',
  });
  const send = (event, data) => {
    if (event) response.write(`event: ${event}\n`);
    response.write(`data: ${JSON.stringify(data)}\n\n`);
  };
  write(send);
  response.end();
}
