// The bridge script (resources/orvane-bridge.js) against this service: pairing, jobs run by fake agents,
// permission requests (over the Agent Client Protocol, and through the permission tool a Claude Code run asks),
// the 429 switch, a damaged configuration, and the bridge ending with its reader.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService, client, request, openEventStream } from '../test_support/helpers.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const bridgeScript = path.resolve(here, '../../resources/orvane-bridge.js');
const fakeAcpAgent = path.resolve(here, '../test_support/fake_acp_agent.cjs');

let svc;
let tab;
let scratch;
before(async () => {
  svc = await startService();
  tab = client(svc.port);
  await tab.signIn();
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-bridge-test-'));
  // Fake Codex and Claude Code for the bridge's non-interactive runs.
  fs.mkdirSync(path.join(scratch, 'bin'));
  fs.writeFileSync(
    path.join(scratch, 'bin', 'codex'),
    '#!/bin/sh\n[ "$1" = exec ] || exit 2\necho "working in $(pwd)"\necho "policy: $3 $4"\n' +
      'for prompt; do :; done\necho "prompt: $prompt"\nexit 0\n',
    { mode: 0o755 },
  );
  fs.writeFileSync(path.join(scratch, 'bin', 'claude'), fakeClaudeSource, { mode: 0o755 });
});
after(async () => {
  await svc.close();
  fs.rmSync(scratch, { recursive: true, force: true });
});


// Stands in for `claude -p`: starts the permission prompt tool named by --permission-prompt-tool from the
// servers of --mcp-config, as Claude Code does, speaks the Model Context Protocol to it, asks about one Bash
// command and acts on the decision.
const fakeClaudeSource = `#!/usr/bin/env node
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const args = process.argv.slice(2);
const after = (flag) => args[args.indexOf(flag) + 1];
if (args[0] !== '-p' || !args.includes('--')) process.exit(2);
const prompt = after('--');
const configText = after('--mcp-config');
const config = JSON.parse(configText.startsWith('{') ? configText : fs.readFileSync(configText, 'utf8'));
const [, serverName, toolName] = after('--permission-prompt-tool').match(/^mcp__(.+?)__(.+)$/);
const server = config.mcpServers[serverName];
const child = spawn(server.command, server.args, { env: { ...process.env, ...server.env }, stdio: ['pipe', 'pipe', 'inherit'] });
const waiting = new Map();
let nextId = 1;
let buffered = '';
child.stdout.setEncoding('utf8').on('data', (text) => {
  buffered += text;
  for (let end; (end = buffered.indexOf('\\n')) >= 0; buffered = buffered.slice(end + 1)) {
    const message = JSON.parse(buffered.slice(0, end));
    waiting.get(message.id)?.(message);
  }
});
const write = (message) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\\n');
const call = (method, params) => new Promise((resolve) => { const id = nextId++; waiting.set(id, resolve); write({ id, method, params }); });
(async () => {
  console.log('asked: ' + prompt);
  await call('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'fake-claude', version: '0' } });
  write({ method: 'notifications/initialized' });
  const listed = await call('tools/list', {});
  if (!listed.result.tools.some((tool) => tool.name === toolName)) process.exit(3);
  const answer = await call('tools/call', { name: toolName, arguments: { tool_name: 'Bash', input: { command: 'npm test' }, tool_use_id: 'toolu_01' } });
  const decision = JSON.parse(answer.result.content[0].text);
  console.log(decision.behavior === 'allow' ? 'ran: ' + decision.updatedInput.command : 'denied: ' + decision.message);
  child.stdin.end();
})();
`;

