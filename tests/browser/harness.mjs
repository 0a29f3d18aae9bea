// What the page tests share: the real server started on a scratch copy of
// www/, a headless Chromium, and pages that record every problem they meet.
import { spawn, execFileSync } from "node:child_process";
import { cpSync, mkdtempSync, rmSync, mkdirSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const POLICY = "default-src 'self'; frame-ancestors 'none'";

// Environment:
//   TC_SERVER_BIN   the server program (default build/transfer-console)
//   TC_WWW          the folder copied as its working directory (default www/)
//   TC_CHROMIUM     the browser (default chromium on PATH, else /usr/bin/chromium)
//   TC_DEMO_URL     a running demo set-up; when set, every case runs against it
//                   and no server is started here
//   TC_SCREENSHOTS  a folder to save screenshots in (none when unset)
export const env = {
  serverBin: process.env.TC_SERVER_BIN || path.join(ROOT, "build/transfer-console"),
  www: process.env.TC_WWW || path.join(ROOT, "www"),
  demoUrl: (process.env.TC_DEMO_URL || "").replace(/\/+$/, ""),
  screenshots: process.env.TC_SCREENSHOTS || "",
};

function chromiumPath() {
  if (process.env.TC_CHROMIUM) return process.env.TC_CHROMIUM;
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim() || "/usr/bin/chromium";
  } catch {
    return "/usr/bin/chromium";
  }
}

async function answersAt(url) {
  try {
    const res = await fetch(url);
    await res.arrayBuffer();
    return res.status === 200;
  } catch {
    return false;
  }
}

// The server listens on port 8082, always. Resolves to { base, stop() }.
export async function startServer() {
  if (env.demoUrl) return { base: env.demoUrl, stop: async () => {} };
  if (!existsSync(env.serverBin)) throw new Error(`no server program at ${env.serverBin}: build it first (./run build)`);
  const scratch = mkdtempSync(path.join(tmpdir(), "tc-pages-"));
  const cwd = path.join(scratch, "www");
  cpSync(env.www, cwd, { recursive: true });
  const child = spawn(env.serverBin, [], { cwd, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => { output += d; });
  child.stderr.on("data", (d) => { output += d; });
  let exited = false;
  const done = new Promise((resolve) => child.on("exit", () => { exited = true; resolve(); }));

  const base = "http://127.0.0.1:8082";
  const deadline = Date.now() + 15000;
  while (!(await answersAt(base + "/"))) {
    if (exited || Date.now() > deadline) {
      child.kill("SIGKILL");
      rmSync(scratch, { recursive: true, force: true });
      throw new Error(`the server did not come up on ${base}${exited ? " (it exited)" : ""}: ${output.trim()}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    base,
    output: () => output,
    async stop() {
      if (!exited) child.kill("SIGTERM");
      await Promise.race([done, new Promise((r) => setTimeout(r, 3000))]);
      if (!exited) child.kill("SIGKILL");
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}

export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath() });
}

export const DESK = { viewport: { width: 1280, height: 900 } };
export const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

// A browser context whose answers from the server all carry the content
// security policy: the server's own header when it sends one, else this one
// added, so the pages are always tried under the policy they will live with.
export async function policedContext(browser, base, options = {}) {
  const context = await browser.newContext({ ...options, locale: "zh-CN", timezoneId: "Asia/Shanghai" });
  context.setDefaultTimeout(10000); // a page answers locally in well under a second
  const origin = new URL(base).origin;
  context.policySeen = { server: 0, added: 0 };
  await context.route((url) => url.origin === origin, async (route) => {
    try {
      const response = await route.fetch();
      const headers = response.headers();
      if (headers["content-security-policy"]) context.policySeen.server++;
      else {
        headers["content-security-policy"] = POLICY;
        context.policySeen.added++;
      }
      await route.fulfill({ response, headers });
    } catch {
      // The server could not be reached, or the page closed while its request
      // was in flight: the browser sees a failed request either way.
      await route.abort().catch(() => {});
    }
  });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push(`${e.violatedDirective} blocked ${e.blockedURI || "inline"}`);
    }, true);
  });
  return context;
}

// A page that keeps what went wrong on it: console errors, uncaught errors,
// failed requests and answers of 400 and above (other than the operations').
export async function watchedPage(context) {
  const page = await context.newPage();
  page.problems = [];
  page.requestsTo = [];
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") page.problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => page.problems.push(`uncaught: ${e.message}`));
  page.on("requestfailed", (r) => {
    // The tab's icon still loading when a test navigates away is cancelled
    // by the browser itself: not the page's fault.
    if (/\/icon\.svg$/.test(r.url()) && r.failure()?.errorText === "net::ERR_ABORTED") return;
    page.problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on("response", (r) => {
    if (r.status() >= 400) page.problems.push(`HTTP ${r.status()}: ${r.url()}`);
  });
  page.on("request", (r) => page.requestsTo.push(r));
  return page;
}

export async function violations(page) {
  return page.evaluate(() => window.__violations.slice());
}

export async function screenshot(page, name) {
  if (!env.screenshots) return;
  mkdirSync(env.screenshots, { recursive: true });
  await page.screenshot({ path: path.join(env.screenshots, name + ".png"), fullPage: true });
}
