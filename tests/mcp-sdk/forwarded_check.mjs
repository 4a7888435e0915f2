// The tools that reach the running app's front-end and its request kinds, called with the official
// MCP TypeScript SDK client the way an agent calls them; the driver plays the front-end.
//
//   node forwarded_check.mjs running|absent
//
// Environment: CORVANE_EXECUTABLE; MCP_CHECK_HOME (the HOME the app uses); for "running" also
// CORVANE_DRIVE (tools/drive, with its state in CORVANE_DRIVE_DIR) and CHECK_WORKSPACE (a folder
// holding p.pdf, notes.md and clip.mp4). ABSENT_BODIES (comma-separated) names tools whose
// bodies are not in the build being tried.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync, existsSync } from 'node:fs';
import { promisify } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const run = promisify(execFile);
const phase = process.argv[2];
assert.ok(phase === 'running' || phase === 'absent', 'usage: node forwarded_check.mjs running|absent');
const executable = process.env.CORVANE_EXECUTABLE;
const home = process.env.MCP_CHECK_HOME;
assert.ok(executable && home, 'CORVANE_EXECUTABLE and MCP_CHECK_HOME must be set');

const NOT_REACHABLE = 'Corvane Pro is not reachable right now — it is probably starting up or restarting. ' +
    'Nothing is broken: wait a few seconds and make the same call again. If it keeps failing, Corvane Pro is not running.';
// 1x1 PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
// Bodies that wait for later subsystems and still answer that they are not available.
const WAITING = new Set([]);
// Tools left out of both checks while their bodies are not in a build being tried.
const ABSENT = new Set((process.env.ABSENT_BODIES ?? '').split(',').filter(Boolean));
// Bodies that work inside the MCP server process and so answer without the app.
const LOCAL = new Set(['corvane_ping', 'corvane_capture_diff', 'corvane_sketch_current_png', 'corvane_sketch_clear',
    'corvane_sketch_save',
    'corvane_agent_message_list', 'corvane_audit_log_query', 'corvane_agent_message_post', 'corvane_agent_question_ask',
    'corvane_agent_answer_post', 'check_duplicate', 'get_current_status', 'recordings_search', ...WAITING]);
// A call the SDK gives up on only when something is badly wrong: the app's own waits are shorter.
const CALL_TIMEOUT = { timeout: 120000 };

const text = (value, isError = false) => ({ content: [{ type: 'text', text: value }], isError });
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