// Runs the bridge with its output collected; `waitFor` resolves once a line matches.
// The bridge leads a process group of its own, as the application starts it. With `viaParent` it is started
// by an intermediate process that the test can kill, standing in for the application.
function startBridge(args, { config = path.join(scratch, `config-${Math.random()}.json`), env = {}, viaParent = false } = {}) {
  const bridgeArgs = [bridgeScript, ...args, '--server', svc.base];
  const parentCode = `const c = require('node:child_process').spawn(process.execPath, ${JSON.stringify(bridgeArgs)}, { stdio: 'inherit', detached: true });
    process.stderr.write('bridge pid ' + c.pid + '\\n'); setInterval(() => {}, 1000);`;
  const child = spawn(process.execPath, viaParent ? ['-e', parentCode] : bridgeArgs, {
    detached: !viaParent,
    env: {
      ...process.env,
      PATH: `${path.join(scratch, 'bin')}:${process.env.PATH}`,
      ORVANE_BRIDGE_CONFIG: config,
      ORVANE_BRIDGE_JOB_POLL_MS: '100',
      ORVANE_BRIDGE_RETRY_MS: '100',
      ORVANE_BRIDGE_PERMISSION_POLL_MS: '100',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const waiters = [];
  const onText = (text) => {
    output += text;
    for (const waiter of [...waiters]) waiter();
  };
  child.stdout.setEncoding('utf8').on('data', onText);
  child.stderr.setEncoding('utf8').on('data', onText);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const waitFor = (pattern, timeoutMs = 8000) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const match = output.match(pattern);
        if (!match) return false;
        waiters.splice(waiters.indexOf(check), 1);
        clearTimeout(timer);
        resolve(match);
        return true;
      };
      const timer = setTimeout(() => reject(new Error(`no ${pattern} in:\n${output}`)), timeoutMs);
      waiters.push(check);
      check();
    });
  return { child, config, exited, waitFor, output: () => output };
}

async function pairAndConnect(bridge) {
  const [, code] = await bridge.waitFor(/\[orvane\] To connect this computer, confirm the code ([A-Z0-9]{4}-[A-Z0-9]{4}) at http/);
  assert.equal((await tab.post(`/api/v1/agent-bridge/pairings/${code}/approve`)).status, 200);
  await bridge.waitFor(/^\[orvane\] Connected\.$/m);
}

async function eventsUntil(stream, type) {
  const seen = [];
  for (;;) {
    const event = await stream.next(8000);
    if (event.comment) continue;
    seen.push(event);
    if (event.event === type) return seen;
  }
}

test('a bridge pairs, keeps the device online, and runs a job whose output reaches the project stream', async () => {
  const bridge = startBridge(['codex']);
  try {
    await pairAndConnect(bridge);
    const config = JSON.parse(fs.readFileSync(bridge.config, 'utf8'));
    assert.match(config.deviceId, /^dev_/);
    assert.equal((fs.statSync(bridge.config).mode & 0o777).toString(8), '600');
    assert.ok(!bridge.output().includes(config.deviceToken), 'the bridge never prints its credentials');

    const devices = (await tab.get('/api/v1/agent-bridge/devices')).json.data;
    assert.ok(devices.some((device) => device.id === config.deviceId && device.online));

    const stream = await openEventStream(svc.port, '/api/v1/projects/prj_checkout/events/stream', { cookie: tab.jar.header() });
    const created = await tab.post('/api/v1/projects/prj_checkout/agent-jobs', { prompt: 'fix the tests', cwd: scratch });
    assert.equal(created.status, 201);
    const events = await eventsUntil(stream, 'run.completed');
    stream.close();
    const text = events.filter((event) => event.event === 'message.delta').map((event) => JSON.parse(event.data).payload.delta).join('');
    assert.equal(text, `working in ${scratch}\npolicy: -c approval_policy="never"\nprompt: fix the tests\n`);

    const job = (await tab.get(`/api/v1/agent-bridge/jobs/${created.json.data.id}`)).json.data;
    assert.equal(job.status, 'COMPLETED');
    assert.equal(job.deviceId, config.deviceId);
  } finally {
    bridge.child.kill('SIGTERM');
    await bridge.exited;
  }
});

