#!/usr/bin/env node
// The Orvane bridge: links this computer to an Orvane account and runs the work the service hands it with a
// local coding agent.
//
//   node orvane-bridge.js {codex|claude|gemini|login|connect} [--server ORIGIN] [--agent-command "..."]
//
// codex, claude, gemini  pair if needed, then keep this computer online and run jobs with that agent
// login                  pair this computer and exit
// connect                like the agent commands, with the agent saved by an earlier run
//
// Claude Code runs a job with `claude -p` and asks for its permissions through a tool the bridge serves itself:
// the same script started as `orvane-bridge.js permission-server` by Claude Code speaks the Model Context
// Protocol on its standard input and output, and hands each question to the running bridge over a loopback
// connection that only the job's random token opens. Codex's `exec` mode has no way to hand a question to
// another program, so it runs with the approval policy "never": it never asks, and a command its sandbox refuses
// fails back to the model instead.
//
// The configuration (device id and credentials) lives in the file named by ORVANE_BRIDGE_CONFIG, by default
// bridge.json in the user's config directory. Needs Node.js 20 or later; no dependencies.
'use strict';

const { spawn } = require('node:child_process');
const { randomBytes } = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');

const kDefaultServer = 'https://api.orvane.io';
const kAgents = ['codex', 'claude', 'gemini'];
const kHeartbeatMs = Number(process.env.ORVANE_BRIDGE_HEARTBEAT_MS) || 10000;
const kJobPollMs = Number(process.env.ORVANE_BRIDGE_JOB_POLL_MS) || 1000;
const kRetryMs = Number(process.env.ORVANE_BRIDGE_RETRY_MS) || 3000;
const kRequestTimeoutMs = 30000;
const kStartAttempts = 3; // attempts to reach the service before this run has ever connected
const kOutputFlushMs = 250;
const kOutputChunk = 16 * 1024;
const kPermissionPollMs = Number(process.env.ORVANE_BRIDGE_PERMISSION_POLL_MS) || 1000;
const kPermissionPollFailures = 5; // answers in a row that could not be read before the question is given up
const kPermissionServerMode = 'permission-server';
const kPermissionServerName = 'orvane';
const kPermissionToolName = 'permission_prompt';
const kPermissionRequestLimit = 1024 * 1024;
const kDeniedMessage = 'The user declined this in Orvane.';

const usage = `Usage: node orvane-bridge.js {codex|claude|gemini|login|connect} [--server ORIGIN] [--agent-command "..."]
`;

// ---------------------------------------------------------------------------------------------------------
// Output and shutdown

let exiting = false;
const children = new Set();

function log(message) {
  if (exiting) return;
  try {
    process.stdout.write(`[orvane] ${message}\n`);
  } catch {
    shutdown(1);
  }
}

// Ends every agent this bridge started, then what they started in turn (they share the bridge's process group),
// then the bridge itself. What ignores the terminate signal is killed with the bridge a moment later: nothing
// the bridge started may outlive it, even when nobody is left to clean up after it (its application was
// killed outright).
const GROUP_GRACE_MS = 1000;

function shutdown(code) {
  if (exiting) return;
  exiting = true;
  for (const child of children) {
    try {
      child.kill('SIGKILL');
    } catch {
      // Already gone.
    }
  }
  if (!leadsOwnGroup() || !othersInGroup()) process.exit(code);
  // The bridge ignores the terminate signal from here on, since it is exiting anyway.
  try {
    process.kill(-process.pid, 'SIGTERM');
  } catch {
    // Nothing else in the group.
  }
  const deadline = Date.now() + GROUP_GRACE_MS;
  const check = setInterval(() => {
    const others = othersInGroup();
    if (others && Date.now() < deadline) return;
    clearInterval(check);
    if (others) process.kill(-process.pid, 'SIGKILL');
    process.exit(code);
  }, 50);
}

// The state and process group of /proc/<pid>/stat, read after the command name, which may hold spaces.
function processStat(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], group: Number(fields[2]) };
}

