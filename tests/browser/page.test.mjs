// The browser page in Debian's Chromium against a real device (web_device): the page while
// access is off, the page without console errors or policy violations, a pairing the device
// allows (with the cookie's attributes), its second poll, and a pairing the device denies.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const devicePath = process.env.WEB_DEVICE;
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const patience = 30000; // "eventually", generous for a busy machine

let device, browser, base;
let latest = null;
const watchers = [];

// The device's reports, as they come; `until` waits for one that satisfies the test.
function until(check) {
  if (latest && check(latest)) return Promise.resolve(latest);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the device never reported that")), patience);
    watchers.push((report) => {
      if (!check(report)) return false;
      clearTimeout(timer);
      resolve(report);
      return true;
    });
  });
}

function tell(command) {
  device.stdin.write(command + "\n");
}

before(async () => {
  assert.ok(devicePath, "WEB_DEVICE names the device program");
  device = spawn(devicePath, ["Ada <Lab>"], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, QT_QPA_PLATFORM: "offscreen" },
  });
  const ready = new Promise((resolve) => {
    createInterface({ input: device.stdout }).on("line", (line) => {
      let report;
      try { report = JSON.parse(line); } catch { return; }
      if (report.event === "ready") resolve(report.port);
      if (report.event !== "web") return;
      latest = report;
      for (let i = watchers.length - 1; i >= 0; --i) if (watchers[i](report)) watchers.splice(i, 1);
    });
  });
  const port = await ready;
  base = `http://127.0.0.1:${port}`;
  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
});

after(async () => {
  if (browser) await browser.close();
  if (device) {
    tell("quit");
    await new Promise((resolve) => device.on("exit", resolve));
  }
});

// A fresh browser profile whose page reports every console error, script error and breach of
// the content security policy.
async function freshPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    // The first question, "who am I", is answered 401 while the browser is not paired; the
    // browser logs that answer, which is no fault of the page.
    const url = message.location().url || "";
    if (url.endsWith("/api/me") && message.text().includes("status of 401")) return;
    problems.push("console: " + message.text() + " " + url);
  });
  page.on("pageerror", (error) => problems.push("script: " + error.message));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error("policy: " + event.violatedDirective + " " + event.blockedURI);
    });
  });
  return { context, page, problems };
}

async function askForAccess(page) {
  await page.goto(base + "/web");
  await page.waitForSelector("body[data-view=ask]");
  const posted = page.waitForResponse((r) => r.url().endsWith("/api/pair") && r.request().method() === "POST");
  await page.click("#ask-button");
  const pairing = await (await posted).json();
  await page.waitForSelector("body[data-view=code]");
  return pairing;
}

test("while access is off the page says so", async () => {
  const { context, page, problems } = await freshPage();
  const response = await page.goto(base + "/web");
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), "Tolvia");
  const text = await page.textContent("body");
  assert.match(text, /Web access is off on Ada <Lab>\./);
  assert.match(text, /Turn it on in Tolvia › Settings › Network › Use from a browser, then reload this page\./);
  assert.deepEqual(problems, []);
  await context.close();
});

test("the page loads its fonts without errors or policy breaches", async () => {
  tell("on");
  await until((r) => r.enabled);
  const { context, page, problems } = await freshPage();
  const response = await page.goto(base + "/web");
  assert.equal(response.headers()["content-security-policy"].includes("frame-ancestors 'none'"), true);
  await page.waitForSelector("body[data-view=ask]");
  assert.equal(await page.textContent("#ask-device"), "Ada <Lab>");
  assert.match(await page.inputValue("#ask-name"), /^Chrome on Linux$/);
  const fonts = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family + " " + f.weight);
  });
  assert.ok(fonts.some((f) => f.startsWith("Inter")), "Inter is in use: " + fonts);
  assert.ok(fonts.some((f) => f.includes("Space Grotesk")), "Space Grotesk is in use: " + fonts);
  assert.deepEqual(problems, []);
  await context.close();
});

test("an allowed pairing signs the browser in with a strict HttpOnly cookie", async () => {
  tell("on");
  const { context, page, problems } = await freshPage();
  const pairing = await askForAccess(page);
  const shown = (await page.textContent("#code")).replace(" ", "");
  const report = await until((r) => r.waiting.some((p) => p.id === pairing.id));
  const asked = report.waiting.find((p) => p.id === pairing.id);
  assert.equal(shown, asked.code, "the page and the device show one code");
  assert.equal(asked.name, "Chrome on Linux");
  tell("allow");
  await page.waitForSelector("body[data-view=frame]");
  assert.equal(await page.textContent("#hello-title"), "Connected to Ada <Lab>");

  const cookies = await context.cookies(base);
  const session = cookies.find((c) => c.name === "corvane_web");
  assert.ok(session, "the session cookie is set");
  assert.equal(session.value.length, 43);
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, "Strict");
  assert.equal(session.path, "/");
  assert.equal(session.secure, false);
  const days = (session.expires * 1000 - Date.now()) / 86400000;
  assert.ok(days > 29.9 && days <= 30, "lives 30 days: " + days);
  assert.equal(await page.evaluate(() => document.cookie.includes("corvane_web")), false);

  // The decision was told once; asking again with the same id finds nothing.
  const again = await page.evaluate(async (id) => (await fetch("/api/pair?id=" + id)).json(), pairing.id);
  assert.deepEqual(again, { state: "expired" });
  // The event stream is open: the device shows the browser as open now.
  await until((r) => r.sessions.some((s) => s.open));
  assert.deepEqual(problems, []);
  await context.close();
});

test("a denied pairing leaves the browser outside", async () => {
  tell("on");
  const { context, page, problems } = await freshPage();
  const pairing = await askForAccess(page);
  await until((r) => r.waiting.some((p) => p.id === pairing.id));
  tell("deny");
  await page.waitForSelector("body[data-view=ask]");
  assert.match(await page.textContent("#ask-note"), /said no/);
  assert.equal((await context.cookies(base)).some((c) => c.name === "corvane_web"), false);
  const me = await page.evaluate(async () => (await fetch("/api/me")).status);
  assert.equal(me, 401);
  assert.deepEqual(problems, []);
  await context.close();
});
