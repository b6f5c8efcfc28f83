// The signed-in page at a computer's and a phone's size in Debian's Chromium against two real
// devices (web_device with a peer): a long thread that scrolls inside the window, opens at its
// newest message and stays there while pictures load, while typing and when a message comes; no
// view wider than a phone; an upload onto the device that shows how far it has got and then says
// where the file went; live and online dots that stand out in both colour schemes; the peer's
// picture; and where the page sends people when access is off.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdtempSync, rmSync, openSync, writeSync, closeSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const devicePath = process.env.WEB_DEVICE;
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const patience = 30000; // "eventually", generous for a busy machine
const computer = { width: 1366, height: 768 }, phone = { width: 390, height: 844 };

let device, browser, base, peerId, cookies;
const latest = { web: null, peer: null, picture: null };
const watchers = [];
const work = mkdtempSync(join(tmpdir(), "tolvia-layout-"));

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

// A still picture of the test pattern, as a PNG.
function png(path, width, height) {
  execFileSync("gst-launch-1.0", ["-q", "videotestsrc", "num-buffers=1", "pattern=smpte", "!",
    `video/x-raw,width=${width},height=${height}`, "!", "pngenc", "!", "filesink", `location=${path}`]);
  return path;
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
      if (!(report.event in latest)) return;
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

async function newContext(options = {}) {
  return browser.newContext({ viewport: computer, ...options });
}

// A page of the one paired browser (paired by the first call), showing the chats.
async function signedIn(options = {}) {
  const context = await newContext(options);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push("script: " + error.message));
  if (cookies) {
    await context.addCookies(cookies);
    await page.goto(base + "/web");
  } else {
    await page.goto(base + "/web");
    await page.waitForSelector("body[data-view=ask]");
    await page.fill("#ask-name", "Chrome on Linux in the kitchen");
    await page.click("#ask-button");
    await page.waitForSelector("body[data-view=code]");
    await until("web", (r) => r.waiting.some((p) => p.name === "Chrome on Linux in the kitchen"));
    tell("allow");
  }
  await page.waitForSelector("body[data-view=frame]");
  cookies = cookies || await context.cookies(base);
  await page.waitForSelector(`.chat[data-id="${peerId}"]`);
  return { context, page, problems };
}

async function openPeerChat(page) {
  await page.click(`.chat[data-id="${peerId}"]`);
  await page.waitForSelector("body[data-pane=thread]");
}

// Where the thread, its newest message, the bar and the composer are in the window, and whether
// they are all in view at the thread's end with the page itself not scrolled (runs in the page).
function atEnd(count) {
  const box = document.getElementById("messages");
  const items = box.querySelectorAll("[data-id]");
  const rect = (node) => node.getBoundingClientRect();
  const last = items.length ? rect(items[items.length - 1]) : null;
  const composer = rect(document.getElementById("composer"));
  const m = {
    count: items.length, window: innerHeight,
    pageScrolled: document.scrollingElement.scrollTop, pageHeight: document.scrollingElement.scrollHeight,
    barTop: rect(document.querySelector(".bar")).top, headTop: rect(document.querySelector("#pane-thread .head")).top,
    composerTop: composer.top, composerBottom: composer.bottom, boxTop: rect(box).top, boxBottom: rect(box).bottom,
    lastTop: last && last.top, lastBottom: last && last.bottom,
  };
  m.ok = m.count === count && m.pageScrolled === 0 && m.pageHeight <= m.window &&
    m.barTop === 0 && m.headTop >= 0 && m.composerTop >= m.headTop && m.composerBottom <= m.window &&
    m.lastBottom !== null && m.lastBottom <= m.boxBottom + 1 && m.lastBottom > m.boxTop &&
    m.lastBottom <= m.composerTop + 1;
  return m;
}

// Waits for the layout to settle there; says how it looked when it never does.
async function expectAtEnd(page, count, what) {
  try {
    await page.waitForFunction(`(${atEnd})(${count}).ok`, null, { timeout: patience });
  } catch {
    assert.fail(what + ": the thread is not at its end in the window: " +
      JSON.stringify(await page.evaluate(`(${atEnd})(${count})`)));
  }
}

