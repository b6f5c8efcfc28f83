// The signed-in page in Debian's Chromium against two real devices (web_device with a peer):
// texts both ways through the event stream, an upload that reaches the peer byte for byte,
// files from the peer that must not run in the device's origin, a large share download, a video
// that seeks, the outbox per browser, the stream let go of while the tab is hidden, and signing
// out. With WEB_SCREENS set to a folder, it also leaves pictures of the views there, in both
// colour schemes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, writeFileSync, createReadStream, rmSync, mkdirSync, openSync, writeSync, closeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const devicePath = process.env.WEB_DEVICE;
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const patience = 30000; // "eventually", generous for a busy machine
// The share file: a GiB by default; WEB_SHARE_MIB makes it smaller where time is short.
const shareMiB = Number(process.env.WEB_SHARE_MIB || 1024);
const screens = process.env.WEB_SCREENS || "";

let device, browser, base, peerId;
const latest = { web: null, peer: null };
const watchers = [];
const work = mkdtempSync(join(tmpdir(), "tolvia-chats-"));

function until(kind, check, wait = patience) {
  if (latest[kind] && check(latest[kind])) return Promise.resolve(latest[kind]);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the device never reported that (" + kind + ")")), wait);
    watchers.push({ kind, check: (report) => {
      if (!check(report)) return false;
      clearTimeout(timer);
      resolve(report);
      return true;
    } });
  });
}

function tell(command) {
  device.stdin.write(command + "\n");
}

async function sha256(path) {
  const hash = createHash("sha256");
  for await (const piece of createReadStream(path)) hash.update(piece);
  return hash.digest("hex");
}

before(async () => {
  assert.ok(devicePath, "WEB_DEVICE names the device program");
  device = spawn(devicePath, ["Ada", "Bea"], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, QT_QPA_PLATFORM: "offscreen" },
  });
  const ready = new Promise((resolve) => {
    createInterface({ input: device.stdout }).on("line", (line) => {
      let report;
      try { report = JSON.parse(line); } catch { return; }
      if (report.event === "ready") resolve(report);
      if (report.event !== "web" && report.event !== "peer") return;
      latest[report.event] = report;
      for (let i = watchers.length - 1; i >= 0; --i)
        if (watchers[i].kind === report.event && watchers[i].check(report)) watchers.splice(i, 1);
    });
  });
  const started = await ready;
  base = `http://127.0.0.1:${started.port}`;
  peerId = started.peer;
  assert.equal(peerId.length, 32);
  tell("on");
  await until("web", (r) => r.enabled);
  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
});

after(async () => {
  if (browser) await browser.close();
  if (device) {
    tell("quit");
    await new Promise((resolve) => device.on("exit", resolve));
  }
  rmSync(work, { recursive: true, force: true });
});

// A browser paired under `name`, signed in and showing the chats.
async function signedIn(name, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...options });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push("script: " + error.message));
  await page.goto(base + "/web");
  await page.waitForSelector("body[data-view=ask]");
  await page.fill("#ask-name", name);
  await page.click("#ask-button");
  await page.waitForSelector("body[data-view=code]");
  await until("web", (r) => r.waiting.some((p) => p.name === name));
  tell("allow");
  await page.waitForSelector("body[data-view=frame]");
  await until("web", (r) => r.sessions.some((s) => s.name === name && s.open));
  return { context, page, problems };
}

async function openPeerChat(page) {
  await page.waitForSelector(`.chat[data-id="${peerId}"]`);
  await page.click(`.chat[data-id="${peerId}"]`);
  await page.waitForSelector("body[data-pane=thread]");
}

function shown(page, text) {
  return page.waitForFunction(
    (t) => [...document.querySelectorAll(".msg .bubble")].some((b) => b.textContent === t),
    text, { timeout: patience });
}

let ada; // the first browser, kept across tests

