// Build-time values, replaced by the bundler's define.
declare const __VORLENIX_VERSION__: string;
declare const __VORLENIX_ICON_BASE_URL__: string;