test("a long thread scrolls inside the window and opens at its newest message", { timeout: 300000 }, async () => {
  const filler = await signedIn();
  // 298 texts from the browser, some of several lines, then two pictures and a text from the peer.
  const sent = await filler.page.evaluate(async (conv) => {
    let ok = 0;
    for (let i = 1; i <= 298; ++i) {
      const text = i % 7 === 0 ? `Message ${i}\nwith a second line\nand a third` : `Message ${i}`;
      const r = await fetch("/api/send?conv=" + conv, {
        method: "POST", credentials: "same-origin",
        headers: { "x-corvane": "1", "content-type": "application/json" }, body: JSON.stringify({ text }),
      });
      if (r.status === 200) ok++;
    }
    return ok;
  }, peerId);
  assert.equal(sent, 298);
  await until("peer", (r) => r.texts.includes("Message 298"), patience * 4);
  tell(`peer-file image/png ${png(join(work, "wide.png"), 1600, 900)}`);
  tell(`peer-file image/png ${png(join(work, "tall.png"), 600, 1200)}`);
  let newest = "The newest message";
  tell(`reply ${newest}`);
  await filler.context.close();
  const total = 300; // the newest 300 of 301: all the device answers
  const lastIs = (page, text) => page.waitForFunction(
    (t) => [...document.querySelectorAll("#messages [data-id]")].pop()?.textContent.includes(t), text, { timeout: patience });

  for (const viewport of [computer, phone]) {
    const name = `${viewport.width} × ${viewport.height}`;
    const { context, page, problems } = await signedIn({ viewport });
    // The pictures are held back until the thread has been looked at: they arrive late.
    const held = [];
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    await page.route("**/api/file?**", async (route) => { held.push(route); await released; await route.continue(); });
    await openPeerChat(page);
    await lastIs(page, newest);
    await expectAtEnd(page, total, name + ", pictures still loading");
    release();
    await page.waitForFunction(() => {
      const pictures = [...document.querySelectorAll("#messages .msg img")];
      return pictures.length === 2 && pictures.every((img) => img.complete && img.naturalWidth > 0);
    }, null, { timeout: patience });
    await expectAtEnd(page, total, name + ", pictures loaded");

    // Typing keeps the bar, the thread and the composer where they are.
    await page.click("#composer-text");
    await page.keyboard.type("Typing a few words here");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("and a second line");
    await expectAtEnd(page, total, name + ", after typing");
    await page.fill("#composer-text", "");

    // A message that comes while the thread is read at its end shows at once.
    newest = `A reply at ${viewport.width}`;
    tell(`reply ${newest}`);
    await lastIs(page, newest);
    await expectAtEnd(page, total, name + ", after a new message");

    // A reader who has scrolled back stays where they are when the next one comes.
    // Scroll events are handed out as a frame is made, before its animation callbacks.
    await page.evaluate(() => new Promise((resolve) => {
      document.getElementById("messages").scrollTop = 0;
      requestAnimationFrame(() => requestAnimationFrame(resolve));
    }));
    newest = `Another reply at ${viewport.width}`;
    tell(`reply ${newest}`);
    await lastIs(page, newest);
    assert.equal(await page.evaluate(() => document.getElementById("messages").scrollTop), 0);
    assert.ok(held.length >= 2, "the pictures were asked for");
    assert.deepEqual(problems, []);
    await context.close();
  }
});

// Nothing of the page is wider than the window, and the bar's buttons keep their words on one line.
async function expectNarrow(page, what) {
  const found = await page.evaluate(() => {
    const root = document.documentElement;
    const wrapped = [...document.querySelectorAll(".bar button, .bar .mark")].filter((node) => {
      if (!node.getClientRects().length) return false;
      const range = document.createRange();
      range.selectNodeContents(node);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      return lines.size > 1 || node.getBoundingClientRect().right > root.clientWidth || node.scrollWidth > node.clientWidth + 1;
    }).map((node) => node.textContent);
    return { scrollWidth: root.scrollWidth, clientWidth: root.clientWidth, scrolled: document.scrollingElement.scrollLeft, wrapped };
  });
  assert.ok(found.scrollWidth <= found.clientWidth && found.wrapped.length === 0,
    what + ": wider than the window: " + JSON.stringify(found));
}

