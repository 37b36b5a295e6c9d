// Builds the bridge test page with the page's own Vite (ui/node_modules), so the bridge code is
// bundled exactly as for the real page. The output stays in e2e/, never in ui/dist.
import { fileURLToPath } from 'node:url';
import { PAGE_BASE, pageBuild } from '../../ui/vite.base.ts';

const here = fileURLToPath(new URL('.', import.meta.url));

export default {
  root: here,
  base: PAGE_BASE,
  publicDir: false,
  logLevel: 'warn',
  build: pageBuild(fileURLToPath(new URL('../build/bridge-page', import.meta.url))),
};
