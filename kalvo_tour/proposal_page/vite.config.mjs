// Builds the report page's script: the modules beside this file become one classic script,
// kalvo_tour/proposal_assets/proposals-v3.js, which the page links and the report copies.
// Run from the checkout's root with the tour viewer's Vite (scripts/setup does):
//   webapp/node_modules/.bin/vite build --configLoader native \
//     --config kalvo_tour/proposal_page/vite.config.mjs
// The config imports nothing but Node's own modules: it lies outside the viewer's package.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export default {
  root: here,
  // Vite's own working files stay with the Vite that runs the build.
  cacheDir: path.join(here, '..', '..', 'webapp', 'node_modules', '.vite', 'report-page'),
  publicDir: false,
  logLevel: 'warn',
  build: {
    outDir: path.join(here, '..', 'proposal_assets'),
    // The folder holds the page's other resources; only the script is written.
    emptyOutDir: false,
    copyPublicDir: false,
    minify: false,
    sourcemap: false,
    // The page's syntax as written (what the browsers of the last years run).
    target: 'es2022',
    lib: {
      entry: path.join(here, 'main.js'),
      formats: ['iife'],
      name: 'kalvoReportPage',
      fileName: () => 'proposals-v3.js',
    },
    rolldownOptions: {
      output: {
        // Modules are strict; so is the classic script made of them, inside its own function.
        strict: false,
        intro: "'use strict';",
        banner: '/* The proposal report page\'s script, built from kalvo_tour/proposal_page '
          + '(edit the modules there). */',
      },
    },
  },
};