test("no view is wider than a phone", async () => {
  const folder = join(work, "Holiday pictures from the summer of 2026");
  mkdirSync(folder);
  writeFileSync(join(folder, "A file whose name is far longer than a phone is wide.txt"), "words");
  tell(`share ${folder}`);

  // Outside: asking for access and the code.
  const outside = await newContext({ viewport: phone });
  const asking = await outside.newPage();
  await asking.goto(base + "/web");
  await asking.waitForSelector("body[data-view=ask]");
  await expectNarrow(asking, "asking");
  await asking.fill("#ask-name", "Narrow");
  await asking.click("#ask-button");
  await asking.waitForSelector("body[data-view=code]");
  await expectNarrow(asking, "the code");
  await until("web", (r) => r.waiting.some((p) => p.name === "Narrow"));
  tell("deny");
  await asking.waitForSelector("body[data-view=ask]");
  await outside.close();

  const { context, page, problems } = await signedIn({ viewport: phone });
  await expectNarrow(page, "the chats");
  await openPeerChat(page);
  await expectNarrow(page, "a thread");
  await page.click("#pane-thread .back");
  await page.click("#tab-files");
  await page.waitForSelector(".row.share");
  await expectNarrow(page, "the files");
  await page.click(".row.share");
  await page.waitForSelector("#folder-list .file-row");
  await expectNarrow(page, "a folder");
  await page.click("#rename-browser");
  await page.waitForSelector("#rename-shade:not([hidden])");
  await expectNarrow(page, "naming the browser");
  await page.click("#rename-cancel");
  assert.deepEqual(problems, []);
  await context.close();
});

