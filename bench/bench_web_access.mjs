// Browser access under load, two figures, each against a plain reference in the same run:
//  1. A share file (a GiB; 32 MiB in quick mode) fetched by curl from the device's browser
//     route "share-file" with the session cookie, against the same file from nginx with
//     sendfile on loopback (a private configuration that lives only while the bench runs).
//  2. From the peer's send to its text shown in the page (Chromium), against `curl -N` on the
//     same event stream seeing the change: what the page adds to the push is its fetch of the
//     thread and the drawing.
//
//   WEB_DEVICE=<web_device> node bench_web_access.mjs     (CORVANE_BENCH_QUICK=1: small, few)
import { spawn, execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmodSync, existsSync, mkdtempSync, mkdirSync, writeFileSync, openSync, writeSync, closeSync, rmSync, createReadStream, statfsSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { followReports } from "./device_reports.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..");
const { chromium } = createRequire(join(root, "tests/browser/package.json"))("playwright-core");
const quick = !!process.env.CORVANE_BENCH_QUICK;
const MiB = 1024 * 1024;
const size = (quick ? 32 : 1024) * MiB;
const repetitions = quick ? 1 : 3;
const texts = quick ? 3 : 20;

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : 0;
};
async function sha256(path) {
  const hash = createHash("sha256");
  for await (const piece of createReadStream(path)) hash.update(piece);
  return hash.digest("hex");
}

const work = mkdtempSync(join(tmpdir(), "tolvia-web-bench-"));
chmodSync(work, 0o755);
const served = join(work, "served");
mkdirSync(served);
chmodSync(served, 0o755);

// The device with its peer, access on and one paired browser whose token the bench keeps.
const device = spawn(process.env.WEB_DEVICE, ["Ada", "Bea"], {
  stdio: ["pipe", "pipe", "ignore"],
  env: { ...process.env, QT_QPA_PLATFORM: "offscreen" },
});
const next = followReports(device);
const tell = (command) => device.stdin.write(command + "\n");

