/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The shell serves the built files from its own scheme (pelmora://app/index.html), so every URL in
// the page is relative, and nothing may depend on a server root or a remote host.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // WebKitGTK knows modulepreload; the polyfill would only add code to the entry script.
    modulePreload: { polyfill: false },
    // Keep the logo and every other asset a file of its own: the content-security policy allows
    // data: images, but separate files keep the served set easy to check.
    assetsInlineLimit: 0,
    sourcemap: false,
    // Fixed file names: the files are embedded into the program, where no cache needs busting, and
    // a fixed set of outputs lets the build system name them.
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