function leadsOwnGroup() {
  try {
    return processStat('self').group === process.pid;
  } catch {
    return false;
  }
}

// Whether another process of the bridge's group still runs. Ended processes waiting to be reaped do not count:
// an orphan's new parent may never reap it.
function othersInGroup() {
  let entries;
  try {
    entries = fs.readdirSync('/proc');
  } catch {
    return false;
  }
  for (const entry of entries) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const { state, group } = processStat(entry);
      if (group === process.pid && state !== 'Z' && state !== 'X') return true;
    } catch {
      // Gone meanwhile.
    }
  }
  return false;
}

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(signal, () => shutdown(0));
// Whoever reads our output is gone (the application was killed outright): nothing we do can be seen any more.
process.stdout.on('error', () => shutdown(1));
process.stderr.on('error', () => shutdown(1));
const startingParent = process.ppid;
setInterval(() => {
  if (process.ppid !== startingParent) shutdown(1);
}, 1000).unref();

// ---------------------------------------------------------------------------------------------------------
// Configuration

function configPath() {
  if (process.env.ORVANE_BRIDGE_CONFIG) return process.env.ORVANE_BRIDGE_CONFIG;
  const base = process.env.XDG_CONFIG_HOME && path.isAbsolute(process.env.XDG_CONFIG_HOME)
    ? process.env.XDG_CONFIG_HOME
    : path.join(os.homedir(), '.config');
  return path.join(base, 'orvane', 'bridge.json');
}

// A missing or damaged file is no configuration: the bridge pairs again and writes a fresh one.
function readConfig(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return {};
  }
  try {
    const value = JSON.parse(text);
    if (value && typeof value === 'object' && !Array.isArray(value)) return value;
  } catch {
    // Fall through.
  }
  log(`The configuration in ${file} is unreadable; this computer will be paired again.`);
  return {};
}

// Written to a temporary file beside it and renamed over it, so a crash never leaves half a file; readable
// by the user only, since it holds the device's credentials.
function writeConfig(file, config) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  const temporary = `${file}.tmp-${process.pid}`;
  const descriptor = fs.openSync(temporary, 'w', 0o600);
  try {
    fs.writeSync(descriptor, `${JSON.stringify(config, null, 2)}\n`);
    fs.fsyncSync(descriptor);
  } finally {
    fs.closeSync(descriptor);
  }
  fs.renameSync(temporary, file);
}

// ---------------------------------------------------------------------------------------------------------
// The service

class ServiceError extends Error {
  constructor(message, status = null) {
    super(message);
    this.status = status;
  }
}

class Service {
  constructor(origin) {
    this.origin = origin;
  }

