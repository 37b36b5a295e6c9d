// What the program's page (vite.config.ts) and the test pages built from it (e2e/*-page/) share: the
// shell serves the built files from its own scheme (pelmora://app/index.html), so every URL in a page
// is relative and nothing may depend on a server root or a remote host; the file names are fixed.
import type { BuildOptions } from 'vite';

export const PAGE_BASE = './';

/** How a page is built into `outDir`, which the build empties first. */
export function pageBuild(outDir: string): BuildOptions {
  return {
    outDir,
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
  };
}
