// Produces ui-version.json, the small file the desktop app reads to learn
// which web client build it is serving. The version and build number live
// only in package.json ("version" and "uiBuild"); the C++ build reads the
// same two fields, so both sides always agree.
import { readFileSync } from 'node:fs';
import type { Plugin } from 'vite';

export interface UiVersion {
  build: number;
  appVersion: string;
}

const VERSION_RE = /^\d+\.\d+\.\d+$/;
// Build numbers are timestamps written as YYYYMMDDhhmmss.
const BUILD_RE = /^\d{14}$/;

/** Pulls and checks the two fields out of a parsed package.json. */
export function readUiVersion(pkg: unknown): UiVersion {
  if (typeof pkg !== 'object' || pkg === null) {
    throw new Error('package.json: expected an object');
  }
  const { version, uiBuild } = pkg as Record<string, unknown>;
  if (typeof version !== 'string' || !VERSION_RE.test(version)) {
    throw new Error(`package.json: "version" must look like 1.2.3, got ${JSON.stringify(version)}`);
  }
  if (
    typeof uiBuild !== 'number' ||
    !Number.isSafeInteger(uiBuild) ||
    !BUILD_RE.test(String(uiBuild))
  ) {
    throw new Error(
      `package.json: "uiBuild" must be a 14-digit number (YYYYMMDDhhmmss), got ${JSON.stringify(uiBuild)}`,
    );
  }
  return { build: uiBuild, appVersion: version };
}

/** The exact bytes of ui-version.json: compact, fixed key order, no newline. */
export function uiVersionJson(v: UiVersion): string {
  return JSON.stringify({ build: v.build, appVersion: v.appVersion });
}

export function loadUiVersion(packageJsonPath: string): UiVersion {
  return readUiVersion(JSON.parse(readFileSync(packageJsonPath, 'utf8')));
}

/** Emits ui-version.json at the root of the build output. */
export function uiVersionPlugin(v: UiVersion): Plugin {
  return {
    name: 'orvane-ui-version',
    apply: 'build',
    generateBundle() {
      this.emitFile({
        type: 'asset',
        fileName: 'ui-version.json',
        source: uiVersionJson(v),
      });
    },
  };
}