let nginx = null, chromiumBrowser = null;
try {
  const ready = await next((r) => r.event === "ready", "that it is ready");
  const base = `http://127.0.0.1:${ready.port}`;
  tell("on");
  await next((r) => r.event === "web" && r.enabled, "access on");
  const asked = await (await fetch(base + "/api/pair", {
    method: "POST", headers: { "x-corvane": "1", "content-type": "application/json" },
    body: JSON.stringify({ name: "Bench" }),
  })).json();
  await next((r) => r.event === "web" && r.waiting.some((p) => p.id === asked.id), "the pairing waiting");
  tell("allow");
  await next((r) => r.event === "web" && !r.waiting.some((p) => p.id === asked.id), "the pairing allowed");
  const polled = await fetch(base + "/api/pair?id=" + asked.id);
  // Headers.get joins the Set-Cookie lines with ", " (getSetCookie needs node 19.7).
  const token = /(?:^|,\s*)corvane_web=([^;,]*)/.exec(polled.headers.get("set-cookie") ?? "")?.[1];
  if (!token) throw new Error("the allowed pairing set no session cookie");
  const cookie = "corvane_web=" + token;

  // ---- 1. the share file ----
  const free = statfsSync(work);
  if (free.bavail * free.bsize < 3 * size) {
    console.log(`web share download skipped: ${Math.round(free.bavail * free.bsize / MiB)} MiB free, ${3 * size / MiB} MiB needed`);
  } else {
    const file = join(served, "big.bin");
    const out = openSync(file, "w");
    const block = randomBytes(4 * MiB);
    for (let written = 0; written < size; written += block.length) {
      block.writeUInt32LE(written, 0);
      writeSync(out, block);
    }
    closeSync(out);
    chmodSync(file, 0o644);
    const digest = await sha256(file);
    tell(`share ${served}`);
    let shares = [];
    for (let i = 0; i < 200 && !shares.length; ++i) {
      shares = await (await fetch(base + "/api/shares", { headers: { cookie } })).json();
      if (!shares.length) await new Promise((r) => setTimeout(r, 25));
    }
    const shareUrl = `${base}/api/share-file?share=${shares[0].id}&id=big.bin&name=big.bin&dl=1`;

    const port = await freePort();
    const conf = join(work, "nginx.conf");
    writeFileSync(conf, `
daemon off;
${process.getuid() === 0 ? "user root;" : ""}
worker_processes 1;
pid ${work}/nginx.pid;
error_log ${work}/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path ${work}/body;
  proxy_temp_path ${work}/proxy;
  fastcgi_temp_path ${work}/fastcgi;
  uwsgi_temp_path ${work}/uwsgi;
  scgi_temp_path ${work}/scgi;
  server { listen 127.0.0.1:${port}; root ${served}; }
}`);
    nginx = spawn("/usr/sbin/nginx", ["-c", conf, "-p", work], { stdio: "ignore" });
    for (let i = 0; i < 400; ++i) {
      try { if ((await fetch(`http://127.0.0.1:${port}/big.bin`, { method: "HEAD" })).ok) break; } catch { /* not yet */ }
      await new Promise((r) => setTimeout(r, 25));
    }
    const target = join(work, "fetched.bin");
    const fetchOnce = (url, headers) => {
      // The previous fetch's bytes go to the disk first, so that their writing does not fall
      // into this one; only the bench's own file, as a whole-machine sync waits on every other
      // writer too (minutes beside a busy build).
      if (existsSync(target)) execFileSync("sync", [target]);
      const started = process.hrtime.bigint();
      execFileSync("curl", ["-sf", "-o", target, ...headers.flatMap((h) => ["-H", h]), url]);
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      return ms;
    };
    const ours = [], theirs = [];
    for (let r = 0; r < repetitions; ++r) {
      // In turn, so that both meet the same state of the machine.
      ours.push(size / MiB / (fetchOnce(shareUrl, ["Cookie: " + cookie]) / 1000));
      if (await sha256(target) !== digest) throw new Error("the device sent other bytes");
      theirs.push(size / MiB / (fetchOnce(`http://127.0.0.1:${port}/big.bin`, []) / 1000));
      if (await sha256(target) !== digest) throw new Error("nginx sent other bytes");
    }
    rmSync(target, { force: true });
    rmSync(file);
    const a = median(ours), b = median(theirs);
    console.log(`web share download of ${size / MiB} MiB with curl: device ${a.toFixed(0)} MiB/s, ` +
      `nginx (sendfile) ${b.toFixed(0)} MiB/s, ratio ${(a / b).toFixed(2)} (medians of ${repetitions})`);
  }

  // ---- 2. the peer's text in the page ----
  chromiumBrowser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox"] });
  const context = await chromiumBrowser.newContext();
  await context.addCookies([{ name: "corvane_web", value: token, url: base }]);
  const page = await context.newPage();
  await page.goto(base + "/web");
  await page.waitForSelector("body[data-view=frame]");
  await page.waitForSelector(`.chat[data-id="${ready.peer}"]`);
  await page.click(`.chat[data-id="${ready.peer}"]`);
  await page.waitForSelector("body[data-pane=thread]");
  const curl = spawn("curl", ["-sN", "-H", "Cookie: " + cookie, base + "/api/events"], { stdio: ["ignore", "pipe", "ignore"] });
  const changes = [];
  let pendingChange = null;
  curl.stdout.on("data", (chunk) => {
    const count = chunk.toString().split("data: change").length - 1;
    for (let i = 0; i < count; ++i) {
      changes.push(performance.now());
      if (pendingChange) { pendingChange(); pendingChange = null; }
    }
  });
  await new Promise((r) => setTimeout(r, 500));
  const page50 = [], raw50 = [];
  for (let i = 0; i < texts; ++i) {
    const text = `ping ${i} ${Date.now()}`;
    const seenByCurl = new Promise((resolve) => { pendingChange = resolve; });
    const shown = page.waitForFunction(
      (t) => [...document.querySelectorAll(".msg .bubble")].some((b) => b.textContent === t),
      text, { polling: "raf", timeout: 30000 });
    const started = performance.now();
    tell("reply " + text);
    await seenByCurl;
    const raw = changes[changes.length - 1] - started;
    await shown;
    const inPage = performance.now() - started;
    raw50.push(raw);
    page50.push(inPage);
    // Let the push window close before the next text.
    await new Promise((r) => setTimeout(r, 600));
  }
  curl.kill();
  const p = median(page50), r = median(raw50);
  console.log(`web chat, peer's send to the text shown: page p50 ${p.toFixed(1)} ms, curl -N on the ` +
    `event stream p50 ${r.toFixed(1)} ms, page minus raw ${(p - r).toFixed(1)} ms over ${texts} texts`);
} finally {
  if (chromiumBrowser) await chromiumBrowser.close();
  if (nginx) nginx.kill();
  tell("quit");
  await new Promise((resolve) => device.on("exit", resolve));
  rmSync(work, { recursive: true, force: true });
}
