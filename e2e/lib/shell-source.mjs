// What the harness must do exactly as the window does, read from the window's own source rather than
// copied: the content-security policy, the content types, the version, and the set of page files
// the program embeds. A change there changes the flows' conditions with it, and a source the
// harness can no longer read stops the flows loudly instead of letting them test something else.
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { BUILD, REPO } from './processes.mjs';

function read(rel) {
  return readFileSync(path.join(REPO, rel), 'utf8');
}

/** Joins adjacent C++ string literals ("a" "b") and undoes their simple escapes. */
function cppStrings(text) {
  let out = '';
  for (const [, body] of text.matchAll(/"((?:[^"\\]|\\.)*)"/g)) {
    out += body.replace(/\\(["\\'nt])/g, (_, c) => ({ n: '\n', t: '\t' })[c] ?? c);
  }
  return out;
}

/** The Content-Security-Policy header the window sends with every file of the page. */
export function contentSecurityPolicy() {
  const m = read('app/shell/main.cpp').match(/kContentSecurityPolicy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/);
  if (!m) throw new Error('app/shell/main.cpp: kContentSecurityPolicy not found; the harness reads the policy from there');
  return cppStrings(m[1]);
}

/** The content type the window serves for each extension, in its order; others get the fallback. */
export function contentTypes() {
  // Only the body of mime_type: other functions of the file have returns of their own.
  const source = read('app/shell/embedded.cpp').match(/\bmime_type\([^)]*\)\s*\{([\s\S]*?)\n\}/)?.[1] ?? '';
  const table = [...source.matchAll(/if \(ends\("(\.[a-z0-9]+)"\)\) return "([^"]+)";/g)].map(([, ext, type]) => [ext, type]);
  const fallback = [...source.matchAll(/return "([^"]+)";/g)].at(-1)?.[1];
  if (table.length === 0 || !table.some(([ext]) => ext === '.js') || !fallback) {
    throw new Error('app/shell/embedded.cpp: the content-type table was not found; the harness reads it from there');
  }
  return { table, fallback };
}

/** The version text the window answers to "shell.version": the project version, kept only there. */
export function shellVersion() {
  const m = read('CMakeLists.txt').match(/\bproject\(\s*pelmora\s+VERSION\s+([0-9][0-9.]*)/);
  if (!m) throw new Error('CMakeLists.txt: the project version not found; the harness reads the version from there');
  return m[1];
}

/**
 * The page files the build compiles into the program (PELMORA_UI_FILES in the build's CMake cache),
 * as served paths ("/index.html", ...), or null when the build has not been configured with the
 * window. The window serves nothing else, so neither does the harness.
 */
export function embeddedPageFiles() {
  const cache = path.join(BUILD, 'CMakeCache.txt');
  if (!existsSync(cache)) return null;
  const line = readFileSync(cache, 'utf8')
    .split('\n')
    .find((l) => l.startsWith('PELMORA_UI_FILES:'));
  if (!line) return null;
  const marker = '/ui/dist/';
  return line
    .slice(line.indexOf('=') + 1)
    .split(';')
    .filter((file) => file.includes(marker))
    .map((file) => file.slice(file.lastIndexOf(marker) + marker.length - 1));
}