test("text typed in the page reaches the peer, and its reply shows", async () => {
  ada = await signedIn("Left");
  const { page } = ada;
  await openPeerChat(page);
  await page.fill("#composer-text", "Hello from Chromium");
  await page.press("#composer-text", "Enter");
  await until("peer", (r) => r.texts.includes("Hello from Chromium"));
  await shown(page, "Hello from Chromium");

  // Nothing polls: the reply can only come through the event stream.
  const changes = await page.evaluate(() => {
    window.__changes = 0;
    document.addEventListener("tolvia-change", () => { window.__changes++; });
    return window.__changes;
  });
  const asked = Date.now();
  tell("reply Hello back from Bea");
  await shown(page, "Hello back from Bea");
  const took = Date.now() - asked;
  assert.ok(await page.evaluate(() => window.__changes) > changes, "a change came through the stream");
  console.log(`the reply showed ${took} ms after the peer sent it`);
  assert.deepEqual(ada.problems, []);
});

test("a file name with a direction mark shows its letters in the order they were written", async () => {
  const { page } = ada;
  // Written "invoice", the right-to-left override, "fdp.exe": shown as it came, it reads
  // "invoiceexe.pdf".
  const path = join(work, "invoice\u202Efdp.exe");
  writeFileSync(path, "MZ");
  tell(`peer-file application/octet-stream ${path}`);
  const name = page.locator("a.attachment b", { hasText: "invoice" });
  await name.waitFor({ timeout: patience });
  const shown = await name.evaluate((b) => {
    const text = b.querySelector("bdi")?.firstChild;
    if (!text) return { text: b.textContent };
    const at = (i) => { const r = document.createRange(); r.setStart(text, i); r.setEnd(text, i + 1); return r.getBoundingClientRect().left; };
    const value = text.data;
    return { text: b.textContent, isolated: getComputedStyle(b.querySelector("bdi")).getPropertyValue("unicode-bidi"),
             f: at(value.indexOf("f")), x: at(value.indexOf("x")) };
  });
  assert.equal(shown.text, "invoicefdp.exe");
  assert.equal(shown.isolated, "isolate");
  assert.ok(shown.f < shown.x, "the f comes before the x on screen: " + JSON.stringify(shown));
  // The chats list's line for it too.
  await page.waitForFunction((id) => document.querySelector(`.chat[data-id="${id}"] .line`)?.textContent === "invoicefdp.exe", peerId, { timeout: patience });
});

test("a 20 MiB upload into the chat arrives byte for byte", async () => {
  const { page } = ada;
  const bytes = randomBytes(20 * 1024 * 1024);
  const digest = createHash("sha256").update(bytes).digest("hex");
  const uploaded = page.waitForResponse((r) => r.url().includes("/api/upload?"), { timeout: patience * 4 });
  // From a file on disk: a buffer would cross the driver's connection first, slowly.
  const path = join(work, "twenty.bin");
  writeFileSync(path, bytes);
  await page.setInputFiles("#attach-input", path, { timeout: patience * 4 });
  const response = await uploaded;
  assert.equal(response.status(), 200);
  // Sent with its length: the device takes no body without one.
  assert.equal(Number(response.request().headers()["content-length"] || bytes.length), bytes.length);
  const report = await until("peer", (r) => r.files.some((f) => f.name === "twenty.bin"), patience * 4);
  const file = report.files.find((f) => f.name === "twenty.bin");
  assert.equal(file.size, bytes.length);
  assert.equal(file.sha256, digest);
});

