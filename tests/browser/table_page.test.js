'use strict';
// The table page of "/account_items" in Debian's chromium against the staged
// service on a fresh database: the form's typed JSON with POST, PUT and
// DELETE, stored markup shown as text, and jQuery pinned by its integrity
// hash. The machines have no internet, so jQuery is answered from the npm
// package with the bytes the CDN serves; every other outside request fails.
//
// Environment: STAGE_DIR (the staged tree: bin/TallybrookService, share/),
// TEST_OUTPUT_DIR (where the screenshot goes).

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (error) {
  throw new Error(`playwright-core is not installed in ${__dirname}: run scripts/setup (${error.message})`);
}

const port = 5555;
const stage = process.env.STAGE_DIR || path.resolve(__dirname, '../../build/stage');
const output = process.env.TEST_OUTPUT_DIR || path.resolve(__dirname, '../../build/tests/browser/table_page');

// The CDN's file is the package's minified file without its last line, the
// source-map comment.
const minified = fs.readFileSync(require.resolve('jquery/dist/jquery.min.js'));
const served = minified.subarray(0, minified.lastIndexOf('//# sourceMappingURL'));

// One byte of the banner comment changed: still a script that would run, so
// only the integrity check can stop it.
const tampered = Buffer.from(served);
tampered[served.indexOf('v2.1.0') + 5] = '1'.charCodeAt(0);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function portOpen() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function eventually(condition, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await condition()) return true;
    if (Date.now() >= deadline) return false;
    await sleep(20);
  }
}

// One request to the service over loopback; the body as text.
function request(method, target, body) {
  return new Promise((resolve, reject) => {
    const headers = body === undefined ? {} : { 'Content-Type': 'application/json' };
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

async function listing(year) {
  const answer = await request('GET', `/account_items/json?year=${year}`);
  assert.equal(answer.status, 200);
  return JSON.parse(answer.body) ?? [];
}

// The staged service run from a fresh tree of its own, with an empty var/ for
// its database; it must never outlive this script.
class Service {
  async start() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tallybrook-browser-'));
    const program = path.join(this.root, 'bin', 'TallybrookService');
    fs.mkdirSync(path.dirname(program));
    // The program itself, not a link: it runs in the folder it really is in.
    try {
      fs.linkSync(path.join(stage, 'bin', 'TallybrookService'), program);
    } catch {
      fs.copyFileSync(path.join(stage, 'bin', 'TallybrookService'), program);
    }
    fs.cpSync(path.join(stage, 'share'), path.join(this.root, 'share'), { recursive: true });
    fs.mkdirSync(path.join(this.root, 'var'));
    if (!(await eventually(async () => !(await portOpen()), 5000))) {
      throw new Error(`port ${port} is taken by another process`);
    }

    const out = fs.openSync(path.join(this.root, 'stdout.txt'), 'w');
    const err = fs.openSync(path.join(this.root, 'stderr.txt'), 'w');
    // setpriv ends the service with SIGTERM should this script be killed.
    this.child = spawn('setpriv', ['--pdeathsig', 'TERM', '--', program],
                       { cwd: this.root, stdio: ['ignore', out, err] });
    fs.closeSync(out);
    fs.closeSync(err);
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve(signal ?? code)));
    this.child.once('exit', () => { this.child = null; });
    process.once('exit', () => this.child?.kill('SIGKILL'));

    const listening = await eventually(async () => this.child === null || (await portOpen()), 10000);
    if (!listening || this.child === null) {
      throw new Error(`the service did not listen on port ${port}; standard error:\n${this.standardError()}`);
    }
  }

  standardError() {
    return fs.readFileSync(path.join(this.root, 'stderr.txt'), 'utf8');
  }

  async stop() {
    if (this.child) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child?.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    if (this.root) fs.rmSync(this.root, { recursive: true, force: true });
  }
}

const service = new Service();
let profile;
let context;
let origin;
let jqueryUrl;

before(async () => {
  await service.start();
  assert.equal((await request('GET', '/initializers/json')).status, 200);

  // The page names the Url field's origin and the script it loads; the page
  // is opened from that origin so that its form posts to its own service.
  const page = await request('GET', '/account_items?year=2024');
  assert.equal(page.status, 200);
  const url = page.body.match(/<input type="text" id="url"[^>]* value="([^"]*)"/);
  assert.ok(url, 'the page has no Url field');
  origin = new URL(url[1]).origin;
  const script = page.body.match(/<script type="text\/javascript" src="([^"]+)" integrity="[^"]+" crossorigin="anonymous"><\/script>/);
  assert.ok(script, 'the page loads no script with an integrity hash');
  jqueryUrl = script[1];

  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tallybrook-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 720 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic',
    ],
  });
  // Far above what any step takes here, far below the test's own limit.
  context.setDefaultTimeout(10000);
  fs.mkdirSync(output, { recursive: true });
});

after(async () => {
  await context?.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  await service.stop();
});

