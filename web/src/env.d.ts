// Filled in by Vite's `define` from package.json (see vite.config.ts).
declare const __APP_VERSION__: string;
declare const __UI_BUILD__: number;