async function connect() {
    const transport = new StdioClientTransport({
        command: executable,
        args: ['--mcp-server'],
        env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' },
        stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr?.on('data', chunk => { stderr += chunk; });
    const client = new Client({ name: 'corvane-forwarded-check', version: '1.0.0' });
    await client.connect(transport);
    return { client, stderr: () => stderr };
}

function call(client, name, args = {}) {
    return client.callTool({ name, arguments: args }, undefined, CALL_TIMEOUT);
}

// --- The driver as the front-end ---------------------------------------------------------------

async function drive(...argv) {
    const { stdout } = await run(process.env.CORVANE_DRIVE, argv, { env: process.env, maxBuffer: 64 << 20 });
    return stdout;
}

async function events(name) {
    return (await drive('events', name)).split('\n').filter(Boolean).map(line => JSON.parse(line));
}

// Polls until `find` returns something from the recorded events, or fails after a generous wait.
async function waitForEvent(name, find, what) {
    const deadline = Date.now() + 60000;
    for (;;) {
        const found = find(await events(name));
        if (found) return found;
        assert.ok(Date.now() < deadline, `no ${name} event for ${what}`);
        await sleep(100);
    }
}

const answered = new Set();

function unanswered(list, kind) {
    return list.filter(e => (kind === undefined || e.payload.kind === kind) && !answered.has(e.payload.request_id));
}

async function answer(requestId, value) {
    answered.add(requestId);
    await drive('call', 'set_rpc_response', JSON.stringify({ requestId, value }));
}

// The next front-end request of `kind` nobody answered yet.
async function nextRequest(kind) {
    return waitForEvent('corvane:cmd-rpc', list => unanswered(list, kind)[0], kind);
}

// Answers every front-end request as it comes with `value`, until stopped.
function answerEverything(value) {
    let running = true;
    const loop = (async () => {
        while (running) {
            for (const e of unanswered(await events('corvane:cmd-rpc'))) await answer(e.payload.request_id, value);
            await sleep(100);
        }
    })();
    return async () => { running = false; await loop; };
}

// --- Arguments ---------------------------------------------------------------------------------

// The smallest arguments a tool's schema accepts: each required member with a value of its type.
function minimalArguments(schema) {
    const args = {};
    for (const name of schema.required ?? []) {
        const property = schema.properties[name] ?? {};
        const types = [property.type].flat();
        if (types.includes('string')) args[name] = 'x';
        else if (types.includes('integer') || types.includes('number')) args[name] = 1;
        else if (types.includes('boolean')) args[name] = true;
        else if (types.includes('array')) args[name] = property.minItems ? Array(property.minItems).fill(1) : [];
        else args[name] = {};
    }
    return args;
}

// --- Checks ------------------------------------------------------------------------------------

const checks = [];
function check(name, body) { checks.push({ name, body }); }

if (phase === 'running') {
    const workspace = process.env.CHECK_WORKSPACE;

    check('one-way commands carry the whole record, absent fields as null', async ({ client }) => {
        assert.deepEqual(await call(client, 'corvane_zoom', { level: 1.5 }), text('{"kind":"zoom","queued":true}'));
        await call(client, 'corvane_close_tab', {});
        await call(client, 'corvane_replace_in_active', { find: 'a', replace: 'b' });
        const payload = kind => waitForEvent('corvane:cmd', list => list.find(e => e.payload.kind === kind), kind);
        assert.deepEqual((await payload('zoom')).payload, { args: { level: 1.5 }, kind: 'zoom' });
        assert.deepEqual((await payload('close_tab')).payload.args, { id: null });
        assert.deepEqual((await payload('replace_in_active')).payload.args, { all: false, find: 'a', replace: 'b' });
    });

    check('a capture is asked of the front-end and comes back as an image', async ({ client }) => {
        let pending = call(client, 'corvane_capture_viewport', {});
        let request = await nextRequest('capture_viewport');
        assert.deepEqual(request.payload.args, { full_page: false, pane: 'active' });
        assert.match(request.payload.request_id, /^corvane_capture_viewport-/);
        await answer(request.payload.request_id, { base64: PNG, full_page: false, height: 1, pane: 'active', width: 1 });
        assert.deepEqual(await pending, {
            content: [{ type: 'image', data: PNG, mimeType: 'image/png' },
                      { type: 'text', text: '{"full_page":false,"height":1,"pane":"active","width":1}' }],
            isError: false,
        });

        pending = call(client, 'corvane_capture_viewport', {});
        request = await nextRequest('capture_viewport');
        await answer(request.payload.request_id, { error: 'w and h must be > 0' });
        assert.deepEqual(await pending, text('capture failed: w and h must be > 0', true));
    });

    check('a burst of captures meets the rate limit', async ({ client }) => {
        await sleep(1500);  // the bucket refills to its full burst of eight
        const stop = answerEverything({ error: 'busy' });
        try {
            // More than a burst at once: however slowly a loaded machine starts them, at least one
            // finds the bucket empty (the limiter's own tests count the exact ninth).
            const results = await Promise.all(Array.from({ length: 16 }, () => call(client, 'corvane_capture_viewport')));
            const refused = results.filter(r => r.content[0].text.startsWith('rate-limited: '));
            assert.ok(refused.length >= 1, JSON.stringify(results));
            assert.ok(results.length - refused.length >= 8, JSON.stringify(results));
            for (const r of refused) {
                assert.match(r.content[0].text,
                    /^rate-limited: corvane_capture_viewport burst exhausted\. Retry after ~\d+ ms\.$/);
                assert.equal(r.isError, false);
            }
        } finally {
            await stop();
        }
    });

    check('dialogs and the layout map answer in their own words', async ({ client }) => {
        let pending = call(client, 'corvane_confirm', { prompt: 'Go?' });
        let request = await nextRequest('confirm');
        assert.deepEqual(request.payload.args, { prompt: 'Go?', timeout_ms: null });
        await answer(request.payload.request_id, true);
        assert.deepEqual(await pending, text('true'));

        // Nobody answers: the app's own wait ends it.
        assert.deepEqual(await call(client, 'corvane_confirm', { prompt: 'Still?', timeout_ms: 500 }),
            text('error: rpc timeout', true));
        answered.add((await nextRequest('confirm')).payload.request_id);

        pending = call(client, 'corvane_layout_map', {});
        request = await nextRequest('layout_map');
        assert.deepEqual(request.payload.args, { limit: 200, pane: 'active' });
        assert.match(request.payload.request_id, /^corvane_layout_map-/);
        await answer(request.payload.request_id, { error: 'x' });
        assert.deepEqual(await pending, text('layout_map failed: x', true));
    });

    check('app kinds: a citation link, the pushed thumbnail, scene detection', async ({ client }) => {
        await drive('call', 'mcp_bridge_set_workspace_root', JSON.stringify({ path: workspace }));
        const cited = await call(client, 'corvane_pdf_citation_anchor',
            { pdf_path: `${workspace}/p.pdf`, page: 7, rect: [10, 20.5, 300, 40], from_path: `${workspace}/notes.md` });
        assert.equal(cited.isError, false, JSON.stringify(cited));
        const links = `${workspace}/.corvane/links.json`;
        assert.ok(existsSync(links), 'no links file');
        assert.match(readFileSync(links, 'utf8'), /"page:7#rect=10,20\.5,300,40"/);

        assert.deepEqual(await call(client, 'corvane_active_file_thumbnail', {}),
            text('bridge error: no thumbnail captured yet (pause / seek the video to refresh)', true));
        await drive('call', 'mcp_bridge_set_video_thumbnail',
            JSON.stringify({ thumb: { png_base64: PNG, width: 1, height: 1, captured_at: 1 } }));
        assert.deepEqual(await call(client, 'corvane_active_file_thumbnail', {}),
            { content: [{ type: 'image', data: PNG, mimeType: 'image/png' }], isError: false });

        const scenes = await call(client, 'corvane_video_scene_detect', { file_path: `${workspace}/clip.mp4` });
        assert.equal(scenes.content.length, 1, JSON.stringify(scenes));
        const data = scenes.content[0].text;
        assert.equal(scenes.isError, false, data);
        // The app's data pretty-printed: two-space indent, keys in order, the defaults it was sent.
        const parsed = JSON.parse(data);
        assert.match(data, /^\{\n  "/);
        assert.deepEqual(Object.keys(parsed), Object.keys(parsed).sort());
        assert.equal(parsed.file, `${workspace}/clip.mp4`);
        assert.equal(parsed.threshold, 0.4);
    });

    check('every tool has a body but the one that waits for a later subsystem', async ({ client }) => {
        const stop = answerEverything(null);
        try {
            const { tools } = await client.listTools();
            for (const tool of tools) {
                const result = await call(client, tool.name, minimalArguments(tool.inputSchema));
                const said = result.content[0]?.text;
                // Browser kinds keep answering this in the app's words until the browser sessions
                // exist; the app-stopped check tells those bodies apart.
                if (WAITING.has(tool.name) || ABSENT.has(tool.name) || tool.name.startsWith('browser_')) continue;
                assert.notEqual(said, `${tool.name}: not available in this build`, tool.name);
            }
        } finally {
            await stop();
        }
    });
} else {
    check('with the app stopped every bridge-bound tool says so and local ones still answer', async ({ client }) => {
        const { tools } = await client.listTools();
        for (const tool of tools) {
            const result = await call(client, tool.name, minimalArguments(tool.inputSchema));
            if (ABSENT.has(tool.name)) continue;
            if (WAITING.has(tool.name)) {
                assert.deepEqual(result, text(`${tool.name}: not available in this build`, true), tool.name);
            } else if (LOCAL.has(tool.name)) {
                assert.notEqual(result.content[0]?.text, NOT_REACHABLE, tool.name);
            } else {
                assert.deepEqual(result, text(NOT_REACHABLE, true), tool.name);
            }
        }
    });
}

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