test('an agent over the Agent Client Protocol has its permission request answered through the service', async () => {
  const bridge = startBridge(['gemini', '--agent-command', `node ${fakeAcpAgent}`]);
  try {
    await pairAndConnect(bridge);
    const created = await tab.post('/api/v1/projects/prj_checkout/agent-jobs', { prompt: 'hello', cwd: scratch });
    let pending = [];
    for (let i = 0; i < 80 && pending.length === 0; i++) {
      pending = (await tab.get('/api/v1/agent-bridge/permissions')).json.data;
      if (pending.length === 0) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(pending.length, 1);
    assert.equal(pending[0].title, 'Run npm test');
    assert.equal(pending[0].jobId, created.json.data.id);
    await tab.post(`/api/v1/agent-bridge/permissions/${pending[0].requestId}`, { allow: true });

    let job;
    for (let i = 0; i < 80; i++) {
      job = (await tab.get(`/api/v1/agent-bridge/jobs/${created.json.data.id}`)).json.data;
      if (job.status !== 'RUNNING' && job.status !== 'QUEUED') break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(job.status, 'COMPLETED');
    assert.equal(job.output, 'asked: hello\npermission: yes');
  } finally {
    bridge.child.kill('SIGTERM');
    await bridge.exited;
  }
});

async function pendingPermissions() {
  for (let i = 0; i < 80; i++) {
    const pending = (await tab.get('/api/v1/agent-bridge/permissions')).json.data;
    if (pending.length > 0) return pending;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return [];
}

async function finishedJob(id) {
  let job;
  for (let i = 0; i < 80; i++) {
    job = (await tab.get(`/api/v1/agent-bridge/jobs/${id}`)).json.data;
    if (job.status !== 'RUNNING' && job.status !== 'QUEUED') break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return job;
}

test('a Claude Code run asks through the permission tool, and goes on after the answer', async () => {
  const temporary = fs.mkdtempSync(path.join(scratch, 'tmp-'));
  const bridge = startBridge(['claude'], { env: { TMPDIR: temporary } });
  try {
    await pairAndConnect(bridge);
    const cases = [
      { allow: true, output: 'asked: check it\nran: npm test\n' },
      { allow: false, output: 'asked: check it\ndenied: The user declined this in Orvane.\n' },
    ];
    for (const { allow, output } of cases) {
      const created = await tab.post('/api/v1/projects/prj_checkout/agent-jobs', { prompt: 'check it', cwd: scratch });
      const pending = await pendingPermissions();
      assert.equal(pending.length, 1, `allow ${allow}`);
      const { requestId, kind, title, detail, jobId } = pending[0];
      assert.deepEqual({ kind, title, detail, jobId }, { kind: 'execute', title: 'Run npm test', detail: 'npm test', jobId: created.json.data.id });
      await tab.post(`/api/v1/agent-bridge/permissions/${requestId}`, { allow });

      const job = await finishedJob(created.json.data.id);
      assert.equal(job.status, 'COMPLETED', `allow ${allow}`);
      assert.equal(job.output, output);
    }
    // The job's private folder with the permission tool's token is gone with the job.
    assert.deepEqual(fs.readdirSync(temporary), []);
  } finally {
    bridge.child.kill('SIGTERM');
    await bridge.exited;
  }
});

test('the permission tool denies, saying why, when it cannot reach its bridge', async () => {
  const server = spawn(process.execPath, [bridgeScript, 'permission-server'], {
    env: { ...process.env, ORVANE_BRIDGE_PERMISSION_URL: 'http://127.0.0.1:9/permission', ORVANE_BRIDGE_PERMISSION_TOKEN: 'x' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  let buffered = '';
  const answered = new Promise((resolve) => {
    server.stdout.setEncoding('utf8').on('data', (text) => {
      buffered += text;
      for (let end; (end = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(end + 1)) {
        lines.push(JSON.parse(buffered.slice(0, end)));
        if (lines.length === 2) resolve();
      }
    });
  });
  const write = (message) => server.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
  write({ id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '0' } } });
  write({ method: 'notifications/initialized' });
  write({ id: 2, method: 'tools/call', params: { name: 'permission_prompt', arguments: { tool_name: 'Write', input: { file_path: '/x' } } } });
  await answered;
  server.stdin.end();
  assert.equal((await new Promise((resolve) => server.on('exit', resolve))), 0, 'it ends with its input');
  assert.equal(lines[0].result.protocolVersion, '2025-06-18');
  const decision = JSON.parse(lines[1].result.content[0].text);
  assert.equal(decision.behavior, 'deny');
  assert.match(decision.message, /^Orvane couldn't ask the user: /);
});

test('with pairing switched to 429 the bridge says so and exits non-zero', async () => {
  await request(svc.port, 'POST', '/dev/bridge/rate-limit', { json: { on: true } });
  try {
    const bridge = startBridge(['claude']);
    const { code } = await bridge.exited;
    assert.equal(code, 1);
    assert.match(bridge.output(), /429 Too Many Requests/);
  } finally {
    await request(svc.port, 'POST', '/dev/bridge/rate-limit', { json: { on: false } });
  }
});

test('a configuration file that is not JSON means pairing again', async () => {
  const config = path.join(scratch, 'broken.json');
  fs.writeFileSync(config, '{not json');
  const bridge = startBridge(['codex'], { config });
  try {
    await pairAndConnect(bridge);
    assert.match(JSON.parse(fs.readFileSync(config, 'utf8')).deviceId, /^dev_/);
  } finally {
    bridge.child.kill('SIGTERM');
    await bridge.exited;
  }
});

test('an approved pairing is exchanged for credentials only once', async () => {
  const created = (await request(svc.port, 'POST', '/api/v1/agent-bridge/pairings', { json: { deviceName: 'box' } })).json.data;
  const bearer = { authorization: `Bearer ${created.secret}` };
  const exchange = () => request(svc.port, 'POST', `/api/v1/agent-bridge/pairings/${created.userCode}/exchange`, { headers: bearer });
  assert.equal((await exchange()).status, 409);
  await tab.post(`/api/v1/agent-bridge/pairings/${created.userCode}/approve`);
  const first = await exchange();
  assert.equal(first.status, 200);
  assert.match(first.json.data.deviceToken, /^devtok_/);
  assert.equal((await exchange()).status, 409);
  assert.equal(
    (await request(svc.port, 'POST', `/api/v1/agent-bridge/pairings/${created.userCode}/exchange`, { headers: { authorization: 'Bearer wrong' } })).status,
    401,
  );
});

test('the bridge exits, with the agent it runs and what that started, when the application that started it is killed outright', async () => {
  // A job whose agent never ends and starts a child that ignores the terminate signal, as the agent does; then
  // the bridge's parent is killed and our end of its output closed.
  fs.writeFileSync(
    path.join(scratch, 'bin', 'claude'),
    '#!/bin/sh\ntrap "" TERM\nsleep 300 &\necho started\nwait\n',
    { mode: 0o755 },
  );
  const bridge = startBridge(['claude'], { viaParent: true });
  const [, pid] = await bridge.waitFor(/bridge pid (\d+)/);
  const group = Number(pid);
  await pairAndConnect(bridge);
  await tab.post('/api/v1/projects/prj_checkout/agent-jobs', { prompt: 'forever', cwd: scratch });
  await bridge.waitFor(/Running job/);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.ok(groupMembers(group).length >= 3, 'the bridge, the agent and its child run');
  bridge.child.kill('SIGKILL');
  bridge.child.stdout.destroy();
  bridge.child.stderr.destroy();
  await bridge.exited;
  // Nothing of the bridge's process group is left.
  let left = groupMembers(group);
  for (let i = 0; i < 60 && left.length > 0; i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    left = groupMembers(group);
  }
  assert.deepEqual(left, []);
});

// The processes of a process group that still run (ended ones waiting to be reaped do not count).
function groupMembers(group) {
  const members = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(pgrp) === group && state !== 'Z') members.push(Number(entry));
    } catch {
      // Gone meanwhile.
    }
  }
  return members;
}
