// The tools that work inside the MCP server process, called by the official MCP SDK client
// against `corvane --mcp-server` while an app runs under tools/drive with a workspace open. The
// client validates every result against the protocol's schema, image items included.
//
//   node local_tools_check.mjs
//
// Environment: CORVANE_EXECUTABLE, MCP_CHECK_HOME (the app's HOME), MCP_CHECK_WORKSPACE (its
// workspace folder), MCP_CHECK_FIXTURES (a JSON object of PNG fixtures in Base64, by name) and
// MCP_CHECK_SCRATCH (a folder for the pictures handed to pngcheck).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const { CORVANE_EXECUTABLE: executable, MCP_CHECK_HOME: home, MCP_CHECK_WORKSPACE: workspace,
    MCP_CHECK_FIXTURES: fixturesFile, MCP_CHECK_SCRATCH: scratch } = process.env;
assert.ok(executable && home && workspace && fixturesFile && scratch, 'environment incomplete');
const fixtures = JSON.parse(readFileSync(fixturesFile, 'utf8'));

const transport = new StdioClientTransport({
    command: executable,
    args: ['--mcp-server'],
    env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' },
    stderr: 'pipe',
});
let stderr = '';
transport.stderr?.on('data', chunk => { stderr += chunk; });
const client = new Client({ name: 'corvane-sdk-local-tools', version: '1.0.0' });
await client.connect(transport);

const call = (name, args = {}) => client.callTool({ name, arguments: args });
const textOf = result => {
    assert.equal(result.content.length, 1, JSON.stringify(result));
    assert.equal(result.content[0].type, 'text');
    return result.content[0].text;
};
const failure = text => ({ content: [{ type: 'text', text }], isError: true });

const checks = [];
function check(name, body) { checks.push({ name, body }); }

check('capture_diff finds the changed box and draws a picture pngcheck accepts', async () => {
    const result = await call('corvane_capture_diff', { before_base64: fixtures.before, after_base64: fixtures.after });
    assert.equal(result.isError, false, JSON.stringify(result));
    const [image, summary] = result.content;
    assert.equal(image.type, 'image');
    assert.equal(image.mimeType, 'image/png');
    const counts = JSON.parse(summary.text);
    assert.deepEqual(Object.keys(counts), ['bbox', 'changed_pixels', 'changed_ratio', 'height', 'threshold',
        'total_pixels', 'width']);
    assert.deepEqual(counts.bbox, fixtures.box);
    assert.equal(counts.changed_pixels, fixtures.box[2] * fixtures.box[3]);
    assert.equal(counts.total_pixels, counts.width * counts.height);
    assert.equal(summary.text.includes('"threshold":0.10000000149011612'), true, summary.text);
    const picture = join(scratch, 'diff.png');
    writeFileSync(picture, Buffer.from(image.data, 'base64'));
    execFileSync('pngcheck', [picture]);  // throws on a bad file
    // ImageMagick counts the same pixels on the same pair.
    writeFileSync(join(scratch, 'before.png'), Buffer.from(fixtures.before, 'base64'));
    writeFileSync(join(scratch, 'after.png'), Buffer.from(fixtures.after, 'base64'));
    let magick = '';
    try {
        execFileSync('compare', ['-metric', 'AE', join(scratch, 'before.png'), join(scratch, 'after.png'), 'null:'],
            { stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (error) {
        magick = String(error.stderr);  // compare exits 1 when the images differ
    }
    assert.equal(Number(magick.trim()), counts.changed_pixels, magick);
});

check('capture_diff refusals are marked errors with the reason', async () => {
    assert.deepEqual(await call('corvane_capture_diff', { before_base64: fixtures.indexed, after_base64: fixtures.after }),
        failure('capture_diff failed: unsupported PNG format: (Indexed, Eight)'));
    assert.deepEqual(await call('corvane_capture_diff', {
        before_base64: `data:image/png;base64,${fixtures.before}`, after_base64: fixtures.after,
    }), failure('capture_diff failed: before_base64 decode: Invalid symbol 58, offset 4.'));
    const huge = await call('corvane_capture_diff', { before_base64: fixtures.oversized, after_base64: fixtures.after });
    assert.equal(huge.isError, true);
    assert.match(textOf(huge), /^capture_diff failed: png decode header: /);
    assert.equal(textOf(await call('corvane_ping')), 'pong');  // the server is still there
});

check('agent messages are posted, listed and audited', async () => {
    // Taken before the first post: a second boundary passed during the posts must not hide them.
    const seconds = Math.floor(Date.now() / 1000);
    const question = JSON.parse(textOf(await call('corvane_agent_question_ask', { body: 'which port?', from: 'claude' })));
    assert.match(question.id, /^q_[0-9a-f]+_[0-9a-f]{4,8}$/);
    assert.deepEqual(Object.keys(question), ['body', 'from', 'id', 'kind', 'ref', 'to', 'ts']);
    const answer = JSON.parse(textOf(await call('corvane_agent_answer_post', { body: '8080', ref: question.id })));
    assert.match(answer.id, /^a_[0-9a-f]+_[0-9a-f]{4,8}$/);
    const message = JSON.parse(textOf(await call('corvane_agent_message_post', { body: 'done', to: 'codex' })));
    assert.match(message.id, /^m_[0-9a-f]+_[0-9a-f]{4,8}$/);

    const listed = JSON.parse(textOf(await call('corvane_agent_message_list', { to: 'codex' })));
    assert.deepEqual(listed, { count: 1, messages: [message] });
    assert.deepEqual(await call('corvane_agent_message_post', { body: '' }), failure('error: body must not be empty'));

    // A line of the git write engine, ts in seconds, is found by a since_ts in milliseconds.
    appendFileSync(join(workspace, '.corvane', 'audit-log.jsonl'),
        `${JSON.stringify({ diff_len: 7, tool: 'command_write', ts: seconds + 1 })}\n`);
    const audit = JSON.parse(textOf(await call('corvane_audit_log_query', { since_ts: seconds * 1000 })));
    assert.deepEqual(audit.entries.map(e => e.tool).sort(),
        ['command_write', 'corvane_agent_answer_post', 'corvane_agent_message_post', 'corvane_agent_question_ask']);
});

check('sketch tools of a process that holds no sketch', async () => {
    assert.equal(textOf(await call('corvane_sketch_current_png')),
        'No sketch yet. Tell the user to open paint mode (⌘⇧P) and draw their intent first.');
    assert.deepEqual(await call('corvane_sketch_save', { name: 'a b' }),
        failure('invalid sketch name: must match [a-zA-Z0-9_-]{1,64} (got "a b")'));
    assert.deepEqual(await call('corvane_sketch_save', { name: 'plan' }), failure('no current sketch'));
    assert.equal(existsSync(join(workspace, '.corvane', 'sketches')), false);
});

mkdirSync(scratch, { recursive: true });
let failed = 0;
for (const { name, body } of checks) {
    try {
        await body();
        console.log(`ok - ${name}`);
    } catch (error) {
        failed += 1;
        console.log(`not ok - ${name}\n${error.stack ?? error}`);
    }
}
await client.close();
if (stderr) console.log(`server stderr:\n${stderr}`);
process.exit(failed ? 1 : 0);
