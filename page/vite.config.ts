import { defineConfig, type Plugin } from 'vite';
import vue from '@vitejs/plugin-vue';
import tailwindcss from '@tailwindcss/vite';
import { loadPageSettings } from './settings.ts';

// The page loads nothing from the network. Vant's style sheet names a remote copy of its icon
// font after the embedded data: one; the bundle keeps only the embedded font.
function dropRemoteFontSources(): Plugin {
  const remote = /,\s*url\(\s*["']?(?:https?:)?\/\/[^)]*\)\s*format\(\s*["'][^"']*["']\s*\)/g;
  return {
    name: 'drop-remote-font-sources',
    enforce: 'post',
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type === 'asset' && file.fileName.endsWith('.css') && typeof file.source === 'string') {
          file.source = file.source.replace(remote, '');
        }
      }
    },
  };
}

export default defineConfig({
  plugins: [vue(), tailwindcss(), dropRemoteFontSources()],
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
