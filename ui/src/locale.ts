// The language the page reports to libraries that format numbers and dates. Under the C or POSIX
// locale (a container, a service, LANG=C) WebKitGTK reports navigator.language as "C", which is
// no language tag: Intl refuses it with a RangeError, and the chart library, which formats its
// axes with Intl in the user's language when its module loads, would stop the whole page from
// starting. In that case the page reports the language the script engine itself falls back to.
// main.tsx imports this module first, so it runs before any library module is evaluated.

function isLanguageTag(value: unknown): boolean {
  if (typeof value !== 'string' || value === '') return false;
  try {
    return Intl.getCanonicalLocales(value).length === 1;
  } catch {
    return false;
  }
}

/** Makes navigator.language a valid language tag; returns the tag reported from now on. */
export function ensureLanguageTag(nav: Navigator = navigator): string {
  if (isLanguageTag(nav.language)) return nav.language;
  const fallback = new Intl.NumberFormat().resolvedOptions().locale;
  Object.defineProperty(nav, 'language', { value: fallback, configurable: true });
  if (!nav.languages?.every(isLanguageTag)) {
    Object.defineProperty(nav, 'languages', { value: Object.freeze([fallback]), configurable: true });
  }
  return fallback;
}

ensureLanguageTag();
