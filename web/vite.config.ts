import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { loadUiVersion, uiVersionPlugin } from './tooling/uiVersion.ts';

const uiVersion = loadUiVersion(fileURLToPath(new URL('./package.json', import.meta.url)));

export default defineConfig({
  // The desktop app serves dist/ from the root of its loopback server, so
  // assets are referenced as /assets/... (the default base).
  base: '/',
  plugins: [react(), uiVersionPlugin(uiVersion)],
  define: {
    __APP_VERSION__: JSON.stringify(uiVersion.appVersion),
    __UI_BUILD__: JSON.stringify(uiVersion.build),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'tooling/**/*.test.ts'],
  },
});
