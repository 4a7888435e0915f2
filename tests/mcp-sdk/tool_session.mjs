// A tool-calling session of the official MCP SDK client against `corvane --mcp-server`, driven
// line by line from standard input, so a test can call tools between its own looks at the app:
// each input line {"name", "arguments"} is answered by one output line, the tool result as the
// client received it (validated against the protocol's schema), or {"failure": text}.
//
//   node tool_session.mjs
//
// Environment: CORVANE_EXECUTABLE, MCP_CHECK_HOME (the app's HOME, so the server finds its
// bridge).
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const { CORVANE_EXECUTABLE: executable, MCP_CHECK_HOME: home } = process.env;
assert.ok(executable && home, 'CORVANE_EXECUTABLE and MCP_CHECK_HOME must be set');

const transport = new StdioClientTransport({
    command: executable,
    args: ['--mcp-server'],
    env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' },
    stderr: 'inherit',
});
const client = new Client({ name: 'corvane-sdk-session', version: '1.0.0' });
await client.connect(transport);
process.stdout.write(JSON.stringify({ ready: true }) + '\n');

for await (const line of createInterface({ input: process.stdin })) {
    if (line.trim() === '') continue;
    let answer;
    try {
        const { name, arguments: args } = JSON.parse(line);
        answer = await client.callTool({ name, arguments: args ?? {} }, undefined, { timeout: 120000 });
    } catch (error) {
        answer = { failure: String(error?.message ?? error) };
    }
    process.stdout.write(JSON.stringify(answer) + '\n');
}
await client.close();