test("an upload onto the device shows its progress and then where the file went", { timeout: 300000 }, async () => {
  const path = join(work, "big-upload.bin");
  const out = openSync(path, "w");
  const block = Buffer.alloc(4 * 1024 * 1024, 7);
  for (let i = 0; i < 64; ++i) writeSync(out, block);
  closeSync(out);

  const { context, page, problems } = await signedIn();
  await page.click("#tab-files");
  await page.waitForSelector("#upload-status", { state: "attached" });
  // Everything the note under "Send to Ada" says, in turn, and the views drawn after "Saved".
  await page.evaluate(() => {
    window.__notes = [];
    window.__drawnAfterSaved = 0;
    new MutationObserver(() => {
      const line = document.getElementById("upload-status");
      const text = line ? line.textContent : null;
      if (text !== window.__notes[window.__notes.length - 1]) window.__notes.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
    new MutationObserver(() => {
      if (window.__notes.some((t) => t && t.startsWith("Saved"))) window.__drawnAfterSaved++;
    }).observe(document.body, { attributes: true, attributeFilter: ["data-loaded"] });
  });
  const answered = page.waitForResponse((r) => r.url().includes("/api/upload?"), { timeout: patience * 8 });
  await page.setInputFiles("#device-upload-input", path, { timeout: patience * 4 });
  const response = await answered;
  assert.equal(response.status(), 200);
  // The views are fetched and drawn again after the upload; the confirmation is still there.
  await page.waitForFunction(() => window.__drawnAfterSaved > 0, null, { timeout: patience });
  const notes = await page.evaluate(() => window.__notes);
  const parts = notes.map((t) => /^Sending big-upload\.bin… (\d+) %$/.exec(t || "")).filter(Boolean).map((m) => Number(m[1]));
  assert.ok(parts.some((p) => p > 0 && p < 100), "the note told how far the upload had got: " + JSON.stringify(notes));
  assert.deepEqual(parts, [...parts].sort((a, b) => a - b), "progress only grows");
  assert.equal(await page.textContent("#upload-status"), "Saved big-upload.bin in Downloads/Tolvia on Ada.");
  assert.deepEqual(problems, []);
  await context.close();
  rmSync(path);
});

// WCAG's contrast ratio of two colours as the browser computes them.
function contrastIn(page, selector) {
  return page.evaluate((selector) => {
    const channels = (colour) => colour.match(/[\d.]+/g).map(Number);
    const opaque = (colour) => { const c = channels(colour); return c.length < 4 || c[3] > 0; };
    const luminance = (colour) => {
      const [r, g, b] = channels(colour).slice(0, 3).map((v) => v / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    const dot = document.querySelector(selector);
    const style = getComputedStyle(dot);
    let behind = "rgb(255, 255, 255)";
    for (let node = dot.parentElement; node; node = node.parentElement) {
      const colour = getComputedStyle(node).backgroundColor;
      if (opaque(colour)) { behind = colour; break; }
    }
    // A dot with a ring of its own stands against the ring and, around it, the page.
    const around = style.borderTopWidth !== "0px" && opaque(style.borderTopColor) ? [style.borderTopColor, behind] : [behind];
    return { dot: style.backgroundColor, around, ratio: Math.min(...around.map((c) => ratio(style.backgroundColor, c))) };
  }, selector);
}

test("the live and online dots stand out in both colour schemes", async () => {
  for (const colorScheme of ["dark", "light"]) {
    const { context, page } = await signedIn({ colorScheme });
    await page.waitForSelector("#live.live");
    await page.waitForSelector(`.chat[data-id="${peerId}"] .face .on`);
    await page.mouse.move(0, 0);
    for (const selector of ["#live.live", `.chat[data-id="${peerId}"] .face .on`]) {
      const found = await contrastIn(page, selector);
      assert.ok(found.ratio >= 3, `${colorScheme}: ${selector} has ${found.ratio.toFixed(2)}:1 ` + JSON.stringify(found));
    }
    await context.close();
  }
});

test("the peer's picture shows in place of its initials", async () => {
  const faceOf = (page, selector) => page.evaluate((selector) => {
    const face = document.querySelector(selector);
    const img = face.querySelector("img");
    const rect = (node) => node.getBoundingClientRect();
    return {
      text: face.textContent,
      picture: img ? { complete: img.complete, width: img.naturalWidth, covers: rect(img).width >= rect(face).width - 1 && rect(img).height >= rect(face).height - 1 } : null,
    };
  }, selector);
  const row = `.chat[data-id="${peerId}"] .face`;

  // Without a picture: the initials, once the device has said it has none.
  {
    const context = await newContext();
    await context.addCookies(cookies);
    const page = await context.newPage();
    const asked = page.waitForResponse((r) => r.url().includes("/api/avatar?") && r.url().includes(peerId), { timeout: patience });
    await page.goto(base + "/web");
    assert.equal((await asked).status(), 404);
    await page.waitForSelector(row);
    assert.deepEqual(await faceOf(page, row), { text: "B", picture: null });
    await context.close();
  }

  tell(`peer-picture ${png(join(work, "bea.png"), 96, 96)}`);
  await until("picture", (r) => r.peer);
  const { context, page, problems } = await signedIn();
  const shown = (selector) => page.waitForFunction((selector) => {
    const img = document.querySelector(selector + " img");
    return img && img.complete && img.naturalWidth === 96;
  }, selector, { timeout: patience });
  await shown(row);
  assert.equal((await faceOf(page, row)).picture.covers, true);
  await openPeerChat(page);
  await shown("#thread-face");
  assert.deepEqual(problems, []);
  await context.close();
});

test("with access off the page says where to turn it on", async () => {
  const where = /Turn it on in Tolvia › Settings › Network › Use from a browser, then reload this page\./;
  const { context, page } = await signedIn({ viewport: phone });
  tell("off");
  await until("web", (r) => !r.enabled);
  // The open page finds out when its event stream is refused.
  await page.waitForSelector("body[data-view=off]", { timeout: patience });
  assert.match(await page.textContent("#view-off"), where);
  await expectNarrow(page, "access off");
  // A page opened while off is the device's own short page.
  const fresh = await context.newPage();
  await fresh.goto(base + "/web");
  assert.match(await fresh.textContent("body"), where);
  await expectNarrow(fresh, "the off page");
  tell("on");
  await until("web", (r) => r.enabled);
  await context.close();
});
