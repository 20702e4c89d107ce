// Settings fixed when the front end is built, taken from config/app.json by the build (esbuild's
// `define`), so the page and the native side read the same addresses.

declare const __QMX_MEMBERSHIP_PAGES__: {patreon: string; subscribestar: string; site: string};

// The studio's membership pages, opened by every upgrade button according to the member's source.
export const membershipPages = __QMX_MEMBERSHIP_PAGES__;
