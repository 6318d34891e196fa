import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import tailwindcss from '@tailwindcss/vite';
import { loadPageSettings } from './settings.ts';

export default defineConfig({
  plugins: [vue(), tailwindcss()],
  define: {
    __ORV_PAGE_SETTINGS__: JSON.stringify(loadPageSettings()),
  },
  server: { port: 1420, strictPort: true },
  build: {
    // The desktop shell serves everything from its own origin; no inlined data URLs for assets,
    // so the logo keeps its own file.
    assetsInlineLimit: 0,
  },
});