  async call(method, route, { token, json } = {}) {
    const headers = { Accept: 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    if (json !== undefined) headers['Content-Type'] = 'application/json';
    let response;
    try {
      response = await fetch(`${this.origin}${route}`, {
        method,
        headers,
        body: json === undefined ? undefined : JSON.stringify(json),
        signal: AbortSignal.timeout(kRequestTimeoutMs),
      });
    } catch (error) {
      const reason = error?.cause?.code ?? error?.cause?.message ?? error?.message ?? String(error);
      throw new ServiceError(`Can't reach the Orvane service at ${this.origin}: ${reason}`);
    }
    const text = await response.text().catch(() => '');
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = null;
    }
    if (response.status === 429) {
      throw new ServiceError('The Orvane service answered 429 Too Many Requests.', 429);
    }
    if (!response.ok) {
      const message = body?.error?.message ?? response.statusText;
      throw new ServiceError(`The Orvane service answered ${response.status}: ${message}`, response.status);
    }
    return { status: response.status, data: body?.data ?? null };
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------------------------------------------------
// Pairing

async function pair(service, agent) {
  for (;;) {
    const { data } = await service.call('POST', '/api/v1/agent-bridge/pairings', {
      json: { deviceName: os.hostname(), agent },
    });
    const link = new URL(data.verificationPath ?? '/connect-agent', service.origin).toString();
    log(`To connect this computer, confirm the code ${data.userCode} at ${link}`);
    const statusRoute = `/api/v1/agent-bridge/pairings/${encodeURIComponent(data.userCode)}/status`;
    const interval = Math.max(250, Number(data.pollIntervalMs) || 2000);
    let failures = 0;
    for (;;) {
      await sleep(interval);
      let status;
      try {
        status = (await service.call('GET', statusRoute, { token: data.secret })).data;
        failures = 0;
      } catch (error) {
        if (error.status === 429 || ++failures >= kStartAttempts) throw error;
        continue;
      }
      if (status.status === 'expired') {
        log('The code expired before it was confirmed; here is a new one.');
        break;
      }
      if (status.status !== 'approved') continue;
      const exchanged = await service.call(
        'POST',
        `/api/v1/agent-bridge/pairings/${encodeURIComponent(data.userCode)}/exchange`,
        { token: data.secret },
      );
      return { deviceId: exchanged.data.deviceId, deviceToken: exchanged.data.deviceToken };
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Jobs

// Sends a job's output in order, in pieces, without holding the agent up.
class OutputSender {
  constructor(service, token, jobId) {
    this.service = service;
    this.token = token;
    this.route = `/api/v1/agent-bridge/jobs/${encodeURIComponent(jobId)}/output`;
    this.pending = '';
    this.chain = Promise.resolve();
    this.timer = null;
  }

  add(text) {
    if (!text) return;
    this.pending += text;
    if (this.pending.length >= kOutputChunk) this.flush();
    else if (!this.timer) this.timer = setTimeout(() => this.flush(), kOutputFlushMs);
  }

  flush() {
    clearTimeout(this.timer);
    this.timer = null;
    while (this.pending) {
      const piece = this.pending.slice(0, kOutputChunk);
      this.pending = this.pending.slice(kOutputChunk);
      this.chain = this.chain
        .then(() => this.service.call('POST', this.route, { token: this.token, json: { text: piece } }))
        .catch((error) => log(`Couldn't send the agent's output: ${error.message}`));
    }
    return this.chain;
  }
}

// The agent's own non-interactive mode. The prompt comes after "--", so that a prompt that starts with a
// hyphen, or names one of the tool's subcommands, is still taken as the prompt.
function commandFor(agent, prompt, permissionConfig) {
  if (agent === 'codex') {
    return { program: 'codex', args: ['exec', '--skip-git-repo-check', '-c', 'approval_policy="never"', '--', prompt] };
  }
  if (agent === 'claude') {
    return {
      program: 'claude',
      args: [
        '-p',
        '--mcp-config', permissionConfig,
        '--permission-prompt-tool', `mcp__${kPermissionServerName}__${kPermissionToolName}`,
        '--', prompt,
      ],
    };
  }
  return null;
}

// Calls `handle` with each line of a text stream that is not blank, trimmed, as the lines complete.
function eachLine(stream, handle) {
  let buffered = '';
  stream.setEncoding('utf8');
  stream.on('data', (text) => {
    buffered += text;
    let end;
    while ((end = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, end).trim();
      buffered = buffered.slice(end + 1);
      if (line) handle(line);
    }
  });
}

function startChild(program, args, cwd, stdin) {
  const child = spawn(program, args, { cwd, stdio: [stdin, 'pipe', 'pipe'], env: process.env });
  children.add(child);
  child.on('close', () => children.delete(child));
  return child;
}

function runWithCommand(agent, job, cwd, output, permissionConfig) {
  const { program, args } = commandFor(agent, job.prompt, permissionConfig);
  return new Promise((resolve) => {
    const child = startChild(program, args, cwd, 'ignore');
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (text) => output.add(text));
    child.stderr.on('data', (text) => output.add(text));
    child.on('error', (error) => resolve({ succeeded: false, exitCode: null, error: error.message }));
    child.on('close', (code, signal) =>
      resolve({
        succeeded: code === 0,
        exitCode: code,
        error: code === 0 ? null : signal ? `${program} was ended by ${signal}` : `${program} exited with status ${code}`,
      }),
    );
  });
}

// The Agent Client Protocol: JSON-RPC 2.0, one message a line, over the agent's standard input and output.
function runWithAcp(commandLine, job, cwd, output, permissions) {
  return new Promise((resolve) => {
    const child = commandLine.shell
      ? startChild('/bin/sh', ['-c', commandLine.text], cwd, 'pipe')
      : startChild(commandLine.program, commandLine.args, cwd, 'pipe');
    let nextId = 1;
    const waiting = new Map();
    let finished = false;
    const finish = (result) => {
      if (finished) return;
      finished = true;
      try {
        child.stdin.end();
      } catch {
        // Already closed.
      }
      child.kill('SIGTERM');
      resolve(result);
    };
    const send = (message) => {
      try {
        child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
      } catch {
        // The agent is gone; its close event ends the job.
      }
    };
    const request = (method, params) =>
      new Promise((answer, reject) => {
        const id = nextId++;
        waiting.set(id, { answer, reject });
        send({ id, method, params });
      });

    child.stdin.on('error', () => {});
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', () => {});
    child.on('error', (error) => finish({ succeeded: false, exitCode: null, error: error.message }));
    child.on('close', (code) =>
      finish({ succeeded: false, exitCode: code, error: 'The agent stopped before it finished the job.' }),
    );

    eachLine(child.stdout, handle);

    function handle(line) {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      if (!message || typeof message !== 'object') return;
      if (message.method === undefined && waiting.has(message.id)) {
        const { answer, reject } = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) reject(new Error(message.error.message ?? 'The agent refused the request.'));
        else answer(message.result);
        return;
      }
      if (message.method === 'session/update') {
        const update = message.params?.update ?? {};
        if (update.sessionUpdate === 'agent_message_chunk' && update.content?.type === 'text') {
          output.add(update.content.text);
        } else if (update.sessionUpdate === 'tool_call' && update.title) {
          output.add(`\n[tool] ${update.title}\n`);
        }
        return;
      }
      if (message.method === 'session/request_permission' && message.id !== undefined) {
        permissions(message.params ?? {}).then(
          (outcome) => send({ id: message.id, result: { outcome } }),
          () => send({ id: message.id, result: { outcome: { outcome: 'cancelled' } } }),
        );
        return;
      }
      if (message.id !== undefined && message.method) {
        send({ id: message.id, error: { code: -32601, message: `${message.method} is not supported` } });
      }
    }

    (async () => {
      await request('initialize', {
        protocolVersion: 1,
        clientCapabilities: { fs: { readTextFile: false, writeTextFile: false } },
      });
      const session = await request('session/new', { cwd, mcpServers: [] });
      const result = await request('session/prompt', {
        sessionId: session.sessionId,
        prompt: [{ type: 'text', text: job.prompt }],
      });
      const stopReason = result?.stopReason ?? 'end_turn';
      finish({
        succeeded: stopReason === 'end_turn',
        exitCode: null,
        error: stopReason === 'end_turn' ? null : `The agent stopped: ${stopReason}`,
      });
    })().catch((error) => finish({ succeeded: false, exitCode: null, error: error.message }));
  });
}

// Relays an agent's question to the service and waits for the user's answer there: { allowed, always }.
// Ends with an error when the question cannot be asked or its answer cannot be read, or once `signal` says that
// the job is over, so that nobody waits for an answer an ended agent can no longer use.
async function askPermission(service, token, job, question, signal) {
  const { data: created } = await service.call('POST', '/api/v1/agent-bridge/permissions', {
    token,
    json: {
      kind: question.kind,
      agentName: question.agentName,
      title: String(question.title).slice(0, 500),
      detail: question.detail === null ? null : String(question.detail).slice(0, 4000),
      jobId: job.id,
    },
  });
  const route = `/api/v1/agent-bridge/permissions/${encodeURIComponent(created.requestId)}`;
  let failures = 0;
  for (;;) {
    await sleep(kPermissionPollMs);
    if (signal.aborted) throw new Error('The job ended before the answer came.');
    let data;
    try {
      ({ data } = await service.call('GET', route, { token }));
      failures = 0;
    } catch (error) {
      if (error.status === 401 || error.status === 404 || ++failures >= kPermissionPollFailures) throw error;
      continue;
    }
    if (data.status !== 'pending') return { allowed: data.status === 'allowed', always: data.always === true };
  }
}

// An Agent Client Protocol permission request, answered with one of the options the agent offered.
async function answerAcpPermission(ask, agentName, params) {
  const toolCall = params.toolCall ?? {};
  const answer = await ask({
    kind: typeof toolCall.kind === 'string' ? toolCall.kind : 'tool',
    agentName,
    title: toolCall.title ?? 'The agent asks for permission',
    detail: toolCall.rawInput === undefined ? null : JSON.stringify(toolCall.rawInput),
  });
  const options = Array.isArray(params.options) ? params.options : [];
  const wanted = answer.allowed ? (answer.always ? ['allow_always', 'allow_once'] : ['allow_once', 'allow_always'])
    : ['reject_once', 'reject_always'];
  for (const kind of wanted) {
    const option = options.find((entry) => entry.kind === kind);
    if (option) return { outcome: 'selected', optionId: option.optionId };
  }
  return { outcome: 'cancelled' };
}

// What a Claude Code tool call is, in the words of the permission card: its kind, a one-line title and the
// detail the card shows (the command, the file, the address, or the tool's input as it stands).
function describeClaudeToolCall(toolName, input) {
  const text = (value) => (typeof value === 'string' ? value : '');
  const line = (value) => text(value).split('\n')[0].slice(0, 300);
  const file = text(input.file_path ?? input.notebook_path);
  switch (toolName) {
    case 'Bash':
      return { kind: 'execute', title: `Run ${line(input.command)}`, detail: text(input.command) };
    case 'Edit':
    case 'MultiEdit':
    case 'NotebookEdit':
      return { kind: 'edit', title: `Edit ${line(file)}`, detail: file };
    case 'Write':
      return { kind: 'edit', title: `Write ${line(file)}`, detail: file };
    case 'Read':
      return { kind: 'read', title: `Read ${line(file)}`, detail: file };
    case 'WebFetch':
      return { kind: 'fetch', title: `Fetch ${line(input.url)}`, detail: text(input.url) };
    case 'WebSearch':
      return { kind: 'fetch', title: `Search the web for ${line(input.query)}`, detail: text(input.query) };
    default:
      return { kind: 'tool', title: `Use ${toolName}`, detail: JSON.stringify(input) };
  }
}

// Answers the permission prompts of one Claude Code run: { behavior: 'allow', updatedInput } or
// { behavior: 'deny', message }. "Always" covers the same command (for Bash) or the same tool for the rest of
// the job.
function claudePermissions(ask, agentName) {
  const alwaysAllowed = new Set();
  return async (request) => {
    const toolName = typeof request.tool_name === 'string' && request.tool_name ? request.tool_name : 'a tool';
    const input = request.input && typeof request.input === 'object' && !Array.isArray(request.input) ? request.input : {};
    const key = toolName === 'Bash' ? `Bash\n${input.command}` : toolName;
    if (alwaysAllowed.has(key)) return { behavior: 'allow', updatedInput: input };
    const { kind, title, detail } = describeClaudeToolCall(toolName, input);
    let answer;
    try {
      answer = await ask({ kind, agentName, title: title.trim(), detail: detail || null });
    } catch (error) {
      return { behavior: 'deny', message: `Orvane couldn't ask the user: ${error.message}` };
    }
    if (!answer.allowed) return { behavior: 'deny', message: kDeniedMessage };
    if (answer.always) alwaysAllowed.add(key);
    return { behavior: 'allow', updatedInput: input };
  };
}

// The loopback end of the permission tool: the permission server that Claude Code starts brings each question
// here with the job's token, and waits for the answer on the same request. Started with the first job that
// needs it.
class PermissionDesk {
  #server = null;
  #origin = null;
  #handlers = new Map(); // token → the job's question handler

  async open(handler) {
    if (!this.#server) await this.#listen();
    const token = randomBytes(32).toString('hex');
    this.#handlers.set(token, handler);
    return { url: `${this.#origin}/permission`, token, close: () => this.#handlers.delete(token) };
  }

  async #listen() {
    const server = http.createServer((req, res) => this.#serve(req, res));
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, '127.0.0.1', resolve);
    });
    server.on('error', () => {});
    this.#server = server;
    this.#origin = `http://127.0.0.1:${server.address().port}`;
  }

  #serve(req, res) {
    const reply = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(body === undefined ? '' : JSON.stringify(body));
    };
    const authorization = req.headers.authorization ?? '';
    const handler = authorization.startsWith('Bearer ') ? this.#handlers.get(authorization.slice(7)) : undefined;
    if (req.method !== 'POST' || req.url !== '/permission') return reply(404);
    if (!handler) return reply(401);
    let size = 0;
    const pieces = [];
    req.on('data', (piece) => {
      size += piece.length;
      if (size > kPermissionRequestLimit) {
        reply(413);
        req.destroy();
      } else {
        pieces.push(piece);
      }
    });
    req.on('end', async () => {
      let request;
      try {
        request = JSON.parse(Buffer.concat(pieces).toString('utf8'));
      } catch {
        return reply(400);
      }
      if (!request || typeof request !== 'object') return reply(400);
      reply(200, await handler(request));
    });
  }
}