// A page whose jQuery request is answered with script; it records what the
// page sends to the service, what it asks of anyone else, its console errors,
// its uncaught errors and its dialogs.
async function open(target, script = served) {
  const page = await context.newPage();
  const seen = { jquery: 0, sent: [], offsite: [], errors: [], dialogs: [], requested: [] };
  await page.route('**/*', (route) => {
    const req = route.request();
    if (req.url() === jqueryUrl) {
      seen.jquery += 1;
      return route.fulfill({
        status: 200,
        headers: { 'Content-Type': 'application/javascript; charset=utf-8', 'Access-Control-Allow-Origin': '*' },
        body: script,
      });
    }
    if (new URL(req.url()).origin !== origin) {
      seen.offsite.push(req.url());
      return route.abort();
    }
    seen.requested.push(new URL(req.url()).pathname);
    if (req.method() !== 'GET') {
      seen.sent.push({ method: req.method(), type: req.headers()['content-type'], body: req.postData() });
    }
    return route.continue();
  });
  page.on('console', (message) => { if (message.type() === 'error') seen.errors.push(message.text()); });
  page.on('pageerror', (error) => seen.errors.push(String(error)));
  page.on('dialog', (dialog) => { seen.dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
  await page.goto(origin + target);
  return { page, seen };
}

// Types the values into the form by caption, sends them with method and
// returns the body the page sent and what the response element then shows.
async function submit({ page, seen }, method, values) {
  const captions = await page.locator('.param-key').evaluateAll((keys) => keys.map((key) => key.value));
  assert.deepEqual(captions, ['id', 'year', 'code', 'name', 'category', 'color']);
  for (const [i, caption] of captions.entries()) {
    await page.locator('.param-value').nth(i).fill(String(values[caption] ?? ''));
  }
  await page.selectOption('#method', method);
  const count = seen.sent.length;
  const answered = page.waitForResponse((res) => res.url() === origin + '/account_items/json');
  await page.click('#submit');
  await answered;
  await page.waitForFunction(() => document.querySelector('#response').textContent !== '');
  assert.equal(seen.sent.length, count + 1);
  const sent = seen.sent[count];
  assert.equal(sent.method, method.toUpperCase());
  assert.equal(sent.type, 'application/json');
  return { sent: sent.body, shown: await page.locator('#response').textContent() };
}

const jqueryRuns = (page) => page.evaluate(() => typeof window.jQuery === 'function' && window.jQuery.fn.jquery);

test('jQuery runs from the bytes the CDN serves and is refused with one byte changed', async () => {
  assert.equal(served.length, 83615);

  const good = await open('/account_items?year=2024');
  assert.equal(await jqueryRuns(good.page), '2.1.0');
  assert.equal(good.seen.jquery, 1);
  assert.deepEqual(good.seen.errors, []);
  await good.page.close();

  const bad = await open('/account_items?year=2024', tampered);
  assert.equal(bad.seen.jquery, 1);
  assert.equal(await jqueryRuns(bad.page), false);
  assert.ok(bad.seen.errors.some((text) => /integrity/.test(text)), bad.seen.errors.join('\n'));
  await bad.page.close();
});

test('the form sends typed JSON with POST, PUT and DELETE and shows each answer', async () => {
  const view = await open('/account_items?year=2024');
  const item = { id: 0, year: 2024, code: 12, name: '12a', category: 1, color: '#a0b1c2' };

  // Digits become numbers, 12a stays a string.
  let { sent, shown } = await submit(view, 'post', item);
  assert.deepEqual(JSON.parse(sent), item);
  assert.equal(JSON.parse(shown).status, 200);
  const [stored] = await listing(2024);
  assert.deepEqual({ ...stored, id: 0 }, item);

  // An empty field is sent as "" and stored as such.
  const changed = { ...item, id: stored.id, code: 13, name: '' };
  ({ sent, shown } = await submit(view, 'put', changed));
  assert.deepEqual(JSON.parse(sent), changed);
  assert.equal(JSON.parse(shown).status, 200);
  assert.deepEqual(await listing(2024), [changed]);

  // true is sent as a boolean, which no name may be: refused, nothing changed.
  ({ sent, shown } = await submit(view, 'put', { ...changed, name: 'true' }));
  assert.deepEqual(JSON.parse(sent), { ...changed, name: true });
  assert.equal(JSON.parse(shown).status, 400);
  assert.deepEqual(await listing(2024), [changed]);

  ({ sent, shown } = await submit(view, 'delete', changed));
  assert.deepEqual(JSON.parse(sent), changed);
  assert.equal(JSON.parse(shown).status, 200);
  assert.deepEqual(await listing(2024), []);

  // The refused PUT is the one failure the browser reports.
  assert.equal(view.seen.errors.length, 1, view.seen.errors.join('\n'));
  assert.match(view.seen.errors[0], /status of 400/);
  assert.deepEqual(view.seen.offsite, []);
  await view.page.close();
});

test('markup in a stored name shows as text and runs nothing', async () => {
  const name = '<script>window.ran = "script"; alert("script")</script>' +
               '"><img src=x onerror="window.ran = \'img\'; alert(\'img\')">';
  const form = await open('/account_items?year=2025');
  const { sent } = await submit(form, 'post', { id: 0, year: 2025, code: 100, name, category: 2, color: '#00ff00' });
  assert.equal(JSON.parse(sent).name, name);
  await form.page.close();

  const view = await open('/account_items?year=2025');
  const cells = await view.page.locator('tbody tr td').allTextContents();
  assert.equal(cells[4], name);
  assert.equal(await view.page.locator('tbody script, tbody img').count(), 0);
  // Anything the markup would have run has had its time.
  await view.page.waitForLoadState('networkidle');
  assert.equal(await view.page.evaluate(() => window.ran), undefined);
  assert.deepEqual(view.seen.dialogs, []);
  assert.ok(!view.seen.requested.includes('/x'), view.seen.requested.join('\n'));
  assert.deepEqual(view.seen.errors, []);

  // The page as a person sees it: the form, an answer, and the stored row.
  await submit(view, 'put', { id: 999, year: 2025, code: 100, name: 'no such item', category: 2, color: '#00ff00' });
  await view.page.screenshot({ path: path.join(output, 'account_items.png'), fullPage: true });
  await view.page.close();
});
