import { defineConfig } from 'vite';

// The built viewer is copied into every tour site: addresses stay relative, and its own files
// go to "viewer/" because the site keeps its floor plans in "assets/".
export default defineConfig({
  base: './',
  publicDir: false,
  build: {
    outDir: 'dist',
    assetsDir: 'viewer',
    emptyOutDir: true,
    // Small images (the logo) stay in the bundle as data addresses; nothing is fetched from
    // outside the site.
    assetsInlineLimit: 8192,
    chunkSizeWarningLimit: 1200,
    sourcemap: false,
  },
});
