// End-to-end runner: serves the built dist/ the way the shell does (unknown paths give the
// page), bundles the fake shell for injection, and runs the e2e tests in Debian's Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const ui = fileURLToPath(new URL('..', import.meta.url));
const built = join(ui, '..', 'dist');
const results = join(ui, 'test-results');

if (!existsSync(join(built, 'index.html'))) {
  console.error('[e2e] dist/index.html is missing: run `npm run build` first');
  process.exit(1);
}
// Serve a copy, so a build started elsewhere meanwhile cannot pull files from under the tests.
const dist = mkdtempSync(join(tmpdir(), 'kavro-e2e-'));
cpSync(built, dist, { recursive: true });

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

function resolveFile(urlPath) {
  const clean = normalize(decodeURIComponent(urlPath)).replace(/^(\.\.[/\\])+/, '');
  for (const candidate of [clean, `${clean}.html`, join(clean, 'index.html')]) {
    const path = join(dist, candidate);
    if (path.startsWith(dist) && existsSync(path) && statSync(path).isFile()) return path;
  }
  return join(dist, 'index.html');
}

const server = createServer((request, response) => {
  try {
    const path = resolveFile(new URL(request.url, 'http://localhost').pathname);
    const body = readFileSync(path);
    response.writeHead(200, { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream' });
    response.end(body);
  } catch (error) {
    response.writeHead(500);
    response.end(String(error));
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/`;

const inject = await build({
  entryPoints: [join(ui, 'e2e/inject.ts')],
  bundle: true,
  format: 'iife',
  write: false,
  target: 'es2020',
});

function chromiumPath() {
  try {
    return execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
  } catch {
    return '/usr/bin/chromium';
  }
}

mkdirSync(results, { recursive: true });
const injectPath = join(results, 'fake-bridge.js');
writeFileSync(injectPath, inject.outputFiles[0].text);
const env = {
  ...process.env,
  KAVRO_E2E_URL: url,
  KAVRO_E2E_INJECT: injectPath,
  KAVRO_E2E_CHROMIUM: chromiumPath(),
  KAVRO_E2E_RESULTS: results,
};
const vitest = join(ui, 'node_modules/vitest/vitest.mjs');
const child = spawn(process.execPath, [vitest, 'run', '--config', 'e2e/vitest.config.ts', ...process.argv.slice(2)], {
  cwd: ui,
  env,
  stdio: 'inherit',
});
const code = await new Promise((resolve) => child.on('exit', (status, signal) => resolve(status ?? (signal ? 1 : 0))));
server.close();
rmSync(dist, { recursive: true, force: true });
process.exit(code);
