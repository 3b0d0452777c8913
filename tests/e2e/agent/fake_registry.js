// A one-package npm registry on 127.0.0.1 for the end-to-end agent test: whatever package npm asks for, it gets a
// small package whose `codex` command is a fake Codex (a sign-in that prints an address, `exec` that answers, or
// with the prompt "hold on" ignores the terminate signal and never ends).
// Prints "registry http://127.0.0.1:PORT/" once listening.
'use strict';
const http = require('node:http');
const zlib = require('node:zlib');
const crypto = require('node:crypto');

const fakeCodex = `#!/usr/bin/env node
const fs = require('node:fs'), path = require('node:path'), os = require('node:os');
const marker = path.join(os.homedir(), '.fake-codex-signed-in');
const [command, sub] = process.argv.slice(2);
if (command === 'login' && sub === 'status') {
  if (fs.existsSync(marker)) { console.log('Logged in using ChatGPT'); process.exit(0); }
  console.error('Not logged in'); process.exit(1);
}
if (command === 'login') {
  console.log('If your browser did not open, navigate to this URL to authenticate:');
  console.log('');
  console.log('https://auth.example.invalid/oauth/authorize?client=fake');
  setTimeout(() => { fs.writeFileSync(marker, 'yes'); console.log('Successfully logged in'); }, 1500);
  return;
}
if (command === 'exec') {
  const prompt = process.argv[process.argv.length - 1];
  if (prompt === 'hold on') {
    // An agent that will not stop when asked, nor will the child it starts: only the kill signal ends them.
    process.on('SIGTERM', () => {});
    require('node:child_process').spawn('/bin/sh', ['-c', "trap '' TERM; exec sleep 300"], { stdio: 'ignore' });
    console.log('holding on');
    setInterval(() => {}, 1000);
    return;
  }
  console.log('fake codex in ' + process.cwd());
  console.log('answer to: ' + prompt);
  process.exit(0);
}
process.exit(2);
`;

// A tar archive of regular files (ustar headers), gzip-compressed.
function tarball(files) {
  const blocks = [];
  for (const [name, content, mode] of files) {
    const body = Buffer.from(content);
    const header = Buffer.alloc(512);
    header.write(name, 0, 100);
    header.write(`${mode.toString(8).padStart(7, '0')}\0`, 100);
    header.write('0000000\0', 108);
    header.write('0000000\0', 116);
    header.write(`${body.length.toString(8).padStart(11, '0')}\0`, 124);
    header.write(`${(1700000000).toString(8).padStart(11, '0')}\0`, 136);
    header.write('        ', 148);
    header.write('0', 156);
    header.write('ustar\0' + '00', 257);
    let sum = 0;
    for (const byte of header) sum += byte;
    header.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148);
    blocks.push(header, body, Buffer.alloc((512 - (body.length % 512)) % 512));
  }
  blocks.push(Buffer.alloc(1024));
  return zlib.gzipSync(Buffer.concat(blocks));
}

const archives = new Map(); // package name → its archive, made once so the checksums stay right

const server = http.createServer((req, res) => {
  const origin = `http://127.0.0.1:${server.address().port}`;
  const url = new URL(req.url, origin);
  const name = decodeURIComponent(url.pathname.slice(1)).replace(/\/-\/.*$/, '');
  const manifest = { name, version: '1.0.0', bin: { codex: 'bin/codex.js' } };
  if (!archives.has(name)) {
    archives.set(name, tarball([
      ['package/package.json', JSON.stringify(manifest), 0o644],
      ['package/bin/codex.js', fakeCodex, 0o755],
    ]));
  }
  const archive = archives.get(name);
  if (url.pathname.endsWith('.tgz')) {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': archive.length });
    res.end(archive);
    return;
  }
  const shasum = crypto.createHash('sha1').update(archive).digest('hex');
  const integrity = `sha512-${crypto.createHash('sha512').update(archive).digest('base64')}`;
  const document = {
    name,
    'dist-tags': { latest: '1.0.0' },
    versions: {
      '1.0.0': { ...manifest, dist: { tarball: `${origin}/${encodeURIComponent(name)}/-/fake-1.0.0.tgz`, shasum, integrity } },
    },
  };
  const text = JSON.stringify(document);
  res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
});
server.listen(0, '127.0.0.1', () => console.log(`registry http://127.0.0.1:${server.address().port}/`));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
