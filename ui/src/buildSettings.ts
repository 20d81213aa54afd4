export const VERSION: string = __VORLENIX_VERSION__;

const ICON_BASE_URL: string = __VORLENIX_ICON_BASE_URL__;

/** Public address of an application's icon in the delivery bucket. */
export function iconUrl(appId: string): string {
  // The id comes from the catalogue: encode it so that it can only ever name one path segment.
  return `${ICON_BASE_URL}applications/${encodeURIComponent(appId)}/icon.png`;
}
