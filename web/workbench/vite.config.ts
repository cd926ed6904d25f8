import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { resolve } from 'node:path';

const here = fileURLToPath(new URL('.', import.meta.url));

// The font's licence must travel with the font file.
function fontLicence(): Plugin {
  return {
    name: 'malvoss-font-licence',
    generateBundle() {
      this.emitFile({
        type: 'asset',
        fileName: 'assets/dela-gothic-one-OFL.txt',
        source: readFileSync(resolve(here, 'node_modules/@fontsource/dela-gothic-one/LICENSE'), 'utf8'),
      });
    },
  };
}

// The emptied output folder keeps its tracked placeholder.
function keepPlaceholder(): Plugin {
  return {
    name: 'malvoss-keep-gitkeep',
    closeBundle() {
      writeFileSync(resolve(here, 'dist/.gitkeep'), '');
    },
  };
}

export default defineConfig({
  // Served under /malvoss/; relative addresses keep both pages portable.
  base: './',
  plugins: [react(), fontLicence(), keepPlaceholder()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: resolve(here, 'index.html'),
        app: resolve(here, 'app.html'),
      },
      output: {
        manualChunks(id) {
          if (id.includes('node_modules/react')) return 'react';
          if (id.includes('/src/shared/') || id.includes('@fontsource')) return 'shared';
          return undefined;
        },
      },
    },
  },
});
