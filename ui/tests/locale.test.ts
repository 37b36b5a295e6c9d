import { expect, it } from 'vitest';
import { ensureLanguageTag } from '../src/locale';

function navigatorWith(language: string, languages: string[]): Navigator {
  return Object.create(navigator, {
    language: { value: language, configurable: true },
    languages: { value: languages, configurable: true },
  }) as Navigator;
}

it.each([
  ['ja-JP', ['ja-JP', 'en-US']],
  ['en', ['en']],
])('keeps a valid language %s as it is', (language, languages) => {
  const nav = navigatorWith(language, languages);
  expect(ensureLanguageTag(nav)).toBe(language);
  expect(nav.languages).toEqual(languages);
});

it.each([['C'], ['C.UTF-8'], ['']])('replaces %j, which Intl refuses, with the engine\'s own default', (language) => {
  const nav = navigatorWith(language, [language]);
  expect(() => new Intl.NumberFormat(nav.language)).toThrow(RangeError);
  const tag = ensureLanguageTag(nav);
  expect(tag).toBe(new Intl.NumberFormat().resolvedOptions().locale);
  expect(nav.language).toBe(tag);
  expect(nav.languages).toEqual([tag]);
  expect(() => new Intl.NumberFormat(nav.language).format(1234.5)).not.toThrow();
});
