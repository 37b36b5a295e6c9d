// Builds the bridge test page with the page's own Vite (ui/node_modules), so the bridge code is
// bundled exactly as for the real page. The build
// passes its own folder (--outDir <build>/e2e/bridge-page); by hand the page goes to the default build
// folder, where the harness looks without PELMORA_BUILD. Never into the source tree.
import { fileURLToPath } from 'node:url';
import { PAGE_BASE, pageBuild } from '../../ui/vite.base.ts';

const here = fileURLToPath(new URL('.', import.meta.url));

export default {
  root: here,
  base: PAGE_BASE,
  publicDir: false,
  logLevel: 'warn',
  build: pageBuild(fileURLToPath(new URL('../../build/e2e/bridge-page', import.meta.url))),
};