test("the peer's HTML and SVG files do not run when opened from the page", async () => {
  const { page, context } = ada;
  const attack = `fetch('/api/send?conv=${peerId}',{method:'POST',credentials:'same-origin',headers:{'x-corvane':'1','content-type':'application/json'},body:JSON.stringify({text:'pwned'})})`;
  writeFileSync(join(work, "evil.html"), `<!doctype html><script>${attack}</script><p>hi</p>`);
  writeFileSync(join(work, "evil.svg"), `<svg xmlns="http://www.w3.org/2000/svg"><script>${attack}</script></svg>`);
  tell(`peer-file text/html ${join(work, "evil.html")}`);
  tell(`peer-file image/svg+xml ${join(work, "evil.svg")}`);
  for (const name of ["evil.html", "evil.svg"])
    await page.waitForFunction((n) => [...document.querySelectorAll("a.attachment b")].some((b) => b.textContent === n), name, { timeout: patience });
  const links = await page.evaluate(() => [...document.querySelectorAll("a.attachment")].map((a) => a.href));
  assert.ok(links.length >= 2);

  for (const link of links) {
    // The link as the page offers it, and the same file without the download flag.
    for (const url of [link, link.replace("&dl=1", "")]) {
      const response = await page.evaluate(async (u) => {
        const r = await fetch(u);
        return { type: r.headers.get("content-type"), disposition: r.headers.get("content-disposition"), policy: r.headers.get("content-security-policy") };
      }, url);
      assert.equal(response.type, "application/octet-stream");
      assert.match(response.disposition, /^attachment;/);
      assert.equal(response.policy, "default-src 'none'; sandbox");
      const tab = await context.newPage();
      const downloaded = tab.waitForEvent("download", { timeout: patience }).catch(() => null);
      await tab.goto(url).catch(() => {}); // a download, not a page
      const download = await downloaded;
      assert.ok(download, "the browser downloads it instead of opening it");
      await download.cancel().catch(() => {});
      await tab.close();
    }
  }
  // Time enough for any script to have posted; the same request from the page itself does go
  // through, so the attack would have worked had the file run.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  await page.evaluate((a) => eval(a.replace("pwned", "control")), attack);
  await until("peer", (r) => r.texts.includes("control"));
  assert.equal(latest.peer.texts.includes("pwned"), false);
});

test(`a ${shareMiB} MiB share file downloads with the same SHA-256`, { timeout: 600000 }, async () => {
  const { page } = ada;
  const folder = join(work, "Big share");
  mkdirSync(folder);
  const path = join(folder, "big.bin");
  const out = openSync(path, "w");
  const block = randomBytes(4 * 1024 * 1024);
  const hash = createHash("sha256");
  for (let written = 0; written < shareMiB * 1024 * 1024; written += block.length) {
    block.writeUInt32LE(written, 0);
    hash.update(block);
    writeSync(out, block);
  }
  closeSync(out);
  const digest = hash.digest("hex");
  tell(`share ${folder}`);
  await page.click("#tab-files");
  await page.waitForSelector(".row.share");
  await page.click(".row.share");
  await page.waitForSelector('.file-row[data-id="big.bin"]');
  const downloaded = page.waitForEvent("download", { timeout: patience });
  await page.click('.file-row[data-id="big.bin"] a[download]');
  const download = await downloaded;
  assert.equal(download.suggestedFilename(), "big.bin");
  const saved = await download.path();
  assert.equal(await sha256(saved), digest);
  await download.delete();
  rmSync(path);
  // A few small files stay, for the pictures of the views.
  mkdirSync(join(folder, "Photos"));
  writeFileSync(join(folder, "Notes for Tuesday.txt"), "Bring the cables.");
  writeFileSync(join(folder, "Budget 2027.ods"), randomBytes(48000));
  await page.click("#tab-chats");
});

test("a video seeks to 80 % over byte ranges", async () => {
  const { page } = ada;
  const video = join(work, "clip.webm");
  execFileSync("gst-launch-1.0", ["-q", "videotestsrc", "num-buffers=600", "!",
    "video/x-raw,width=640,height=360,framerate=30/1", "!", "vp8enc", "deadline=1", "target-bitrate=2000000", "!",
    "webmmux", "!", "filesink", `location=${video}`]);
  const statuses = [];
  page.on("response", (r) => { if (r.url().includes("/api/file?")) statuses.push(r.status()); });
  tell(`peer-file video/webm ${video}`);
  await openPeerChat(page);
  await page.waitForSelector(".msg video", { timeout: patience });
  const position = await page.evaluate(async () => {
    const v = [...document.querySelectorAll(".msg video")].pop();
    if (!(v.duration > 0)) await new Promise((resolve) => v.addEventListener("loadedmetadata", resolve, { once: true }));
    const target = v.duration * 0.8;
    const seeked = new Promise((resolve) => v.addEventListener("seeked", resolve, { once: true }));
    v.currentTime = target;
    await seeked;
    return { at: v.currentTime, target, duration: v.duration };
  });
  assert.ok(position.duration > 15, "the clip's length is known: " + position.duration);
  assert.ok(Math.abs(position.at - position.target) < 0.5, JSON.stringify(position));
  assert.ok(statuses.includes(206), "the device answered a range: " + statuses);
});

