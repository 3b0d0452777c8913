// @vitest-environment node
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { describe, expect, it } from 'vitest';
import { readUiVersion, uiVersionJson } from './uiVersion.ts';

const webRoot = fileURLToPath(new URL('..', import.meta.url));
const pkg = JSON.parse(readFileSync(`${webRoot}package.json`, 'utf8'));

describe('ui-version.json', () => {
  it('is compact JSON with build first and no trailing newline', () => {
    expect(uiVersionJson({ build: 20261129141811, appVersion: '0.6.8' })).toBe(
      '{"build":20261129141811,"appVersion":"0.6.8"}',
    );
  });

  it('takes its fields from package.json', () => {
    expect(readUiVersion({ name: 'x', version: '1.22.333', uiBuild: 20250101000000 })).toEqual({
      build: 20250101000000,
      appVersion: '1.22.333',
    });
  });

  it.each([
    ['a missing uiBuild', { version: '0.6.8' }, /uiBuild/],
    ['a uiBuild given as a string', { version: '0.6.8', uiBuild: '20261129141811' }, /uiBuild/],
    ['a short uiBuild', { version: '0.6.8', uiBuild: 2026112914 }, /uiBuild/],
    ['a fractional uiBuild', { version: '0.6.8', uiBuild: 20261129141811.5 }, /uiBuild/],
    ['a missing version', { uiBuild: 20261129141811 }, /version/],
    ['a version that is not x.y.z', { version: 'v0.6', uiBuild: 20261129141811 }, /version/],
    ['no object at all', null, /object/],
  ])('rejects %s', (_name, input, message) => {
    expect(() => readUiVersion(input)).toThrow(message);
  });
});

describe('production build', () => {
  it('writes index.html with /assets/ references and ui-version.json with exact bytes', async () => {
    const result = await build({
      root: webRoot,
      configFile: `${webRoot}vite.config.ts`,
      logLevel: 'silent',
      build: { write: false },
    });
    const outputs = (Array.isArray(result) ? result : [result]).flatMap((r) =>
      'output' in r ? r.output : [],
    );
    const byName = new Map(outputs.map((o) => [o.fileName, o]));
    const text = (name: string) => {
      const item = byName.get(name);
      if (!item) throw new Error(`${name} missing from the build output`);
      return item.type === 'asset' ? String(item.source) : item.code;
    };

    // Built by hand rather than with JSON.stringify, so a change in how the
    // plugin serialises shows up here.
    expect(text('ui-version.json')).toBe(
      `{"build":${pkg.uiBuild},"appVersion":"${pkg.version}"}`,
    );

    const html = text('index.html');
    const script = html.match(/<script[^>]+src="([^"]+)"/)?.[1];
    const style = html.match(/<link[^>]+rel="stylesheet"[^>]+href="([^"]+)"/)?.[1];
    expect(script).toMatch(/^\/assets\/[^/]+\.js$/);
    expect(style).toMatch(/^\/assets\/[^/]+\.css$/);
    expect(byName.has(script!.slice(1))).toBe(true);
    expect(byName.has(style!.slice(1))).toBe(true);
    // Black before any stylesheet loads.
    expect(html).toMatch(/<style>[^<]*html,\s*body\s*\{[^}]*background:\s*#000/);
  }, 60_000);
});
