// Builds the components test page with the page's own Vite and packages (ui/node_modules), so the
// components are bundled exactly as for the real page. The output stays in e2e/, never in ui/dist.
import { fileURLToPath } from 'node:url';
import { PAGE_BASE, pageBuild } from '../../ui/vite.base.ts';

const here = fileURLToPath(new URL('.', import.meta.url));
const uiModules = fileURLToPath(new URL('../../ui/node_modules/', import.meta.url));

export default {
  root: here,
  base: PAGE_BASE,
  publicDir: false,
  logLevel: 'warn',
  // The page's tsconfig asks for the automatic JSX runtime; this entry's own imports of React and
  // the chart library resolve to the page's copies, so there is one React.
  esbuild: { jsx: 'automatic' },
  resolve: {
    alias: {
      react: `${uiModules}react`,
      'react-dom': `${uiModules}react-dom`,
      uplot: `${uiModules}uplot`,
    },
  },
  build: pageBuild(fileURLToPath(new URL('../build/components-page', import.meta.url))),
};
