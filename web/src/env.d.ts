// Filled in by Vite's `define` from package.json (see vite.config.ts).
declare const __APP_VERSION__: string;
declare const __UI_BUILD__: number;

interface ImportMetaEnv {
  /** The service API origin the manual bridge commands point at, when it is not production. */
  readonly VITE_ORVANE_BRIDGE_SERVER?: string;
}
