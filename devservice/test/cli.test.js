import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { request } from '../test_support/helpers.js';

const serverPath = fileURLToPath(new URL('../server.js', import.meta.url));

function start(args, env = {}) {
  const child = spawn(process.execPath, [serverPath, ...args], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  const firstLine = new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.slice(0, text.indexOf('\n')));
    });
    child.on('exit', (code) => reject(new Error(`exited with ${code} before listening`)));
  });
  return { child, firstLine };
}

test('starts with one line naming its address, logs requests, and stops on SIGTERM', async () => {
  const { child, firstLine } = start(['--port', '0', '--access-ttl', '2', '--event-interval-ms', '0']);
  try {
    const line = await firstLine;
    const match = /^devservice listening on http:\/\/127\.0\.0\.1:(\d+)$/.exec(line);
    assert.ok(match, line);
    const logged = new Promise((resolve) => {
      child.stdout.on('data', (chunk) => {
        if (chunk.includes('GET /api/v1/auth/me')) resolve(chunk.trim());
      });
    });
    assert.equal((await request(Number(match[1]), 'GET', '/api/v1/auth/me', { headers: { cookie: 'a=1; b=2' } })).status, 401);
    assert.match(await logged, /^\S+Z GET \/api\/v1\/auth\/me host=127\.0\.0\.1:\d+ cookies=a,b$/);
  } finally {
    child.kill('SIGTERM');
  }
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
});

test('PORT is used when --port is absent; bad options exit with status 2 and the usage', async () => {
  const { child, firstLine } = start(['--quiet'], { PORT: '0' });
  assert.match(await firstLine, /^devservice listening on http:\/\/127\.0\.0\.1:\d+$/);
  child.kill('SIGTERM');
  await once(child, 'exit');

  for (const args of [['--port', 'eighty'], ['--access-ttl', '0'], ['--what']]) {
    const bad = spawn(process.execPath, [serverPath, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    bad.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    const [code] = await once(bad, 'exit');
    assert.equal(code, 2, args.join(' '));
    assert.match(stderr, /Usage: node devservice\/server\.js/, args.join(' '));
  }
});
