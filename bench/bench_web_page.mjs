// The browser page, cold, from the request to the painted signed-in frame: a paired browser with
// an empty cache opens the device's address, and the time runs until the frame that shows the
// signed-in view has been painted. The same page and fonts served by nginx (with fixed answers
// for the two API requests the page makes on the way) are measured in the same run, one after
// the other, so the ratio is the cost of the device's server and its API.
//
//   WEB_DEVICE=<web_device> node bench_web_page.mjs      (CORVANE_BENCH_QUICK=1: three rounds)
import { spawn } from "node:child_process";
import { chmodSync, mkdtempSync, writeFileSync, mkdirSync, copyFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { followReports } from "./device_reports.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..");
const { chromium } = createRequire(join(root, "tests/browser/package.json"))("playwright-core");
const rounds = process.env.CORVANE_BENCH_QUICK ? 3 : 25;

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The device, with access on and one paired browser whose token the bench keeps.
async function startDevice() {
  const device = spawn(process.env.WEB_DEVICE, ["Ada"], {
    stdio: ["pipe", "pipe", "ignore"],
    env: { ...process.env, QT_QPA_PLATFORM: "offscreen" },
  });
  const next = followReports(device);
  const port = (await next((r) => r.event === "ready", "that it is ready")).port;
  device.stdin.write("on\n");
  await next((r) => r.event === "web" && r.enabled, "access on");
  const base = `http://127.0.0.1:${port}`;
  const asked = await (await fetch(base + "/api/pair", {
    method: "POST", headers: { "x-corvane": "1", "content-type": "application/json" },
    body: JSON.stringify({ name: "Bench" }),
  })).json();
  await next((r) => r.event === "web" && r.waiting.some((p) => p.id === asked.id), "the pairing waiting");
  device.stdin.write("allow\n");
  await next((r) => r.event === "web" && !r.waiting.some((p) => p.id === asked.id), "the pairing allowed");
  const polled = await fetch(base + "/api/pair?id=" + asked.id);
  // Headers.get joins the Set-Cookie lines with ", " (getSetCookie needs node 19.7).
  const token = /(?:^|,\s*)corvane_web=([^;,]*)/.exec(polled.headers.get("set-cookie") ?? "")?.[1];
  if (!token) throw new Error("the allowed pairing set no session cookie");
  return { device, port, token };
}

// nginx on a port of its own, in a folder of its own, with the same page and font files.
async function startNginx() {
  const dir = mkdtempSync(join(tmpdir(), "tolvia-nginx-"));
  // nginx's workers drop to another user when started as root; they must read the files.
  chmodSync(dir, 0o755);
  const site = join(dir, "site");
  mkdirSync(join(site, "web"), { recursive: true });
  copyFileSync(join(root, "assets/web/index.html"), join(site, "index.html"));
  const fonts = {
    "Inter-400.ttf": "Inter-400.ttf", "Inter-500.ttf": "Inter-500.ttf", "Inter-600.ttf": "Inter-600.ttf",
    "SpaceGrotesk-500.ttf": "SpaceGrotesk_500Medium.ttf", "SpaceGrotesk-600.ttf": "SpaceGrotesk_600SemiBold.ttf",
  };
  for (const [name, file] of Object.entries(fonts))
    copyFileSync(join(root, "assets/fonts", file), join(site, "web", name));
  const port = await freePort();
  const me = JSON.stringify({ id: "x", name: "Ada", browser: "Bench", kind: "Bench", platform: "computer" });
  writeFileSync(join(dir, "nginx.conf"), `
daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:${port};
    root ${site};
    location = /web { default_type "text/html; charset=utf-8"; try_files /index.html =404; }
    location /web/ { types { } default_type font/ttf; add_header cache-control "max-age=86400"; }
    location = /api/me { default_type "application/json; charset=utf-8"; return 200 '${me}'; }
    location = /api/events { default_type text/event-stream; return 200 "retry: 3000\\n\\n"; }
  }
}`);
  const nginx = spawn("/usr/sbin/nginx", ["-c", join(dir, "nginx.conf"), "-p", dir], { stdio: "ignore" });
  for (let i = 0; i < 200; ++i) {
    try { if ((await fetch(`http://127.0.0.1:${port}/web`)).ok) break; } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 25));
  }
  return { nginx, port, dir };
}

// One cold load: a new profile (no cache), the cookie set, and the time from navigation start
// to the first frame painted after the signed-in view showed.
async function coldLoad(browser, port, token) {
  const context = await browser.newContext();
  await context.addCookies([{ name: "corvane_web", value: token, domain: "127.0.0.1", path: "/", httpOnly: true, sameSite: "Strict" }]);
  const page = await context.newPage();
  await page.addInitScript(() => {
    new MutationObserver(() => {
      if (document.body && document.body.dataset.view === "frame" && !window.__framed) {
        window.__framed = true;
        requestAnimationFrame(() => setTimeout(() => { window.__painted = performance.now(); }, 0));
      }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-view"] });
  });
  const response = await page.goto(`http://127.0.0.1:${port}/web`);
  try {
    await page.waitForFunction(() => window.__painted !== undefined, null, { timeout: 30000 });
  } catch (e) {
    throw new Error(`no signed-in frame from port ${port}: the page shows "${await page.evaluate(() => document.body.dataset.view)}" (${response.status()}: ${(await page.content()).slice(0, 200)})`);
  }
  const ms = await page.evaluate(async () => {
    await document.fonts.ready;
    return window.__painted;
  });
  await context.close();
  return ms;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const { device, port, token } = await startDevice();
const web = await startNginx();
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox"] });
const ours = [], theirs = [];
try {
  // Turn about, so that neither side always runs on a warmer machine.
  for (let i = 0; i < rounds; ++i) {
    if (i % 2 === 0) { ours.push(await coldLoad(browser, port, token)); theirs.push(await coldLoad(browser, web.port, token)); }
    else { theirs.push(await coldLoad(browser, web.port, token)); ours.push(await coldLoad(browser, port, token)); }
  }
} finally {
  await browser.close();
  web.nginx.kill("SIGTERM");
  device.stdin.write("quit\n");
  rmSync(web.dir, { recursive: true, force: true });
}
const a = median(ours), b = median(theirs);
console.log(`web page, cold, to the signed-in frame painted: device ${a.toFixed(1)} ms, ` +
            `nginx ${b.toFixed(1)} ms (median of ${rounds}), ratio ${(a / b).toFixed(2)}`);
