/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import type { OutputOptions } from 'rollup';
import { PAGE_BASE, pageBuild } from './vite.base';

// The files the program embeds, as ui/CMakeLists.txt lists them (PELMORA_UI_FILES) besides the logo:
// the entry, its style sheet, the bridge to the shell that the entry and the frame share (the entry
// asks for the serial ports with it at once), the frame's chunk, loaded after the static first picture,
// and the chunk of the tabs not shown at start with their style sheets, loaded once the frame is drawn
// (src/tabs/laterTabs.ts). A further chunk would be missing from the program, so the
// build stops and says so.
const EMBEDDED = [
  'index.html',
  'assets/index.js',
  'assets/index.css',
  'assets/bridge.js',
  'assets/start.js',
  'assets/laterTabs.js',
  'assets/laterTabs.css',
];
/**
 * The modules of the chunk "bridge": everything the entry uses that the frame uses too, Vite's
 * loader of a chunk's style sheet among them (the entry loads the frame's chunk, the frame the later
 * tabs').
 */
const BRIDGE = /(\/src\/(api\/(platform|connection|progress)|app\/earlyPorts)\.ts|vite\/preload-helper\.js)$/;
const pageOutput = pageBuild('dist').rollupOptions?.output as OutputOptions;
const embeddedOnly: Plugin = {
  name: 'pelmora-embedded-files',
  apply: 'build',
  generateBundle(_options, bundle) {
    const unknown = Object.keys(bundle).filter((file) => !EMBEDDED.includes(file));
    if (unknown.length > 0) {
      this.error(`built files the program does not embed: ${unknown.join(', ')} (see PELMORA_UI_FILES)`);
    }
  },
};

export default defineConfig({
  base: PAGE_BASE,
  plugins: [react(), embeddedOnly],
  build: {
    ...pageBuild('dist'),
    // The entry fetches the frame's chunk itself at once, and the bridge chunk is a static import of
    // both: the preload helper would only add code to the entry script.
    modulePreload: false,
    rollupOptions: {
      output: { ...pageOutput, manualChunks: (id) => (BRIDGE.test(id) ? 'bridge' : undefined) },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // The suite runs beside everything else of `make test`, on machines as small as two cores: a test
    // whose worker is starved for a while is not a failing test. Tests wait on conditions, never on
    // time, so a generous limit costs nothing when they pass.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
