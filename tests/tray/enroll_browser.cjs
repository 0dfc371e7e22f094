// Drives the enrollment page in headless Chromium:
//   node enroll_browser.cjs <page url> <token> <artifact dir> <launch url>
// The page is opened the way the tray opens it: through <launch url>, the
// file:// URL of the file that leads on to the page.
// Needs PLAYWRIGHT_CORE (the playwright-core folder) and CHROMIUM (the
// browser). Prints one JSON line with what it saw; exits 1 on any failure.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require(process.env.PLAYWRIGHT_CORE);

async function main() {
  const [url, token, outDir, launch] = process.argv.slice(2);
  fs.mkdirSync(outDir, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    viewport: { width: 800, height: 600 },
  });
  const seen = {};
  try {
    const page = context.pages()[0] || await context.newPage();

    // A form on another origin (same server, named "localhost") posting to the page.
    const other = url.replace('127.0.0.1', 'localhost').replace(/\/enroll-[0-9a-f]+$/, '/');
    // The same server under another name: refused before any page is served.
    seen.otherHostStatus = (await page.goto(other)).status();
    const [forged] = await Promise.all([
      page.waitForNavigation(),
      page.evaluate(([target, tok]) => {
        const f = document.createElement('form');
        f.method = 'post';
        f.action = target;
        const i = document.createElement('input');
        i.name = 'token';
        i.value = tok;
        f.appendChild(i);
        document.body.appendChild(f);
        f.submit();
      }, [url, token]),
    ]);
    seen.crossOriginStatus = forged.status();
    seen.crossOriginBody = await forged.text();

    const landed = page.waitForResponse((r) => r.url() === url);
    await page.goto(launch);
    const loaded = await landed;
    await page.waitForURL(url);
    await page.waitForLoadState();
    seen.formStatus = loaded.status();
    seen.landedAt = page.url();
    seen.title = await page.title();
    seen.focused = await page.evaluate(() => document.activeElement && document.activeElement.name);
    seen.placeholder = await page.getAttribute('input[name="token"]', 'placeholder');
    await page.screenshot({ path: path.join(outDir, 'enroll-form.png') });

    await page.keyboard.type(token);  // into the focused field
    const [result] = await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
    seen.resultStatus = result.status();
    if (!(await page.$('h1'))) throw new Error('no page after submit: ' + await page.content());
    seen.heading = (await page.textContent('h1')).trim();
    seen.success = (await page.textContent('.success')).trim();
    await page.screenshot({ path: path.join(outDir, 'enroll-success.png') });
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack || err) + '\n');
  process.exit(1);
});