const permissionDesk = new PermissionDesk();

// The Model Context Protocol configuration that makes Claude Code start the permission server for this job. It
// holds the job's token, so it lives in a private folder of its own, never on a command line.
async function openClaudePermissions(ask, agentName) {
  const desk = await permissionDesk.open(claudePermissions(ask, agentName));
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-job-'));
  const file = path.join(folder, 'permissions.json');
  const config = {
    mcpServers: {
      [kPermissionServerName]: {
        type: 'stdio',
        command: process.execPath,
        args: [__filename, kPermissionServerMode],
        env: { ORVANE_BRIDGE_PERMISSION_URL: desk.url, ORVANE_BRIDGE_PERMISSION_TOKEN: desk.token },
      },
    },
  };
  fs.writeFileSync(file, JSON.stringify(config), { mode: 0o600 });
  return {
    file,
    close() {
      desk.close();
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

async function runJob(service, credentials, agent, agentCommand, job) {
  const output = new OutputSender(service, credentials.deviceToken, job.id);
  const ended = new AbortController();
  const ask = (question) => askPermission(service, credentials.deviceToken, job, question, ended.signal);
  let cwd = job.cwd || os.homedir();
  let result;
  if (!fs.existsSync(cwd) || !fs.statSync(cwd).isDirectory()) {
    result = { succeeded: false, exitCode: null, error: `The folder ${cwd} doesn't exist on this computer.` };
  } else if (agentCommand || agent === 'gemini') {
    const commandLine = agentCommand ? { shell: true, text: agentCommand } : { program: 'gemini', args: ['--acp'] };
    const permissions = (params) => answerAcpPermission(ask, agent, params);
    result = await runWithAcp(commandLine, job, cwd, output, permissions);
  } else if (agent === 'claude') {
    let permissions = null;
    try {
      permissions = await openClaudePermissions(ask, agent);
      result = await runWithCommand(agent, job, cwd, output, permissions.file);
    } catch (error) {
      result = { succeeded: false, exitCode: null, error: `Couldn't prepare the agent's permission prompts: ${error.message}` };
    } finally {
      permissions?.close();
    }
  } else {
    result = await runWithCommand(agent, job, cwd, output, null);
  }
  ended.abort();
  await output.flush();
  await service.call('POST', `/api/v1/agent-bridge/jobs/${encodeURIComponent(job.id)}/finish`, {
    token: credentials.deviceToken,
    json: result,
  });
  log(`Job ${job.id} ${result.succeeded ? 'finished' : `failed: ${result.error}`}`);
}

// ---------------------------------------------------------------------------------------------------------
// Staying online

async function stayOnline(service, credentials, agent, agentCommand) {
  const deviceRoute = `/api/v1/agent-bridge/devices/${encodeURIComponent(credentials.deviceId)}`;
  let connected = false;
  let everConnected = false;
  let failures = 0;
  let activeJobs = 0;
  let lastBeat = 0;
  for (;;) {
    try {
      if (Date.now() - lastBeat >= kHeartbeatMs || !connected) {
        await service.call('POST', `${deviceRoute}/heartbeat`, {
          token: credentials.deviceToken,
          json: { activeJobs },
        });
        lastBeat = Date.now();
      }
      if (!connected) {
        log('Connected.');
        connected = true;
        everConnected = true;
      }
      failures = 0;
      if (activeJobs === 0) {
        const taken = await service.call('POST', `${deviceRoute}/jobs/take`, { token: credentials.deviceToken });
        if (taken.status === 200 && taken.data) {
          const job = taken.data;
          log(`Running job ${job.id} with ${agentCommand ? 'the agent command' : agent}`);
          activeJobs += 1;
          runJob(service, credentials, agent, agentCommand, job)
            .catch((error) => log(`Job ${job.id} couldn't be reported: ${error.message}`))
            .finally(() => {
              activeJobs -= 1;
            });
        }
      }
      await sleep(kJobPollMs);
    } catch (error) {
      if (error.status === 401) return 'unpaired';
      if (error.status === 429) log(error.message);
      if (!everConnected && ++failures >= kStartAttempts) throw error;
      if (connected) {
        connected = false;
        log(`Reconnecting to ${service.origin}…`);
      }
      await sleep(kRetryMs);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// The permission server: `orvane-bridge.js permission-server`, started by Claude Code for one job

// Brings one question to the bridge and returns its decision. No time limit: the user may take a while.
function forwardPermission(url, token, request) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify(request);
    const outgoing = http.request(url, {
      method: 'POST',
      headers: {
        Authorization: `Bearer ${token}`,
        'Content-Type': 'application/json',
        'Content-Length': Buffer.byteLength(body),
      },
    }, (response) => {
      const pieces = [];
      response.on('data', (piece) => pieces.push(piece));
      response.on('end', () => {
        if (response.statusCode !== 200) return reject(new Error(`the bridge answered ${response.statusCode}`));
        try {
          resolve(JSON.parse(Buffer.concat(pieces).toString('utf8')));
        } catch {
          reject(new Error('the bridge gave no decision'));
        }
      });
      response.on('error', reject);
    });
    outgoing.on('error', reject);
    outgoing.end(body);
  });
}

// A Model Context Protocol server over standard input and output (JSON-RPC 2.0, one message a line) with one
// tool, which Claude Code calls with { tool_name, input, tool_use_id } whenever it would ask the user. The answer
// is one text block holding the decision as JSON.
function servePermissionPrompts() {
  const url = process.env.ORVANE_BRIDGE_PERMISSION_URL;
  const token = process.env.ORVANE_BRIDGE_PERMISSION_TOKEN;
  const send = (message) => process.stdout.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
  const tool = {
    name: kPermissionToolName,
    description: 'Asks the Orvane user whether the agent may use a tool.',
    inputSchema: {
      type: 'object',
      properties: {
        tool_name: { type: 'string' },
        input: { type: 'object' },
        tool_use_id: { type: 'string' },
      },
      required: ['tool_name', 'input'],
    },
  };

  async function decide(request) {
    if (!url || !token) return { behavior: 'deny', message: 'Orvane couldn\'t ask the user: no bridge to ask.' };
    try {
      const decision = await forwardPermission(url, token, request);
      if (decision?.behavior === 'allow' || decision?.behavior === 'deny') return decision;
      throw new Error('the bridge gave no decision');
    } catch (error) {
      return { behavior: 'deny', message: `Orvane couldn't ask the user: ${error.message}` };
    }
  }

  async function handle(message) {
    const { id, method, params } = message;
    if (id === undefined || id === null) return; // notifications need no answer
    if (method === 'initialize') {
      return send({
        id,
        result: {
          protocolVersion: typeof params?.protocolVersion === 'string' ? params.protocolVersion : '2025-06-18',
          capabilities: { tools: {} },
          serverInfo: { name: kPermissionServerName, version: '1' },
        },
      });
    }
    if (method === 'ping') return send({ id, result: {} });
    if (method === 'tools/list') return send({ id, result: { tools: [tool] } });
    if (method === 'tools/call') {
      if (params?.name !== kPermissionToolName) {
        return send({ id, error: { code: -32602, message: `Unknown tool: ${params?.name}` } });
      }
      const args = params.arguments && typeof params.arguments === 'object' ? params.arguments : {};
      const decision = await decide(args);
      return send({ id, result: { content: [{ type: 'text', text: JSON.stringify(decision) }] } });
    }
    send({ id, error: { code: -32601, message: `${method} is not supported` } });
  }

  return new Promise((resolve) => {
    eachLine(process.stdin, (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        send({ id: null, error: { code: -32700, message: 'Parse error' } });
        return;
      }
      if (message && typeof message === 'object') handle(message).catch(() => {});
    });
    // Claude Code closes our input when it is done with us; answers still on their way are given up.
    process.stdin.on('end', () => resolve(0));
  });
}

// ---------------------------------------------------------------------------------------------------------
// Main

async function main() {
  let parsed;
  try {
    parsed = parseArgs({
      allowPositionals: true,
      options: {
        server: { type: 'string' },
        'agent-command': { type: 'string' },
        help: { type: 'boolean' },
      },
    });
  } catch (error) {
    process.stderr.write(`${error.message}\n${usage}`);
    return 2;
  }
  if (parsed.values.help) {
    process.stdout.write(usage);
    return 0;
  }
  const command = parsed.positionals[0];
  if (![...kAgents, 'login', 'connect'].includes(command) || parsed.positionals.length > 1) {
    process.stderr.write(usage);
    return 2;
  }
  const server = (parsed.values.server ?? kDefaultServer).replace(/\/+$/, '');
  try {
    new URL(server);
  } catch {
    log(`${server} is not a server address.`);
    return 2;
  }
  const service = new Service(server);
  const file = configPath();
  let config = readConfig(file);
  // Credentials belong to the service that issued them.
  if (config.server !== server) config = { agent: config.agent };

  let agent = kAgents.includes(command) ? command : config.agent;
  const agentCommand = parsed.values['agent-command'] ?? null;
  if (command === 'connect' && !agent && !agentCommand) {
    log('No agent has been chosen yet; run the bridge with codex, claude or gemini.');
    return 2;
  }
  agent = agent ?? 'codex';

  for (;;) {
    if (typeof config.deviceId !== 'string' || typeof config.deviceToken !== 'string') {
      const credentials = await pair(service, agent);
      config = { server, agent, deviceId: credentials.deviceId, deviceToken: credentials.deviceToken };
      writeConfig(file, config);
      log(`This computer is paired as device ${credentials.deviceId}.`);
    } else if (config.agent !== agent && command !== 'login') {
      config = { ...config, agent };
      writeConfig(file, config);
    }
    if (command === 'login') return 0;
    const outcome = await stayOnline(service, config, agent, agentCommand);
    if (outcome === 'unpaired') {
      log('The service no longer knows this computer; pairing it again.');
      config = { agent };
    }
  }
}

(process.argv[2] === kPermissionServerMode ? servePermissionPrompts() : main()).then(
  (code) => shutdown(code),
  (error) => {
    log(error instanceof ServiceError ? error.message : `The bridge stopped: ${error?.stack ?? error}`);
    shutdown(1);
  },
);
