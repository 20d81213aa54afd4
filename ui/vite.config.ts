import { defineConfig, type UserConfig } from 'vite';

// Both values are owned by the CMake build, which passes them in the environment.
function requiredSetting(name: string): string {
  const value = process.env[name];
  if (value === undefined || value === '') {
    throw new Error(`${name} is not set: the front end build takes it from the CMake build (for example ${name}=... npm run build)`);
  }
  return value;
}

export default defineConfig((): UserConfig => {
  const version = requiredSetting('VORLENIX_VERSION');
  const iconBaseUrl = requiredSetting('VORLENIX_ICON_BASE_URL');
  if (!iconBaseUrl.endsWith('/')) {
    throw new Error(`VORLENIX_ICON_BASE_URL must end in "/" (got "${iconBaseUrl}")`);
  }
  return {
    define: {
      __VORLENIX_VERSION__: JSON.stringify(version),
      __VORLENIX_ICON_BASE_URL__: JSON.stringify(iconBaseUrl),
    },
    // The embedded asset set is exactly index.html, one script and one style sheet.
    publicDir: false,
    oxc: { jsx: { runtime: 'automatic' } },
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      assetsDir: 'assets',
      modulePreload: { polyfill: false },
      assetsInlineLimit: Number.MAX_SAFE_INTEGER,
      rolldownOptions: {
        output: { codeSplitting: false },
        onwarn(warning, warn) {
          // The component library marks its modules for server rendering; irrelevant in one bundle.
          if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
          warn(warning);
        },
      },
    },
  };
});
