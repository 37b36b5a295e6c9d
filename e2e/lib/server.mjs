// Serves a built page on 127.0.0.1 as the window serves it from its own scheme: the same files, the
// same content types, the same content-security policy on every response, nothing else.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';

import { contentSecurityPolicy, contentTypes } from './shell-source.mjs';

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      server.off('error', reject);
      resolve(`http://127.0.0.1:${server.address().port}`);
    });
  });
}

function closeServer(server) {
  return new Promise((resolve) => {
    server.closeAllConnections?.();
    server.close(() => resolve());
  });
}

export class PageServer {
  /**
   * root: the built page's folder (<build>/ui/dist or <build>/e2e/bridge-page). files: when given, the only
   * paths served ("/index.html", ...), as the window serves only the files compiled into it.
   */
  static async start(root, { files = null } = {}) {
    const s = new PageServer(root, files);
    s.origin = await listen(s.server);
    return s;
  }

  constructor(root, files) {
    this.root = path.resolve(root);
    this.files = files ? new Set(files) : null;
    this.policy = contentSecurityPolicy();
    this.types = contentTypes();
    /** Every request: {method, path, status}. */
    this.requests = [];
    this.server = createServer((req, res) => {
      this.#serve(req, res).catch((e) => {
        res.writeHead(500).end(String(e));
      });
    });
  }

  /** The page's address (index.html under the served root). */
  get url() {
    return `${this.origin}/index.html`;
  }

  #contentType(p) {
    const hit = this.types.table.find(([ext]) => p.endsWith(ext));
    return hit ? hit[1] : this.types.fallback;
  }

  async #serve(req, res) {
    let p = decodeURIComponent(new URL(req.url, this.origin).pathname);
    if (p === '/') p = '/index.html';
    // Its status is known once it is answered: a request still being read from disk is not a 404.
    const record = { method: req.method, path: p, status: null };
    this.requests.push(record);
    const file = path.join(this.root, p);
    const allowed =
      (req.method === 'GET' || req.method === 'HEAD') &&
      file.startsWith(this.root + path.sep) &&
      (!this.files || this.files.has(p));
    let body = null;
    if (allowed) body = await readFile(file).catch(() => null);
    if (!body) {
      record.status = 404;
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    record.status = 200;
    res.writeHead(200, {
      'Content-Type': this.#contentType(p),
      'Content-Length': body.length,
      'Content-Security-Policy': this.policy,
      'X-Content-Type-Options': 'nosniff',
    });
    res.end(req.method === 'HEAD' ? undefined : body);
  }

  close() {
    return closeServer(this.server);
  }
}

/**
 * A server of another origin on the loopback address, which answers everything: the page's
 * policy must keep the page from ever reaching it. `requests` shows whether anything got through.
 */
export class OtherOrigin {
  static async start() {
    const s = new OtherOrigin();
    s.origin = await listen(s.server);
    return s;
  }

  constructor() {
    this.requests = [];
    this.server = createServer((req, res) => {
      this.requests.push({ method: req.method, path: req.url });
      const p = new URL(req.url, 'http://x').pathname;
      if (p.endsWith('.png')) {
        // A valid 1x1 PNG, so that a load that got through would really succeed.
        res.writeHead(200, { 'Content-Type': 'image/png', 'Access-Control-Allow-Origin': '*' });
        res.end(Buffer.from(ONE_PIXEL_PNG, 'base64'));
      } else if (p.endsWith('.js')) {
        res.writeHead(200, { 'Content-Type': 'text/javascript', 'Access-Control-Allow-Origin': '*' });
        res.end('window.__loadedFromElsewhere = true;');
      } else {
        res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
        res.end('{"from":"elsewhere"}');
      }
    });
  }

  close() {
    return closeServer(this.server);
  }
}

const ONE_PIXEL_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
