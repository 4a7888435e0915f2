// Drives `corvane --mcp-server` with the official MCP TypeScript SDK client over stdio, the way an
// agent CLI does, and checks what a real client accepts: the handshake, the resources, every
// tool's input schema, and tool calls that reach (or fail to reach) the running app.
//
//   node check.mjs running|absent
//
// Environment: CORVANE_EXECUTABLE, MCP_CHECK_HOME (the HOME the app uses, so the server finds its
// bridge). The SDK's stdio transport passes only a few variables to the child, so HOME and
// everything the server should see are passed explicitly.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { GetPromptResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import Ajv2020 from 'ajv/dist/2020.js';

const phase = process.argv[2];
assert.ok(phase === 'running' || phase === 'absent', 'usage: node check.mjs running|absent');
const executable = process.env.CORVANE_EXECUTABLE;
const home = process.env.MCP_CHECK_HOME;
assert.ok(executable && home, 'CORVANE_EXECUTABLE and MCP_CHECK_HOME must be set');

const NOT_REACHABLE = 'Corvane Pro is not reachable right now — it is probably starting up or restarting. ' +
    'Nothing is broken: wait a few seconds and make the same call again. If it keeps failing, Corvane Pro is not running.';

async function connect(scopeArgs = []) {
    const transport = new StdioClientTransport({
        command: executable,
        args: ['--mcp-server', ...scopeArgs],
        env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' },
        stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr?.on('data', chunk => { stderr += chunk; });
    const client = new Client({ name: 'corvane-sdk-check', version: '1.0.0' });
    await client.connect(transport);
    return { client, stderr: () => stderr };
}

async function expectMcpError(promise, code, check) {
    try {
        await promise;
    } catch (error) {
        assert.ok(error instanceof McpError, `expected an McpError, got ${error}`);
        assert.equal(error.code, code, error.message);
        check?.(error);
        return;
    }
    assert.fail(`expected MCP error ${code}`);
}

const checks = [];
function check(name, body) { checks.push({ name, body }); }

check('handshake identifies the server', async ({ client }) => {
    assert.deepEqual(client.getServerVersion(),
        { name: 'corvane-mcp', title: 'Corvane MCP', version: '1.1.0', websiteUrl: 'https://corvane.app' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {}, resources: {} });
    assert.match(client.getInstructions(), /Corvane workspace/);
    assert.deepEqual(await client.ping(), {});
});

check('resources are listed and ping is read locally', async ({ client }) => {
    const { resources } = await client.listResources();
    assert.deepEqual(resources.map(r => r.uri), [
        'corvane://ping', 'corvane://workspace/info', 'corvane://workspace/tree', 'corvane://file/active',
        'corvane://selection/text', 'corvane://selection/html', 'corvane://element/active',
        'corvane://region/current.png',
    ]);
    const read = await client.readResource({ uri: 'corvane://ping' });
    assert.deepEqual(read.contents, [{ uri: 'corvane://ping', mimeType: 'text', text: 'pong' }]);
    await expectMcpError(client.readResource({ uri: 'corvane://PING' }), -32002, error => {
        assert.equal(error.message, 'MCP error -32002: resource_not_found');
        assert.deepEqual(error.data, { uri: 'corvane://PING' });
    });
});

check('every tool schema is accepted and compiles', async ({ client }) => {
    const { tools, nextCursor } = await client.listTools();  // the client validates the result
    assert.equal(nextCursor, undefined);
    assert.equal(tools.length, 146);
    const names = tools.map(t => t.name);
    assert.deepEqual(names, [...names].sort());
    const sdkValidator = new AjvJsonSchemaValidator();
    // Valid draft 2020-12 and free of keywords Ajv does not know. Formats such as "double" or
    // "uint32" are annotations agents may read; they are not checked here.
    const strict = new Ajv2020({ strict: true, allowUnionTypes: true, validateFormats: false, allErrors: true });
    for (const tool of tools) {
        assert.equal(tool.inputSchema.type, 'object', tool.name);
        assert.ok(typeof tool.description === 'string' && tool.description.length > 0, tool.name);
        // The SDK's own validator warns on console about formats it cannot check; compiling is
        // what matters here.
        const warn = console.warn;
        console.warn = () => {};
        try {
            sdkValidator.getValidator(tool.inputSchema);
        } finally {
            console.warn = warn;
        }
        try {
            strict.compile(tool.inputSchema);
        } catch (error) {
            assert.fail(`${tool.name}: ${error.message}`);
        }
    }
});

check('tool calls are answered or refused as the protocol says', async ({ client }) => {
    const ping = await client.callTool({ name: 'corvane_ping', arguments: {} });
    assert.deepEqual(ping, { content: [{ type: 'text', text: 'pong' }], isError: false });
    const bad = await client.callTool({ name: 'corvane_apply_edit', arguments: { path: 5, find: 'a', replace: 'b' } });
    assert.equal(bad.isError, true);
    assert.match(bad.content[0].text, /^failed to deserialize parameters: /);
    await expectMcpError(client.callTool({ name: 'no_such_tool', arguments: {} }), -32602,
        error => assert.equal(error.message, 'MCP error -32602: tool not found'));
    await expectMcpError(client.request({ method: 'prompts/get', params: { name: 'x' } }, GetPromptResultSchema),
        -32601, error => assert.equal(error.message, 'MCP error -32601: prompts/get'));
});

if (phase === 'running') {
    check('a tool call reaches the running app', async ({ client }) => {
        const result = await client.callTool({ name: 'corvane_workspace_info', arguments: {} });
        assert.equal(result.isError, false, JSON.stringify(result));
        const info = JSON.parse(result.content[0].text);
        assert.equal(typeof info, 'object');
        assert.ok(info !== null && !Array.isArray(info), result.content[0].text);
        const read = await client.readResource({ uri: 'corvane://workspace/info' });
        assert.equal(read.contents[0].mimeType, 'text');
        assert.equal(typeof JSON.parse(read.contents[0].text), 'object');
    });
} else {
    check('without the app, calls and reads say so', async ({ client }) => {
        const result = await client.callTool({ name: 'corvane_workspace_info', arguments: {} });
        assert.deepEqual(result, { content: [{ type: 'text', text: NOT_REACHABLE }], isError: true });
        await expectMcpError(client.readResource({ uri: 'corvane://workspace/info' }), -32002, error => {
            assert.equal(error.message, `MCP error -32002: ${NOT_REACHABLE}`);
            assert.deepEqual(error.data, { uri: 'corvane://workspace/info' });
        });
    });
}

check('a viewer session lists the 19 reading tools only', async () => {
    const viewer = await connect(['--mcp-scope', 'viewer']);
    try {
        const { tools } = await viewer.client.listTools();
        assert.equal(tools.length, 19);
        assert.equal(tools[0].name, 'corvane_active_file');
        assert.equal(tools.at(-1).name, 'recordings_search');
    } finally {
        await viewer.client.close();
    }
});

const session = await connect();
let failed = 0;
for (const { name, body } of checks) {
    try {
        await body(session);
        console.log(`ok - ${name}`);
    } catch (error) {
        failed += 1;
        console.log(`not ok - ${name}\n${error.stack ?? error}`);
    }
}
await session.client.close();
if (session.stderr()) console.log(`server stderr:\n${session.stderr()}`);
process.exit(failed ? 1 : 0);