test("a file offered to one browser is that browser's only", async () => {
  const other = await signedIn("Right");
  const mine = join(work, "for-left.txt"), all = join(work, "for-all.txt");
  writeFileSync(mine, "only for Left");
  writeFileSync(all, "for every browser");
  const before = latest.web.outbox;
  tell(`offer-for Left ${mine}`);
  await until("web", (r) => r.outbox >= before + 1);
  tell(`offer ${all}`);
  await until("web", (r) => r.outbox >= before + 2);
  const list = (page) => page.evaluate(async () => (await (await fetch("/api/outbox")).json()).map((e) => e.name));
  assert.deepEqual(await list(ada.page), ["for-all.txt", "for-left.txt"]);
  assert.deepEqual(await list(other.page), ["for-all.txt"]);
  await ada.page.click("#tab-files");
  await ada.page.waitForSelector("#outbox-list .file-row");
  assert.equal(await ada.page.locator("#outbox-list .file-row").count(), 2);
  await other.page.click("#tab-files");
  await other.page.waitForSelector("#outbox-list .file-row");
  assert.equal(await other.page.locator("#outbox-list .file-row").count(), 1);
  const downloaded = ada.page.waitForEvent("download", { timeout: patience });
  await ada.page.click("#outbox-list .file-row:nth-child(2) a[download]");
  const download = await downloaded;
  assert.equal(await sha256(await download.path()), createHash("sha256").update("only for Left").digest("hex"));
  await other.context.close();
});

test("a hidden tab lets go of its event stream and takes it up again", async () => {
  const { page } = ada;
  await until("web", (r) => r.sessions.some((s) => s.name === "Left" && s.open));
  const hide = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, "hidden", { value: h, configurable: true });
    Object.defineProperty(document, "visibilityState", { value: h ? "hidden" : "visible", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
  await hide(true);
  await until("web", (r) => r.sessions.some((s) => s.name === "Left" && !s.open));
  await hide(false);
  await until("web", (r) => r.sessions.some((s) => s.name === "Left" && s.open));
});

test("pictures of the views", { skip: !screens }, async () => {
  mkdirSync(screens, { recursive: true });
  for (const scheme of ["dark", "light"]) {
    for (const [width, height, suffix] of [[1280, 800, ""], [400, 720, "-narrow"]]) {
      const context = await browser.newContext({ colorScheme: scheme, viewport: { width, height } });
      const page = await context.newPage();
      await context.addCookies(await ada.context.cookies(base));
      await page.goto(base + "/web");
      await page.waitForSelector("body[data-view=frame]");
      await page.waitForSelector(`.chat[data-id="${peerId}"]`);
      if (!suffix) await page.screenshot({ path: join(screens, `web-chats-${scheme}.png`) });
      await page.click(`.chat[data-id="${peerId}"]`);
      await page.waitForSelector(".msg video");
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(screens, `web-thread-${scheme}${suffix}.png`) });
      if (suffix) await page.click("#pane-thread .back");
      await page.click("#tab-files");
      await page.waitForSelector(".row.share");
      await page.click(".row.share");
      await page.waitForSelector("#folder-list .file-row");
      await page.screenshot({ path: join(screens, `web-files-${scheme}${suffix}.png`) });
      await context.close();
    }
  }
});

test("after signing out the API answers 401", async () => {
  const { page, context } = ada;
  await page.click("#sign-out");
  await page.waitForSelector("body[data-view=ask]");
  assert.match(await page.textContent("#ask-note"), /Signed out/);
  const statuses = await page.evaluate(async () => Promise.all(["me", "chats", "outbox", "shares"].map(async (r) => (await fetch("/api/" + r)).status)));
  assert.deepEqual(statuses, [401, 401, 401, 401]);
  await until("web", (r) => !r.sessions.some((s) => s.name === "Left"));
  assert.equal((await context.cookies(base)).some((c) => c.name === "corvane_web"), false);
  await context.close();
});
