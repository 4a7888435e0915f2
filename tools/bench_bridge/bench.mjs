// Times MCP tool calls with the official SDK client, one session per server, calls taken in turn:
//   - corvane_workspace_info through `corvane --mcp-server` and the bridge to the running app,
//   - corvane_ping, answered in the MCP process,
//   - list_allowed_directories on the reference filesystem server (answered in its process).
//
//   node bench.mjs CALLS
//
// Environment: CORVANE_EXECUTABLE, BENCH_HOME (the HOME of the running app), BENCH_DIR (a folder
// for the reference server). Prints one JSON line.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { createRequire } from 'node:module';
import path from 'node:path';

const calls = Number(process.argv[2] ?? 300);
const executable = process.env.CORVANE_EXECUTABLE;
const home = process.env.BENCH_HOME;
const dir = process.env.BENCH_DIR;
if (!executable || !home || !dir) throw new Error('CORVANE_EXECUTABLE, BENCH_HOME and BENCH_DIR must be set');

async function connect(command, args, env) {
    const transport = new StdioClientTransport({ command, args, env, stderr: 'ignore' });
    const client = new Client({ name: 'corvane-bench-bridge', version: '1.0.0' });
    await client.connect(transport);
    return client;
}

const require = createRequire(import.meta.url);
const reference = path.join(path.dirname(require.resolve('@modelcontextprotocol/server-filesystem/package.json')),
    'dist', 'index.js');
const baseEnv = { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' };
const corvane = await connect(executable, ['--mcp-server'], baseEnv);
const filesystem = await connect(process.execPath, [reference, dir], baseEnv);

const series = {
    bridged_workspace_info: () => corvane.callTool({ name: 'corvane_workspace_info', arguments: {} }),
    local_ping: () => corvane.callTool({ name: 'corvane_ping', arguments: {} }),
    reference_list_allowed_directories: () => filesystem.callTool({ name: 'list_allowed_directories', arguments: {} }),
};
const times = Object.fromEntries(Object.keys(series).map(name => [name, []]));

async function timed(name) {
    const started = process.hrtime.bigint();
    const result = await series[name]();
    const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
    if (result.isError) throw new Error(`${name} failed: ${JSON.stringify(result.content)}`);
    return elapsed;
}

for (let i = 0; i < 20; i++) for (const name of Object.keys(series)) await timed(name);  // warm-up
for (let i = 0; i < calls; i++) for (const name of Object.keys(series)) times[name].push(await timed(name));

function percentile(values, p) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}
const round = value => Math.round(value * 1000) / 1000;
const out = { calls };
for (const [name, values] of Object.entries(times)) {
    out[`${name}_p50_ms`] = round(percentile(values, 50));
    out[`${name}_p90_ms`] = round(percentile(values, 90));
}
out.bridged_over_reference_p50 = round(out.bridged_workspace_info_p50_ms / out.reference_list_allowed_directories_p50_ms);
out.target_ratio = 1.0;
console.log(JSON.stringify(out));
await corvane.close();
await filesystem.close();
