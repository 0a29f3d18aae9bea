// The operator's pages in a real browser, served by the real server.
// Run: node --test (in this folder), or ./run browser-test from the project root.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import {
  DESK, PHONE, ROOT, env, launchBrowser, policedContext, screenshot, startServer, violations, watchedPage,
} from "./harness.mjs";

const PAGES = ["/", "/transferAccountOrder", "/transferAccountQuery", "/generateTransferVoucher", "/status"];
// The pages with an operation form.
const hasForm = (path) => path !== "/" && path !== "/status";

// Each operation's form fields: exactly the members its record is filled from.
const OPERATIONS = {
  "/transferAccountOrder": ["merchantId", "requestId", "partnerId", "receiverId", "amount", "currency", "notifyUrl", "remark", "deputeMark"],
  "/transferAccountQuery": ["merchantId", "requestId", "partnerId"],
  "/generateTransferVoucher": ["merchantId", "requestId", "partnerId", "orderId"],
};

// Values every check accepts.
const GOOD = {
  merchantId: "M100200300",
  requestId: "20260101093000123456",
  partnerId: "P778",
  receiverId: "R-778899",
  amount: "1234.50",
  currency: "CNY",
  notifyUrl: "http://127.0.0.1:9/notify",
  remark: "测试 remark",
  deputeMark: "D1",
  orderId: "GW-0001",
};
const REQUIRED = {
  "/transferAccountOrder": ["merchantId", "requestId", "partnerId", "receiverId", "amount", "currency"],
};

let server;
let browser;
let base;

before(async () => {
  server = await startServer();
  base = server.base;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function open(path, options = DESK) {
  const context = await policedContext(browser, base, options);
  const page = await watchedPage(context);
  const response = await page.goto(base + path);
  return { context, page, response };
}

async function fillForm(page, route, values = GOOD) {
  for (const name of OPERATIONS[route]) await page.fill(`#op [name="${name}"]`, values[name]);
}

// Sends from the confirmation dialog; a request id the journal already holds
// (the fixed ids of these tests, on a demo that keeps its journal) asks twice.
// The verdict read after it is this send's (expectNewVerdict).
async function confirmSend(page) {
  await expectNewVerdict(page);
  await page.waitForSelector("#confirm[open]");
  // A large amount is typed again before Send is offered.
  if (await page.isVisible("#confirm-retype")) await page.fill("#confirm-retype-amount", await page.inputValue("#amount"));
  await page.click("#confirm-send");
  if (await page.isVisible("#confirm") && await page.isVisible("#confirm-repeat")) await page.click("#confirm-send");
}

function postsTo(page, route) {
  return page.requestsTo.filter((r) => r.method() === "POST" && new URL(r.url()).pathname === route);
}

// From here on verdictOf takes only a verdict line written after this call.
// The dialog's close starts the send a moment after the click on Send, and
// until then the line still shows the previous send's verdict: without this,
// a second order on the same page could be judged by the first one's answer.
async function expectNewVerdict(page) {
  await page.evaluate(() => {
    if (window.__verdictWatch) window.__verdictWatch.disconnect();
    window.__verdictWritten = false;
    window.__verdictWatch = new MutationObserver((records) => {
      const line = document.getElementById("verdict");
      if (!line) return;
      const touches = (r) => line.contains(r.target) || [...r.addedNodes].some((n) => n.contains(line));
      if (records.some(touches)) window.__verdictWritten = true;
    });
    window.__verdictWatch.observe(document.documentElement,
      { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

// Waits for the verdict line to settle on an outcome (not the waiting line),
// one written since expectNewVerdict when that was called on this page.
async function verdictOf(page) {
  const line = page.locator("#verdict");
  await page.waitForFunction(() => {
    const v = document.getElementById("verdict");
    return v.textContent !== "" && !v.classList.contains("pending") && window.__verdictWritten !== false;
  }, null, { timeout: 30000 }); // a demo gateway may take its time
  return { kind: (await line.getAttribute("class")).replace("verdict", "").trim(), text: await line.textContent() };
}

// Until the operations are wired in, the gateway's side of an answer is played
// by the exact text the server writes for it; this answers one route with it.
// Resolves to a function that takes the stand-in away again.
async function answerWith(context, route, text, status = 200, headers = {}) {
  const matches = (url) => url.pathname === route;
  const handler = async (r) => {
    if (r.request().method() !== "POST") return r.fallback();
    await r.fulfill({ status, contentType: "text/plain; charset=utf-8", body: text, headers });
  };
  await context.route(matches, handler);
  return () => context.unroute(matches, handler);
}

describe("the pages load cleanly", () => {
  test("each page loads with no console errors and no CSP violations", async (t) => {
    for (const path of PAGES) {
      const { context, page, response } = await open(path);
      const source = await response.text();
      assert.ok(source.startsWith("<!DOCTYPE html>"), `${path} begins with its doctype`);
      assert.match(response.headers()["content-type"], /^text\/html/);
      // The policy forbids these; a page must not rely on them.
      assert.doesNotMatch(source, /<script(?![^>]*\ssrc=)[^>]*>/i, `${path}: inline script`);
      assert.doesNotMatch(source, /<style[\s>]|\sstyle\s*=/i, `${path}: inline style`);
      assert.doesNotMatch(source, /\son[a-z]+\s*=/i, `${path}: inline event handler`);
      assert.doesNotMatch(source, /(src|href)="(https?:)?\/\//i, `${path}: external resource`);
      assert.match(source, /<meta name="viewport" content="width=device-width, initial-scale=1">/);
      await page.waitForLoadState("networkidle");
      if (hasForm(path)) {
        // The page's script ran: it took over the form's checking.
        assert.equal(await page.evaluate(() => document.getElementById("op").noValidate), true, `${path} script ran`);
      }
      assert.deepEqual(page.problems, [], `${path} problems`);
      assert.deepEqual(await violations(page), [], `${path} CSP violations`);
      if (path === "/generateTransferVoucher") {
        // The policy is in force and a breach would be seen.
        await page.evaluate(() => {
          const s = document.createElement("script");
          s.textContent = "window.ran = true";
          document.body.append(s);
        });
        await page.waitForFunction(() => window.__violations.length > 0);
        assert.equal(await page.evaluate(() => window.ran), undefined);
      }
      t.diagnostic(`${path}: policy from the server ${context.policySeen.server}, added ${context.policySeen.added}`);
      await context.close();
    }
  });

  test("the index page says what the program does and links the three operations", async () => {
    const { context, page } = await open("/");
    const about = await page.locator("p.about:not(.en)").allTextContents();
    assert.equal(about.length, 1);
    assert.ok(about.every((line) => /[\u4e00-\u9fff]/.test(line) && line.length > 10));
    for (const route of Object.keys(OPERATIONS)) {
      await page.goto(base + "/");
      await page.click(`main .ops a[href="${route}"]`);
      await page.waitForURL(base + route);
      assert.equal(await page.getAttribute("#op", "action"), route);
    }
    assert.deepEqual(page.problems, []);
    await context.close();
  });
});

describe("the forms", () => {
  test("each operation form posts exactly its record's fields, URL-encoded, to its own route", async () => {
    for (const [route, fields] of Object.entries(OPERATIONS)) {
      const { context, page } = await open(route);
      const form = await page.evaluate(() => {
        const f = document.getElementById("op");
        const named = Array.from(f.elements).filter((e) => e.name);
        return {
          method: f.getAttribute("method"),
          action: f.getAttribute("action"),
          enctype: f.getAttribute("enctype"),
          names: named.map((e) => e.name),
          labels: named.map((e) => (e.labels.length === 1 ? e.labels[0].textContent : "")),
          required: named.filter((e) => e.required).map((e) => [e.name, e.labels[0].querySelector(".req") !== null]),
        };
      });
      assert.equal(form.method, "post");
      assert.equal(form.action, route);
      assert.equal(form.enctype, "application/x-www-form-urlencoded");
      assert.deepEqual([...form.names].sort(), [...fields].sort(), `${route} fields`);
      form.names.forEach((name, i) => {
        assert.ok(form.labels[i].includes(name), `${route}: ${name} has a label naming it`);
        assert.match(form.labels[i], /[\u4e00-\u9fff]/, `${route}: ${name} label in Chinese`);
      });
      assert.ok(form.required.every(([, marked]) => marked), `${route}: required fields marked`);

      await fillForm(page, route);
      await page.click("#op button[type=submit]");
      if (route === "/transferAccountOrder") await confirmSend(page);
      const verdict = await verdictOf(page); // whatever the server said, it is shown
      assert.notEqual(verdict.kind, "");
      const sent = postsTo(page, route);
      assert.equal(sent.length, 1);
      assert.match(sent[0].headers()["content-type"], /^application\/x-www-form-urlencoded/);
      const body = new URLSearchParams(sent[0].postData());
      assert.deepEqual([...body.keys()].sort(), [...fields].sort());
      for (const name of fields) assert.equal(body.get(name), GOOD[name], `${route} ${name}`);
      await context.close();
    }
  });

  test("without script the plain form post still works, after the browser's own checks", async () => {
    for (const [route, fields] of Object.entries(OPERATIONS)) {
      const { context, page } = await open(route, { ...DESK, javaScriptEnabled: false });
      await page.click("#op button[type=submit]");
      await page.waitForTimeout(300);
      assert.equal(postsTo(page, route).length, 0, `${route}: an empty form is not sent`);
      await fillForm(page, route);
      const [request] = await Promise.all([
        page.waitForRequest((r) => r.method() === "POST" && r.url() === base + route),
        page.click("#op button[type=submit]"),
      ]);
      assert.equal(request.isNavigationRequest(), true);
      assert.match(request.headers()["content-type"], /^application\/x-www-form-urlencoded/);
      assert.deepEqual([...new URLSearchParams(request.postData()).keys()].sort(), [...fields].sort());
      const response = await request.response();
      assert.ok(response, `${route}: the server answered the post`);
      // The browser names the console's own origin on a same-origin post, so
      // the origin check lets the plain form through.
      assert.equal(request.headers()["origin"], base, `${route}: the post names the page's origin`);
      assert.notEqual(response.status(), 403, `${route}: ${await response.text()}`);
      await context.close();
    }
  });

  test("the order page's required-field check blocks an empty submit", async () => {
    const route = "/transferAccountOrder";
    const { context, page } = await open(route);
    for (const name of OPERATIONS[route]) await page.fill(`#op [name="${name}"]`, "");
    await page.click("#op button[type=submit]");
    await page.waitForTimeout(300);
    assert.equal(postsTo(page, route).length, 0);
    assert.equal(await page.locator("#confirm").evaluate((d) => d.open), false);
    const marked = await page.$$eval("#op [aria-invalid=true]", (els) => els.map((e) => e.name));
    assert.deepEqual(marked.sort(), [...REQUIRED[route]].sort());
    assert.equal(await page.evaluate(() => document.activeElement.name), "merchantId");
    assert.match(await page.textContent("#merchantId-error"), /必填/);
    assert.match(await page.textContent("#op .form-problem"), /6/);
    // Filling a field clears its mark.
    await page.fill("#merchantId", GOOD.merchantId);
    assert.equal(await page.getAttribute("#merchantId", "aria-invalid"), null);
    await context.close();
  });

  test("the order page refuses malformed values and tidies the ones it can", async () => {
    const route = "/transferAccountOrder";
    const refused = [
      ["amount", "12.345", /两位小数/],
      ["amount", "0.00", /大于零/],
      ["amount", "abc", /两位小数/],
      ["currency", "CN", /三位大写字母/],
      ["notifyUrl", "notify-here", /网址/],
    ];
    const { context, page } = await open(route);
    for (const [name, value, message] of refused) {
      await page.reload();
      await fillForm(page, route);
      await page.fill(`#${name}`, value);
      await page.click("#op button[type=submit]");
      await page.waitForTimeout(100);
      assert.equal(await page.locator("#confirm").evaluate((d) => d.open), false, `${name}=${value} opens no dialog`);
      assert.deepEqual(await page.$$eval("#op [aria-invalid=true]", (els) => els.map((e) => e.name)), [name]);
      assert.match(await page.textContent(`#${name}-error`), message);
    }
    const tidied = [
      ["amount", "12.5", "12.50"],
      ["amount", "007", "7.00"],
      ["amount", "１２．５", "12.50"],
      ["currency", " usd ", "USD"],
      ["merchantId", "  M1  ", "M1"],
    ];
    for (const [name, typed, kept] of tidied) {
      await page.fill(`#${name}`, typed);
      await page.locator(`#${name}`).blur();
      assert.equal(await page.inputValue(`#${name}`), kept, `${name} "${typed}"`);
    }
    assert.equal(postsTo(page, route).length, 0);
    await context.close();
  });

  test("the confirmation repeats amount, currency and receiver; only Send posts the order", async () => {
    const route = "/transferAccountOrder";
    const { context, page } = await open(route);
    await fillForm(page, route, { ...GOOD, amount: "1234.5" });
    const dialog = page.locator("#confirm");

    await page.click("#op button[type=submit]");
    await dialog.waitFor({ state: "visible" });
    const shown = await dialog.textContent();
    for (const part of ["1,234.50", "CNY", GOOD.receiverId, "壹仟贰佰叁拾肆元伍角"]) assert.ok(shown.includes(part), part);
    await page.click("#confirm-cancel");
    await dialog.waitFor({ state: "hidden" });

    await page.click("#op button[type=submit]");
    await dialog.waitFor({ state: "visible" });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await page.waitForTimeout(200);
    assert.equal(postsTo(page, route).length, 0, "Back and Escape send nothing");

    await page.fill("#currency", "USD");
    await page.click("#op button[type=submit]");
    await dialog.waitFor({ state: "visible" });
    assert.equal(await page.textContent("#confirm-currency"), "USD");
    assert.equal(await page.textContent("#confirm-words"), "", "capital numerals only for yuan");
    await confirmSend(page);
    await verdictOf(page);
    const sent = postsTo(page, route);
    assert.equal(sent.length, 1);
    assert.equal(new URLSearchParams(sent[0].postData()).get("amount"), "1234.50");
    await context.close();
  });

  test("the capital-numeral amount follows the usual writing of Chinese payment forms", async () => {
    const { context, page } = await open("/transferAccountOrder");
    const cases = [
      ["1234.50", "壹仟贰佰叁拾肆元伍角"],
      ["1004.05", "壹仟零肆元零伍分"],
      ["100000.00", "壹拾万元整"],
      ["10010000.00", "壹仟零壹万元整"],
      ["100010000.01", "壹亿零壹万元零壹分"],
      ["0.05", "伍分"],
      ["0.50", "伍角"],
      ["0.00", "零元整"],
      ["20.30", "贰拾元叁角"],
      ["1.2", ""],
    ];
    const got = await page.evaluate(async (amounts) => {
      const { amountInWords } = await import("/js/amount.js");
      return amounts.map(amountInWords);
    }, cases.map(([a]) => a));
    assert.deepEqual(got, cases.map(([, w]) => w));
    await context.close();
  });
});

describe("request ids and recent orders", () => {
  test("the request id is filled in for each new order", async () => {
    const { context, page } = await open("/transferAccountOrder");
    const first = await page.inputValue("#requestId");
    assert.match(first, /^\d{20}$/);
    const today = await page.evaluate(() => {
      const d = new Date();
      return String(d.getFullYear()) + String(d.getMonth() + 1).padStart(2, "0") + String(d.getDate()).padStart(2, "0");
    });
    assert.equal(first.slice(0, 8), today);
    await page.reload();
    const second = await page.inputValue("#requestId");
    assert.match(second, /^\d{20}$/);
    assert.notEqual(second, first);
    await page.click("#newRequestId");
    assert.notEqual(await page.inputValue("#requestId"), second);
    await context.close();
  });

  test("the query and voucher pages offer the last orders' ids", async () => {
    const { context, page } = await open("/transferAccountOrder");
    let standIn = async () => {};
    const place = async (values, answer) => {
      await standIn();
      standIn = await answerWith(context, "/transferAccountOrder", answer);
      for (const [name, value] of Object.entries(values)) await page.fill(`#${name}`, value);
      const requestId = await page.inputValue("#requestId");
      await page.click("#op button[type=submit]");
      await confirmSend(page);
      return { requestId, verdict: await verdictOf(page) };
    };

    // An order the gateway took: its orderId is kept and the next order gets a new id.
    const one = await place({ merchantId: "M1", partnerId: "P1", receiverId: "R1", amount: "10" },
      '订单状态成功\n{"merchantId":"M1","requestId":"x","partnerId":"P1","status":"SUCCESS","orderId":"GW-1","hmac":"h"}');
    assert.equal(one.verdict.kind, "ok");
    const next = await page.inputValue("#requestId");
    assert.notEqual(next, one.requestId);
    // An error keeps the id, so that sending again cannot place the order twice.
    const two = await place({ merchantId: "M2", partnerId: "P2", receiverId: "R2", amount: "20" }, "错误信息\n");
    assert.equal(two.requestId, next);
    assert.equal(two.verdict.kind, "error");
    assert.equal(await page.inputValue("#requestId"), next);
    // The merchant's ids of the last order are filled in for the next one.
    await page.reload();
    assert.equal(await page.inputValue("#merchantId"), "M2");
    assert.equal(await page.inputValue("#partnerId"), "P2");

    await page.goto(base + "/transferAccountQuery");
    const ids = async () => ({
      merchantId: await page.inputValue("#merchantId"),
      requestId: await page.inputValue("#requestId"),
      partnerId: await page.inputValue("#partnerId"),
    });
    assert.deepEqual(await ids(), { merchantId: "M2", requestId: two.requestId, partnerId: "P2" });
    const options = await page.locator("#recent .recent-entry").allTextContents();
    assert.equal(options.length, 2, "the two orders");
    assert.ok(options[0].includes(two.requestId) && options[1].includes(one.requestId));
    assert.equal(await page.isChecked('#recent input[value="0"]'), true, "the newest is chosen");
    await page.check('#recent input[value="1"]');
    assert.deepEqual(await ids(), { merchantId: "M1", requestId: one.requestId, partnerId: "P1" });

    // A query answer that names the gateway's order id is kept for the voucher page.
    await page.check('#recent input[value="0"]');
    await answerWith(context, "/transferAccountQuery",
      '订单状态成功\n{"merchantId":"M2","partnerId":"P2","status":"SUCCESS","orderId":"GW-2","hmac":"h"}');
    await page.click("#op button[type=submit]");
    assert.equal((await verdictOf(page)).kind, "ok");
    assert.match(await page.textContent("#afterNote"), /GW-2/);

    await page.goto(base + "/generateTransferVoucher");
    assert.equal(await page.inputValue("#requestId"), two.requestId);
    assert.equal(await page.inputValue("#orderId"), "GW-2");
    await page.check('#recent input[value="1"]');
    assert.equal(await page.inputValue("#requestId"), one.requestId);
    assert.equal(await page.inputValue("#orderId"), "GW-1");
    await page.fill("#requestId", "typed-by-hand");
    assert.equal(await page.locator("#recent input:checked").count(), 0, "typing detaches the chosen order");
    assert.deepEqual(await violations(page), []);
    await context.close();
  });
});

describe("answers", () => {
  const json = '{"merchantId":"M1","requestId":"R1","partnerId":"P1","amount":1.10,"cause":"a\\u003cb","status":"SUCCESS","hmac":"aGk="}';
  const cases = [
    { answer: "订单状态成功\n" + json, kind: "ok", says: ["订单状态成功", "Success"], shows: '  "amount": 1.10,' },
    { answer: "订单状态异常\n" + json.replace("SUCCESS", "FAIL"), kind: "warn", says: ["订单状态异常", "Anomaly"], shows: '  "status": "FAIL",' },
    // A SUCCESS without a signature is not to be believed.
    { answer: "错误信息\n" + '{"status":"SUCCESS"}', kind: "error", says: ["未验证", "不可信", "must not be trusted"], shows: '  "status": "SUCCESS"' },
    { answer: "错误信息\n" + '{"status":"FAIL","code":"E1"}', kind: "error", says: ["错误信息", "Error"], shows: '  "code": "E1"' },
    { answer: "错误信息\nNO Data", kind: "error", says: ["错误信息"], shows: "NO Data" },
    { answer: "错误信息\n", kind: "error", says: ["网关没有返回数据", "no data"], shows: null },
    { answer: "", kind: "none", says: ["无答复", "signature", "不可信"], shows: null },
    // The console failed while it handled the operation: what the gateway did is unknown.
    { answer: "internal trouble", status: 500, kind: "unknown", says: ["HTTP 500", "结果未知", "query it"], shows: "internal trouble" },
    { unreachable: true, kind: "error", says: ["无法连接", "Could not reach"], shows: null },
  ];

  test("each kind of answer is shown as its verdict, with the answer laid out under it", async () => {
    for (const c of cases) {
      const { context, page } = await open("/transferAccountQuery");
      if (c.unreachable) {
        await context.route((url) => url.pathname === "/transferAccountQuery", (r) =>
          r.request().method() === "POST" ? r.abort("connectionrefused") : r.fallback());
      } else {
        await answerWith(context, "/transferAccountQuery", c.answer, c.status);
      }
      await fillForm(page, "/transferAccountQuery");
      await page.click("#op button[type=submit]");
      const verdict = await verdictOf(page);
      const label = JSON.stringify(c.answer ?? "unreachable");
      assert.equal(verdict.kind, c.kind, label);
      for (const s of c.says) assert.ok(verdict.text.includes(s), `${label} says ${s}`);
      const shown = await page.locator("#result").isVisible();
      assert.equal(shown, c.shows !== null, `${label} answer area`);
      if (c.shows !== null) assert.ok((await page.textContent("#answer")).includes(c.shows), `${label} shows ${c.shows}`);
      assert.equal(await page.isEnabled("#op button[type=submit]"), true, "ready for the next request");
      await context.close();
    }
  });

  test("the answer is laid out without changing a character, and the copy button copies it as it came", async () => {
    const { context, page } = await open("/transferAccountQuery");
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
    await answerWith(context, "/transferAccountQuery", "订单状态成功\n" + json);
    await fillForm(page, "/transferAccountQuery");
    await page.click("#op button[type=submit]");
    await verdictOf(page);
    const laidOut = await page.textContent("#answer");
    assert.ok(laidOut.split("\n").length > 5, "one member a line");
    assert.ok(laidOut.includes('"cause": "a\\u003cb"'), "escapes kept as written");
    assert.equal(laidOut.replace(/\s+/g, ""), json.replace(/\s+/g, ""));
    await page.click("#copyAnswer");
    await page.waitForFunction(() => document.getElementById("copyAnswer").textContent.includes("已复制"));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), json);
    await context.close();
  });
});

describe("the status page and the header", () => {
  test("every page's header names the gateway and links the status page", async () => {
    const { context, page } = await open("/");
    const state = await page.evaluate(async () => (await fetch("/status/state")).json());
    for (const path of PAGES) {
      await page.goto(base + path);
      assert.equal(await page.locator('.bar nav a[href="/status"]').count(), 1, `${path}: status in the navigation`);
      const badge = page.locator("#gateway-badge");
      await page.waitForFunction(() => !document.getElementById("gateway-badge")?.textContent.includes("…"));
      const text = await badge.textContent();
      assert.ok(text.includes(state.gateway.host), `${path}: ${text} names ${state.gateway.host}`);
      assert.equal(text.includes("demo"), state.gateway.demo, `${path}: "demo" exactly for the demo gateway`);
      assert.equal(await badge.getAttribute("href"), "/status");
    }
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("the status page shows the check, the settings and the build, and runs the check again", async () => {
    const { context, page } = await open("/status");
    await page.waitForFunction(() => document.querySelectorAll("#findings li").length >= 6);
    const findings = await page.locator("#findings li").allTextContents();
    assert.ok(findings.some((f) => f.includes("key store package/client.pfx")), findings.join("\n"));
    const settings = await page.textContent("#settings");
    const state = await page.evaluate(async () => (await fetch("/status/state")).json());
    assert.ok(settings.includes(state.settings.gateway_url));
    assert.match(settings, /key store password\s*set/);
    assert.ok(settings.includes(state.working_directory));
    const program = await page.textContent("#program");
    for (const part of [state.build.version, state.build.commit, "OpenSSL", "libcurl"]) assert.ok(program.includes(part), part);
    assert.match(program, /operations served\s*\d+/);

    const before = postsTo(page, "/status/check").length;
    await page.click("#rerun");
    await page.waitForFunction(() => !document.getElementById("rerun").disabled);
    assert.equal(postsTo(page, "/status/check").length, before + 1);
    const summary = await page.textContent("#check-summary");
    assert.match(summary, /^check: \d+ ok/);
    assert.equal(await page.locator("#findings li").count(), state.check.findings.length + (state.check.complete ? 0 : 1));
    assert.deepEqual(page.problems, []);
    assert.deepEqual(await violations(page), []);
    await screenshot(page, "desk-status-after-rerun");
    await context.close();
  });
});

describe("answers read at a glance", () => {
  test("a summary stands above the JSON, with a copy button for each id", async () => {
    const { context, page } = await open("/transferAccountQuery");
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
    await answerWith(context, "/transferAccountQuery", "订单状态成功\n" +
      '{"merchantId":"M1","requestId":"R-77","partnerId":"P1","orderId":"GW-9","amount":1.10,"currency":"CNY",' +
      '"receiverId":"RC-5","status":"SUCCESS","hmac":"h"}');
    await fillForm(page, "/transferAccountQuery");
    await page.click("#op button[type=submit]");
    await verdictOf(page);
    const value = (name) => page.textContent(`#summary [data-field="${name}"] .value`);
    assert.equal(await value("status"), "SUCCESS");
    assert.equal(await value("orderId"), "GW-9");
    assert.equal(await value("amount"), "1.10 CNY", "the amount as the gateway wrote it");
    assert.equal(await value("receiverId"), "RC-5");
    assert.equal(await value("requestId"), "R-77");
    const summaryBox = await page.locator("#summary").boundingBox();
    const answerBox = await page.locator("#answer").boundingBox();
    assert.ok(summaryBox.y + summaryBox.height <= answerBox.y + 1, "above the JSON");
    for (const [name, id] of [["orderId", "GW-9"], ["requestId", "R-77"]]) {
      await page.click(`#summary [data-field="${name}"] .copy-id`);
      await page.waitForFunction((n) => document.querySelector(`#summary [data-field="${n}"] .copy-id`).textContent.includes("已复制"), name);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), id);
    }
    assert.equal(await page.locator("#summary .copy-id").count(), 2, "a copy button for each id only");
    await screenshot(page, "desk-query-summary");
    await context.close();
  });

  test("an anomaly's code and message stand in the banner; unverified answers are red", async () => {
    const { context, page } = await open("/transferAccountQuery");
    const red = async () => page.evaluate(() => getComputedStyle(document.getElementById("verdict")).backgroundColor);
    const send = async (answer) => {
      const undo = await answerWith(context, "/transferAccountQuery", answer);
      await fillForm(page, "/transferAccountQuery");
      await page.click("#op button[type=submit]");
      const v = await verdictOf(page);
      await undo();
      return v;
    };
    const anomaly = await send('订单状态异常\n{"status":"FAIL","code":"ORDER_NOT_FOUND","errorMsg":"no such order","hmac":"h"}');
    assert.equal(anomaly.kind, "warn");
    assert.ok(anomaly.text.includes("ORDER_NOT_FOUND") && anomaly.text.includes("no such order"), anomaly.text);

    const errorRed = await (async () => {
      await send("错误信息\nNO Data");
      return red();
    })();
    const unsigned = await send('错误信息\n{"status":"SUCCESS","orderId":"GW-3"}');
    assert.equal(unsigned.kind, "error");
    assert.ok(unsigned.text.includes("must not be trusted"), unsigned.text);
    assert.equal(await red(), errorRed, "unverified SUCCESS is red");
    assert.equal(await page.getAttribute('#summary [data-field="status"]', "class"), "bad");
    await screenshot(page, "desk-query-unsigned");
    const badSignature = await send("");
    assert.equal(badSignature.kind, "none");
    assert.equal(await red(), errorRed, "a signature that does not verify is red too");
    await context.close();
  });

  test("the voucher shows as a document, with a print button, and prints alone", async () => {
    const { context, page } = await open("/generateTransferVoucher");
    await answerWith(context, "/generateTransferVoucher", "订单状态成功\n" +
      '{"status":"SUCCESS","orderId":"GW-1","voucher":"TRANSFER VOUCHER\\norderId: GW-1\\namount: 1.00 CNY\\n","hmac":"h"}');
    await fillForm(page, "/generateTransferVoucher");
    await page.click("#op button[type=submit]");
    await verdictOf(page);
    assert.equal(await page.textContent("#voucherText"), "TRANSFER VOUCHER\norderId: GW-1\namount: 1.00 CNY\n");
    const lines = await page.evaluate(() => {
      const el = document.getElementById("voucherText");
      return Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
    });
    assert.ok(lines >= 3, `the line breaks are line breaks (${lines} lines)`);
    assert.equal(await page.isVisible("#printVoucher"), true);
    await page.emulateMedia({ media: "print" });
    const shown = await page.evaluate(() => ["voucherText", "op", "verdict", "answer"].map((id) =>
      getComputedStyle(document.getElementById(id)).visibility));
    assert.deepEqual(shown, ["visible", "hidden", "hidden", "hidden"]);
    await screenshot(page, "print-voucher");
    await page.emulateMedia({ media: "screen" });
    await screenshot(page, "desk-voucher");
    await context.close();
  });

  test("after a successful order amount, receiver and remark are cleared with the new request id", async () => {
    const { context, page } = await open("/transferAccountOrder");
    const place = async (answer) => {
      const undo = await answerWith(context, "/transferAccountOrder", answer);
      for (const [name, value] of Object.entries({ merchantId: "M1", partnerId: "P1", receiverId: "R1", amount: "10", remark: "rent" })) {
        await page.fill(`#${name}`, value);
      }
      const requestId = await page.inputValue("#requestId");
      await page.click("#op button[type=submit]");
      await confirmSend(page);
      await verdictOf(page);
      await undo();
      return requestId;
    };
    const kept = async () => Promise.all(["amount", "receiverId", "remark"].map((n) => page.inputValue(`#${n}`)));
    const first = await place('订单状态成功\n{"status":"SUCCESS","orderId":"GW-1","hmac":"h"}');
    assert.deepEqual(await kept(), ["", "", ""]);
    assert.notEqual(await page.inputValue("#requestId"), first);
    // A second click on Submit now finds nothing to send.
    await page.click("#op button[type=submit]");
    assert.equal(await page.locator("#confirm").isVisible(), false);
    assert.equal(postsTo(page, "/transferAccountOrder").length, 1);
    // An error keeps everything, the request id too.
    const second = await place("错误信息\n");
    assert.deepEqual(await kept(), ["10.00", "R1", "rent"]);
    assert.equal(await page.inputValue("#requestId"), second);
    await context.close();
  });

  test("the recent-orders picker shows each entry whole, on a desk and on a phone", async () => {
    for (const [size, options] of [["desk", DESK], ["phone", PHONE]]) {
      const { context, page } = await open("/", options);
      const at = "2026-12-20T13:30:00.000Z";
      await page.evaluate((when) => localStorage.setItem("transferConsole.recentOrders", JSON.stringify([
        { merchantId: "M1", partnerId: "P1", requestId: "20261220213000123456", orderId: "GW-1234567890",
          amount: "1234567.89", currency: "CNY", receiverId: "R-778899-ACCOUNT", verdict: "ok", at: when },
        { merchantId: "M1", partnerId: "P1", requestId: "20261220212000654321", orderId: "",
          amount: "10.00", currency: "USD", receiverId: "R-1", verdict: "warn", at: when },
      ])), at);
      await page.goto(base + "/transferAccountQuery");
      const entries = await page.$$eval("#recent .recent-entry", (labels) => labels.map((l) => {
        const text = l.querySelector("span");
        const r = l.getBoundingClientRect();
        return { text: text.textContent, clipped: text.scrollWidth > text.clientWidth + 1, right: r.right,
          width: document.documentElement.clientWidth };
      }));
      assert.equal(entries.length, 2);
      for (const e of entries) {
        assert.equal(e.clipped, false, `${size}: ${e.text} is cut off`);
        assert.ok(e.right <= e.width + 0.5, `${size}: ${e.text} reaches past the window`);
        assert.ok(e.text.includes("2026-12-20 21:30:00 UTC+8"), `${size}: the time in ${e.text}`);
      }
      assert.ok(entries[0].text.includes("1234567.89 CNY") && entries[1].text.includes("10.00 USD"));
      await screenshot(page, size + "-query-recent");
      await context.close();
    }
  });
});

describe("layout", () => {
  // Nothing on the page may reach past the window's right edge.
  async function assertFits(page, where) {
    const report = await page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const wide = Array.from(document.querySelectorAll("input, select, button, pre, dialog[open], .field, form"))
        .filter((el) => el.getClientRects().length > 0)
        .map((el) => [el.id || el.name || el.tagName, el.getBoundingClientRect()])
        .filter(([, r]) => r.left < -0.5 || r.right > width + 0.5)
        .map(([n, r]) => `${n} ${Math.round(r.left)}..${Math.round(r.right)}`);
      return { scroll: document.documentElement.scrollWidth, width, wide };
    });
    assert.ok(report.scroll <= report.width, `${where}: page ${report.scroll}px wide in a ${report.width}px window`);
    assert.deepEqual(report.wide, [], `${where}: wider than the window`);
  }

  test("a phone-sized window (390x844) shows no horizontal scrolling on any page", async () => {
    const { context, page } = await open("/", PHONE);
    // A long recent-order entry and a long unbroken answer must wrap too.
    await page.evaluate(() => localStorage.setItem("transferConsole.recentOrders", JSON.stringify([{
      merchantId: "M".repeat(60), partnerId: "P1", requestId: "9".repeat(64), orderId: "GW-" + "7".repeat(60),
      amount: "123456789012.00", currency: "CNY", receiverId: "R".repeat(64), verdict: "ok", at: new Date().toISOString(),
    }])));
    for (const path of PAGES) {
      await page.goto(base + path);
      await assertFits(page, path);
      if (hasForm(path)) {
        // One column: each label stands above its field.
        const stacked = await page.$$eval("#op .field", (fields) => fields.every((f) => {
          const label = f.querySelector("label").getBoundingClientRect();
          const input = f.querySelector("input").getBoundingClientRect();
          return label.bottom <= input.top + 1;
        }));
        assert.ok(stacked, `${path}: one column`);
      }
      await screenshot(page, "phone" + (path === "/" ? "-index" : path.replace("/", "-")));
    }

    await answerWith(context, "/transferAccountQuery", "订单状态成功\n" +
      JSON.stringify({ status: "SUCCESS", hmac: "QUJD".repeat(200), cause: "原因".repeat(80) }));
    await page.goto(base + "/transferAccountQuery");
    await page.click("#op button[type=submit]");
    await verdictOf(page);
    await assertFits(page, "query answer");
    await screenshot(page, "phone-query-answer");

    await page.goto(base + "/transferAccountOrder");
    await page.fill("#receiverId", "R".repeat(64));
    await page.fill("#amount", "123456789012.00");
    await page.click("#op button[type=submit]");
    await page.locator("#confirm").waitFor({ state: "visible" });
    await assertFits(page, "order confirmation");
    await screenshot(page, "phone-order-confirm");
    assert.deepEqual(await violations(page), []);
    await context.close();
  });

  test("on a desk the labels stand beside their fields", async () => {
    const { context, page } = await open("/transferAccountOrder");
    const beside = await page.$$eval("#op .field", (fields) => fields.every((f) => {
      const label = f.querySelector("label").getBoundingClientRect();
      const input = f.querySelector("input").getBoundingClientRect();
      return label.right <= input.left && label.top < input.bottom;
    }));
    assert.ok(beside);
    await assertFits(page, "desk order page");
    for (const path of PAGES) {
      await page.goto(base + path);
      await screenshot(page, "desk" + (path === "/" ? "-index" : path.replace("/", "-")));
    }
    await context.close();
  });
});

// These need the operations wired to a gateway: a running demo set-up whose
// console is at TC_DEMO_URL. Its gateway accepts every order as SUCCESS except
// one whose remark is "demo:fail", which it answers with another status.
const demoSkip = env.demoUrl ? false : "TC_DEMO_URL is not set: no demo set-up to submit orders to";
if (demoSkip) console.log(`# demo cases skipped: ${demoSkip}`);

const demo = {
  merchantId: process.env.TC_DEMO_MERCHANT_ID || "M-DEMO",
  partnerId: process.env.TC_DEMO_PARTNER_ID || "P-DEMO",
  receiverId: process.env.TC_DEMO_RECEIVER_ID || "R-DEMO",
};

// Places an order from the order page against the demo and waits for its verdict.
async function placeOrder(page, remark, amount = "1.00") {
  for (const [name, value] of Object.entries({ ...demo, amount, currency: "CNY", remark })) {
    await page.fill(`#${name}`, value);
  }
  const requestId = await page.inputValue("#requestId");
  await page.click("#op button[type=submit]");
  await confirmSend(page);
  const verdict = await verdictOf(page);
  return { requestId, verdict, answer: await page.textContent("#answer") };
}

describe("against the demo", () => {

  test("submits the order page of the demo and sees the success verdict; the query page then finds that order",
    { skip: demoSkip }, async () => {
      const { context, page } = await open("/transferAccountOrder");
      const order = await placeOrder(page, "demo");
      assert.equal(order.verdict.kind, "ok", order.verdict.text);
      assert.ok(order.verdict.text.includes("订单状态成功"));
      assert.equal(JSON.parse(order.answer).requestId, order.requestId);

      await page.goto(base + "/transferAccountQuery");
      assert.equal(await page.inputValue("#requestId"), order.requestId, "the query page offers the order");
      await page.click("#op button[type=submit]");
      const found = await verdictOf(page);
      assert.equal(found.kind, "ok", found.text);
      assert.equal(JSON.parse(await page.textContent("#answer")).requestId, order.requestId);
      assert.deepEqual(await violations(page), []);
      await context.close();
    });

  test('an order with remark "demo:fail" shows the anomaly', { skip: demoSkip }, async () => {
    const { context, page } = await open("/transferAccountOrder");
    const order = await placeOrder(page, "demo:fail");
    assert.equal(order.verdict.kind, "warn", order.verdict.text);
    assert.ok(order.verdict.text.includes("订单状态异常"));
    await context.close();
  });

  test("an order still being sent is refused with a 409 that the page shows as not sent, naming its row",
    { skip: demoSkip }, async () => {
      const { context, page } = await open("/transferAccountOrder");
      for (const [name, value] of Object.entries({ ...demo, amount: "1.00", currency: "CNY", remark: "demo:slow" })) {
        await page.fill(`#${name}`, value);
      }
      // The same order posted first by another client: the demo holds its answer for a while.
      await page.evaluate(() => {
        window.__first = fetch("/transferAccountOrder", { method: "POST", body: new URLSearchParams(new FormData(
          document.getElementById("op"))) }).then((res) => res.status);
      });
      const requestId = await page.inputValue("#requestId");
      await page.waitForFunction(async (id) => {
        const res = await fetch("/history/api/operations?kind=order&limit=1&request=" + encodeURIComponent(id));
        const list = await res.json();
        return list.rows.length === 1 && list.rows[0].state === "sending";
      }, requestId, { timeout: 5000, polling: 50 });
      await page.click("#op button[type=submit]");
      await confirmSend(page);
      const verdict = await verdictOf(page);
      assert.equal(verdict.kind, "error", verdict.text);
      assert.ok(!verdict.text.includes("结果未知") && !verdict.text.includes("unknown"), verdict.text);
      assert.ok(verdict.text.includes("409"), verdict.text);
      const held = await page.getAttribute("#verdict a.journal-link", "href");
      assert.match(held, /^\/history\?row=\d+$/);
      const row = held.split("=")[1];
      const text = await page.textContent("#answer");
      // The row, and the desk whose console holds it.
      assert.match(text, new RegExp("仍在发送中（记录 #" + row + "，台席 [^）]+）"));
      assert.match(text, new RegExp("not sent: order " + demo.merchantId + "/" + requestId +
        " is still being sent in journal row " + row + " by desk \\S+; "));
      assert.equal(await page.inputValue("#requestId"), requestId, "the request id stays for the query");
      await screenshot(page, "desk-order-in-flight");
      assert.equal(await page.evaluate(() => window.__first), 200, "the first post had its answer");
      await context.close();
    });

  test("the demo's voucher for a placed order shows as a document", { skip: demoSkip }, async () => {
    const { context, page } = await open("/transferAccountOrder");
    const order = await placeOrder(page, "demo");
    assert.equal(order.verdict.kind, "ok", order.verdict.text);
    await page.goto(base + "/generateTransferVoucher");
    assert.equal(await page.inputValue("#requestId"), order.requestId);
    await page.click("#op button[type=submit]");
    assert.equal((await verdictOf(page)).kind, "ok");
    const voucher = await page.textContent("#voucherText");
    assert.ok(voucher.startsWith("TRANSFER VOUCHER"), voucher);
    assert.ok(voucher.includes("\nrequestId: " + order.requestId + "\n"), voucher);
    assert.ok(!voucher.includes("\\n"), "no escaped line breaks");
    await screenshot(page, "desk-demo-voucher");
    await context.close();
  });
});

describe("the history", () => {
  test("a count past the server's bound is shown as the bound and more, on the history and on the index", async () => {
    const context = await policedContext(browser, base, DESK);
    // Every list the pages ask for, as a journal of a million rows answers it.
    await context.route((url) => url.pathname === "/history/api/operations", (r) =>
      r.fulfill({ status: 200, contentType: "application/json; charset=utf-8",
        body: JSON.stringify({ rows: [], next: null, total: 10000, total_capped: true }) }));
    const page = await watchedPage(context);
    await page.goto(base + "/history");
    await page.waitForFunction(() => document.getElementById("count").textContent !== "" &&
      document.getElementById("attention-count").textContent !== "");
    assert.equal(await page.textContent("#count"), "共 10000+ 条 · 10000+ rows");
    assert.equal(await page.textContent("#attention-count"), "10000+");
    await page.goto(base + "/");
    await page.waitForFunction(() => document.getElementById("attention-count")?.textContent);
    assert.equal(await page.textContent("#attention-count"), "10000+ 笔订单需要查询 · 10000+ orders need a query");
    await context.close();
  });

  test("the history page loads with no console errors or CSP violations, linked from every page", async () => {
    const { context, page, response } = await open("/history");
    const source = await response.text();
    assert.ok(source.startsWith("<!DOCTYPE html>"));
    assert.doesNotMatch(source, /<script(?![^>]*\ssrc=)[^>]*>/i, "inline script");
    assert.doesNotMatch(source, /<style[\s>]|\sstyle\s*=/i, "inline style");
    await page.waitForLoadState("networkidle");
    assert.deepEqual(page.problems, []);
    assert.deepEqual(await violations(page), []);
    for (const path of PAGES) {
      await page.goto(base + path);
      assert.equal(await page.locator('nav a[href="/history"]').count(), 1, `${path} links the history`);
    }
    await context.close();
  });

  // The filter applies as it is typed: no button to press.
  async function findInHistory(page, requestId, path = "/history") {
    await page.goto(base + path);
    await page.fill("#f-request", requestId);
    await page.waitForFunction((id) => document.getElementById("export").href.includes("request=" + id) &&
      /^共 \d+ 条/.test(document.getElementById("count").textContent), requestId);
    await page.waitForFunction((id) =>
      [...document.querySelectorAll("#rows tbody tr")].some((tr) => tr.textContent.includes(id)) &&
      [...document.querySelectorAll("#rows tbody tr")].every((tr) => tr.textContent.includes(id)), requestId);
    return page.locator("#rows tbody tr", { hasText: requestId }).first();
  }

  test("an order placed from the page is found in the history, with its texts in the detail",
    { skip: demoSkip }, async () => {
      const { context, page } = await open("/transferAccountOrder");
      const order = await placeOrder(page, "demo", "2.00");
      assert.equal(order.verdict.kind, "ok", order.verdict.text);
      const row = await findInHistory(page, order.requestId);
      assert.ok((await row.textContent()).includes("成功 success"));
      assert.ok((await row.textContent()).includes("2.00 CNY"));
      await row.click();
      await page.waitForSelector("#detail:not([hidden])");
      const texts = await page.textContent("#detail-texts");
      assert.ok(texts.includes(order.requestId + "#"), "the sign string is shown");
      assert.ok(texts.includes('"hmac"'), "the record sent, with its signature");
      assert.equal(await page.isVisible("#queryNow"), false, "an answered order needs no query");
      assert.deepEqual(await violations(page), []);
      await context.close();
    });

  // The count and amount of the day's CNY orders with that outcome, as the history's totals give them.
  async function dayTotal(page, outcome) {
    const t = await (await page.request.get(base + "/history/api/totals")).json();
    const g = t.totals.find((x) => x.currency === "CNY" && x.outcome === outcome);
    return g ? { count: g.count, amount: g.amount } : { count: 0, amount: "0.00" };
  }

  // The index page's count of the orders that need a query.
  async function indexCount(page) {
    await page.goto(base + "/");
    await page.waitForFunction(() => document.getElementById("attention-count").textContent !== "");
    const text = await page.textContent("#attention-count");
    const m = /^(\d+) 笔订单需要查询 · \1 orders? needs? a query$/.exec(text);
    if (text.startsWith("没有订单需要查询 · no order needs a query")) return 0;
    assert.ok(m, text);
    return Number(m[1]);
  }

  // The rows the "needs attention" view lists, as the page shows them, once its count says how many.
  async function attentionRows(page) {
    await page.goto(base + "/history?view=attention");
    assert.equal(await page.getAttribute("#view-attention", "aria-current"), "page");
    await page.waitForFunction(() => /^共 \d+ 条/.test(document.getElementById("count").textContent) &&
      document.getElementById("attention-count").textContent !== "");
    const count = Number(await page.textContent("#attention-count"));
    assert.equal(await page.textContent("#count"), `共 ${count} 条 · ${count} rows`, "the view is the count's list");
    return page.locator("#rows tbody tr").allTextContents();
  }

  test('"demo:lost" is shown as unknown and settled as SUCCESS by query-it-now', { skip: demoSkip }, async () => {
    const { context, page } = await open("/transferAccountOrder");
    const unknownBefore = await dayTotal(page, "unknown");
    const successBefore = await dayTotal(page, "success");
    const countBefore = await indexCount(page);
    await page.goto(base + "/transferAccountOrder");
    const order = await placeOrder(page, "demo:lost");
    assert.equal((await dayTotal(page, "unknown")).count, unknownBefore.count + 1);
    assert.equal(order.verdict.kind, "unknown", order.verdict.text);
    assert.ok(order.verdict.text.includes("结果未知"), order.verdict.text);
    assert.ok(order.verdict.text.includes("query it"), order.verdict.text);
    await page.click("#verdict a.journal-link");
    await page.waitForSelector("#detail:not([hidden])");
    assert.ok((await page.textContent("#detail-reason")).includes("Unknown outcome"));
    // It needs attention: the index counts it and the view lists it.
    assert.equal(await indexCount(page), countBefore + 1);
    assert.ok((await attentionRows(page)).some((r) => r.includes(order.requestId)));
    const row = await findInHistory(page, order.requestId);
    assert.ok((await row.textContent()).includes("结果未知 unknown"));
    await row.click();
    await page.waitForSelector("#queryNow:not([hidden])");
    await page.click("#queryNow");
    await page.waitForFunction(() => document.getElementById("detail-reason").textContent.includes("settled by query"));
    const reason = await page.textContent("#detail-reason");
    assert.ok(reason.includes("成功 success") && !reason.includes("unknown"), reason);
    assert.match(await page.textContent("#detail-facts"), /网关订单号 orderId\s*\S+/, "the gateway's order id is on the row");
    assert.equal(await page.isVisible("#queryNow"), false, "a settled order needs no query");
    await page.waitForFunction((id) => Array.from(document.querySelectorAll("#rows tbody tr"))
      .some((tr) => tr.textContent.includes(id) && tr.textContent.includes("成功 success") &&
        tr.textContent.includes("settled by query #") && !tr.textContent.includes("unknown")), order.requestId);
    // It leaves the unknown outcomes and the attention view, moves in the day's totals and exports as a success.
    await page.selectOption("#f-kind", "order");
    await page.selectOption("#f-outcome", "unknown");
    await page.waitForFunction(() => document.getElementById("count").textContent.includes("共 0 条"));
    await page.selectOption("#f-outcome", "success");
    await page.waitForFunction((id) => document.getElementById("count").textContent.includes("共 1 条") &&
      document.querySelector("#rows tbody tr")?.textContent.includes(id), order.requestId);
    assert.equal((await dayTotal(page, "unknown")).count, unknownBefore.count);
    assert.equal((await dayTotal(page, "success")).count, successBefore.count + 1);
    await page.waitForFunction((n) => document.querySelector("#totals").textContent.includes(`成功 success${n}`),
      successBefore.count + 1);
    await page.selectOption("#f-outcome", "");
    await page.selectOption("#f-kind", "");
    await page.waitForFunction(() => !/outcome=|kind=/.test(document.getElementById("export").href));
    const csv = (await (await page.request.get(base + await page.getAttribute("#export", "href"))).text())
      .split("\r\n").filter((l) => l.includes(",order,") && l.includes(order.requestId));
    assert.equal(csv.length, 1, csv.join("\n"));
    assert.ok(csv[0].includes(",成功 success,"), csv[0]);
    assert.ok(!(await attentionRows(page)).some((r) => r.includes(order.requestId)), "no longer needs attention");
    assert.equal(await indexCount(page), countBefore);
    await context.close();
  });

  test('a "demo:fail" order\'s detail shows the failure, not the verified signature, as its banner',
    { skip: demoSkip }, async () => {
      const { context, page } = await open("/transferAccountOrder");
      const order = await placeOrder(page, "demo:fail");
      const row = await findInHistory(page, order.requestId);
      await row.click();
      await page.waitForSelector("#detail:not([hidden])");
      const banner = page.locator("#detail-reason");
      assert.equal(await banner.getAttribute("class"), "verdict error");
      const text = await banner.textContent();
      assert.ok(text.includes("失败 failed") && text.includes("DEMO_FAIL"), text);
      assert.ok(!text.includes("verified"), text);
      assert.notEqual(await banner.evaluate((e) => getComputedStyle(e).backgroundColor),
        await page.evaluate(() => {
          const probe = document.createElement("p");
          probe.className = "verdict ok";
          document.body.append(probe);
          return getComputedStyle(probe).backgroundColor;
        }), "not the success's green");
      assert.match(await page.textContent("#detail-facts"), /核验 check\s*答复已验证 · The answer is verified/);
      await context.close();
    });

  test('"demo:badsig" shows the answer\'s order id and status marked unverified and its outcome unknown',
    { skip: demoSkip }, async () => {
      const { context, page } = await open("/transferAccountOrder");
      const order = await placeOrder(page, "demo:badsig");
      const row = await findInHistory(page, order.requestId);
      const cells = await row.locator("td").allTextContents();
      assert.ok(cells.some((c) => /^\S+ · unverified · 未验证$/.test(c)), cells.join(" | "));
      assert.ok(cells.some((c) => c.includes("结果未知 unknown") && c.includes("query it")), cells.join(" | "));
      await row.click();
      await page.waitForSelector("#detail:not([hidden])");
      const facts = await page.textContent("#detail-facts");
      assert.match(facts, /网关订单号 orderId\s*\S+ · unverified · 未验证/);
      assert.match(facts, /网关状态 status\s*SUCCESS · unverified · 未验证/);
      assert.equal(await page.isVisible("#voucher"), false, "no voucher for an order id nobody verified");
      const banner = await page.textContent("#detail-reason");
      assert.ok(banner.startsWith("? 结果未知 unknown") && banner.includes("query it"), banner);
      assert.equal(await page.isVisible("#queryNow"), true);
      await context.close();
    });

  test("a success, a failure and an unknown outcome each have their own colour, icon and word, in the list and the totals",
    { skip: demoSkip }, async () => {
      const { context, page } = await open("/transferAccountOrder");
      const looks = [];
      for (const [remark, icon, word] of [["demo", "✔", "成功 success"], ["demo:fail", "✖", "失败 failed"],
        ["demo:lost", "?", "结果未知 unknown"]]) {
        await page.goto(base + "/transferAccountOrder");
        const order = await placeOrder(page, remark);
        const row = await findInHistory(page, order.requestId);
        const badge = row.locator("td.outcome .outcome-badge");
        const text = (await badge.textContent()).replace(/\uFE0E/g, "");
        assert.equal(text, `${icon} ${word}`);
        // The first thing in the row, and the totals show the same badge.
        assert.equal(await row.locator("td").first().evaluate((td) => td.classList.contains("outcome")), true);
        const look = await badge.evaluate((b) => ({ color: getComputedStyle(b).color, ground: getComputedStyle(b).backgroundColor,
          cls: b.className }));
        const inTotals = await page.locator("#totals .outcome-badge", { hasText: word }).first()
          .evaluate((b) => ({ color: getComputedStyle(b).color, ground: getComputedStyle(b).backgroundColor, cls: b.className }));
        assert.deepEqual(inTotals, look, word);
        looks.push(look);
      }
      assert.equal(new Set(looks.map((l) => l.ground)).size, 3, JSON.stringify(looks));
      assert.equal(new Set(looks.map((l) => l.color)).size, 3, JSON.stringify(looks));
      await context.close();
    });

  test("the duplicate warning names every row of the request id, the earliest success first, over a red button",
    { skip: demoSkip }, async () => {
      const { context, page } = await open("/transferAccountOrder");
      const first = await placeOrder(page, "demo");
      assert.equal(first.verdict.kind, "ok", first.verdict.text);
      const refill = async () => {
        for (const [name, value] of Object.entries({ ...demo, amount: "1.00", currency: "CNY", remark: "demo" })) {
          await page.fill(`#${name}`, value);
        }
        await page.fill("#requestId", first.requestId);
      };
      // Sent again: the gateway's duplicate check answers with an anomaly, a newer row.
      await refill();
      await page.click("#op button[type=submit]");
      await page.waitForSelector("#confirm-repeat:not([hidden])");
      await page.click("#confirm-send");
      await page.click("#confirm-send");
      await verdictOf(page);
      const rows = await (await page.request.get(base + "/history/api/operations?kind=order&request=" +
        encodeURIComponent(first.requestId))).json();
      assert.deepEqual(rows.rows.map((r) => r.outcome), ["anomaly", "success"]);
      const [newer, older] = rows.rows.map((r) => r.id);
      await refill();
      await page.click("#op button[type=submit]");
      await page.waitForSelector("#confirm-repeat:not([hidden])");
      const warning = await page.textContent("#confirm-repeat");
      const at = (id) => warning.indexOf(`#${id} `);
      assert.ok(at(older) >= 0 && at(newer) > at(older), warning);
      assert.ok(warning.includes(`#${older} `) && /success/.test(warning.slice(at(older), at(newer))), warning);
      const send = page.locator("#confirm-send");
      const red = await send.evaluate((b) => getComputedStyle(b).backgroundColor);
      await send.click();
      assert.match(await send.textContent(), /Send again anyway/);
      const again = await send.evaluate((b) => getComputedStyle(b).backgroundColor);
      for (const c of [red, again]) assert.match(c, /^rgb\((2[0-9][0-9]|1[5-9][0-9]), [0-9]{1,2}, [0-9]{1,2}\)/, "red: " + c);
      await page.click("#confirm-cancel");
      await context.close();
    });

  test("the day's totals say how many amounts they could not add", { skip: demoSkip }, async () => {
    const { context, page } = await open("/history");
    // A plain POST, not the page: its amount is no decimal the totals can add.
    const res = await page.request.post(base + "/transferAccountOrder", {
      headers: { Origin: base },
      form: { ...demo, requestId: "NOTSUMMED" + Date.now(), amount: "abc", currency: "CNY", remark: "demo",
        notifyUrl: "", deputeMark: "" },
    });
    assert.equal(res.status(), 200, await res.text());
    await page.goto(base + "/history");
    await page.waitForFunction(() => /not added/.test(document.getElementById("totals").textContent));
    assert.match(await page.textContent("#totals"), /\d+ 笔金额无法相加 \d+ not added/);
    assert.match(await page.textContent("#totals-note"), /^有 \d+ 笔订单的金额不是数字.*counted, not added\.$/);
    await context.close();
  });

  test("sending a request id the journal holds asks twice", { skip: demoSkip }, async () => {
    const { context, page } = await open("/transferAccountOrder");
    // After an answer the page moves on to a new request id; the first one is typed back in.
    const first = await placeOrder(page, "demo:fail");
    await page.fill("#requestId", first.requestId);
    await page.click("#op button[type=submit]");
    await page.waitForSelector("#confirm-repeat:not([hidden])");
    assert.ok((await page.textContent("#confirm-repeat")).includes(first.requestId) ||
      (await page.textContent("#confirm-repeat")).includes("already in the journal"));
    const before = postsTo(page, "/transferAccountOrder").length;
    await page.click("#confirm-send");
    assert.equal(await page.isVisible("#confirm"), true, "the first Send only asks again");
    assert.equal(postsTo(page, "/transferAccountOrder").length, before);
    await page.click("#confirm-cancel");
    await context.close();
  });

  test("the CSV export opens as UTF-8 with a byte-order mark and holds the filtered rows", { skip: demoSkip }, async () => {
    const { context, page } = await open("/transferAccountOrder");
    const order = await placeOrder(page, "demo", "2.00");
    await findInHistory(page, order.requestId);
    const href = await page.getAttribute("#export", "href");
    assert.ok(href.includes("request=" + encodeURIComponent(order.requestId)), href);
    const res = await page.request.get(base + href);
    assert.equal(res.status(), 200);
    assert.match(res.headers()["content-type"], /^text\/csv; charset=utf-8/);
    const bytes = await res.body();
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const lines = bytes.subarray(3).toString("utf8").split("\r\n").filter(Boolean);
    assert.match(lines[0], /^编号 id,时间 time \(UTC([+-]\d+(:\d\d)?)?\),台席 desk,类型 kind,结果 outcome,详情 detail,/,
      lines[0]);
    assert.equal(lines.length, 2, lines.join("\n"));
    assert.ok(lines[1].includes(order.requestId) && lines[1].includes("2.00") && lines[1].includes("success"));
    await context.close();
  });

  test("an order names the console's desk in the list and the detail, and the desk filter finds it",
    { skip: demoSkip }, async () => {
      const { context, page } = await open("/transferAccountOrder");
      const state = await page.evaluate(async () => (await fetch("/status/state")).json());
      const desk = state.settings.desk;
      assert.ok(desk, "the console names its desk");
      const order = await placeOrder(page, "demo", "3.00");
      const row = await findInHistory(page, order.requestId);
      assert.equal(await row.locator("td.desk").textContent(), desk);
      await row.click();
      await page.waitForSelector("#detail:not([hidden])");
      const facts = await page.textContent("#detail-facts");
      assert.ok(facts.includes("台席 desk" + desk), facts);
      assert.ok(facts.includes("实例 instance" + state.journal.instance), facts);
      // Every desk the journal names is offered, this console's among them; the filter, with the
      // request id still set, keeps the order.
      const named = (await (await page.request.get(base + "/history/api/desks")).json()).desks;
      assert.ok(named.includes(desk), named.join(", "));
      await page.waitForFunction((all) => {
        const offered = new Set([...document.querySelectorAll("#f-desk-list option")].map((o) => o.value));
        return all.every((d) => offered.has(d));
      }, named);
      await page.fill("#f-desk", desk);
      await page.waitForFunction(() => document.getElementById("export").href.includes("desk="));
      await page.waitForFunction((id) => [...document.querySelectorAll("#rows tbody tr")].some((tr) =>
        tr.textContent.includes(id)), order.requestId);
      assert.ok((await page.getAttribute("#export", "href")).includes("desk=" + encodeURIComponent(desk)));
      // Another desk's name shows none of this console's rows.
      await page.fill("#f-request", "");
      await page.fill("#f-desk", "no such desk " + order.requestId);
      await page.waitForFunction(() => document.getElementById("count").textContent === "共 0 条 · 0 rows");
      assert.equal(await page.locator("#rows tbody tr").count(), 0);
      assert.equal(await page.getAttribute("#view-all", "aria-current"), null);
      assert.deepEqual(page.problems, []);
      await context.close();
    });

  test("rows of several desks each show theirs, a row without one a dash, and the filter asks for the desk typed",
    async () => {
      const rows = [
        { id: 9, started_at: "2027-01-02T06:00:00.000Z", kind: "order", merchant_id: "M1", request_id: "D-9",
          partner_id: "P1", amount: "1.00", currency: "CNY", outcome: "success", state: "answered", desk: "财务一号台" },
        { id: 8, started_at: "2027-01-02T05:00:00.000Z", kind: "order", merchant_id: "M1", request_id: "D-8",
          partner_id: "P1", amount: "2.00", currency: "CNY", outcome: "success", state: "answered", desk: null },
      ];
      const { context, page } = await open("/history");
      const asked = [];
      await context.route((url) => url.pathname.startsWith("/history/api/operations"), (r) => {
        const url = new URL(r.request().url());
        if (url.pathname === "/history/api/operations") {
          asked.push(url.searchParams.get("desk"));
          const desk = url.searchParams.get("desk");
          const shown = desk ? rows.filter((row) => row.desk === desk) : rows;
          return r.fulfill({ status: 200, contentType: "application/json; charset=utf-8",
            body: JSON.stringify({ rows: shown, next: null, total: shown.length }) });
        }
        const row = rows.find((x) => String(x.id) === url.pathname.split("/")[4]);
        return r.fulfill({ status: 200, contentType: "application/json; charset=utf-8",
          body: JSON.stringify({ ...row, instance: row.desk ? "0123456789abcdef" : null }) });
      });
      await page.reload();
      await page.waitForFunction(() => document.querySelectorAll("#rows tbody tr").length === 2);
      assert.deepEqual(await page.locator("#rows td.desk").allTextContents(), ["财务一号台", "—"]);
      await page.locator("#rows tbody tr", { hasText: "D-8" }).click();
      await page.waitForSelector("#detail:not([hidden])");
      assert.ok((await page.textContent("#detail-facts")).includes("台席 desk—"));
      assert.ok(!(await page.textContent("#detail-facts")).includes("实例 instance"));
      await page.locator("#rows tbody tr", { hasText: "D-9" }).click();
      await page.waitForFunction(() => document.getElementById("detail-facts").textContent.includes("0123456789abcdef"));
      // The desks of the rows shown are offered.
      assert.ok(await page.locator('#f-desk-list option[value="财务一号台"]').count() === 1);
      await page.fill("#f-desk", "财务一号台");
      await page.waitForFunction(() => document.querySelectorAll("#rows tbody tr").length === 1);
      assert.equal(asked.at(-1), "财务一号台");
      assert.deepEqual(await page.locator("#rows td.desk").allTextContents(), ["财务一号台"]);
      await screenshot(page, "history-desks");
      await context.close();
    });

  test("the status page names the console's desk and this start's instance", async () => {
    const { context, page } = await open("/status");
    const state = await page.evaluate(async () => (await fetch("/status/state")).json());
    await page.waitForFunction(() => document.getElementById("settings").textContent.includes("desk"));
    const settings = await page.textContent("#settings");
    assert.ok(state.settings.desk && settings.includes(state.settings.desk), settings);
    assert.match(state.journal.instance, /^[0-9a-f]{16}$/);
    assert.ok(settings.includes(state.journal.instance), settings);
    await context.close();
  });
});

// A time as every page shows it: local, with its zone.
const SHOWN_TIME = /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC([+-]\d{1,2}(:\d\d)?)?/;

describe("times and the history's layout", () => {
  test("a UTC time is shown in the browser's zone, named, in every kind of zone", async () => {
    const cases = [
      ["Asia/Shanghai", "2027-01-02 20:41:05 UTC+8", "2027-01-02"],
      ["Asia/Kolkata", "2027-01-02 18:11:05 UTC+5:30", "2027-01-02"],
      ["America/Sao_Paulo", "2027-01-02 09:41:05 UTC-3", "2027-01-02"],
      ["UTC", "2027-01-02 12:41:05 UTC", "2027-01-02"],
      ["Pacific/Kiritimati", "2027-01-03 02:41:05 UTC+14", "2027-01-03"],
    ];
    for (const [timezoneId, time, day] of cases) {
      const context = await browser.newContext({ timezoneId });
      const page = await context.newPage();
      await page.goto(base + "/");
      const shown = await page.evaluate(async () => {
        const m = await import("/js/local-time.js");
        return { time: m.localTime("2027-01-02T12:41:05.097Z"), day: m.localDay("2027-01-02T12:41:05.097Z"),
          bad: [m.localTime(""), m.localTime(null), m.localTime("not a time"), m.localDay("")] };
      });
      assert.deepEqual(shown, { time, day, bad: ["", "", "not a time", ""] }, timezoneId);
      await context.close();
    }
  });

  // The text a page shows, without the copyable records (the bytes as sent and received).
  async function shownText(page) {
    return page.evaluate(() => {
      const raw = document.getElementById("detail-texts");
      if (raw) raw.hidden = true;
      const text = document.body.innerText;
      if (raw) raw.hidden = false;
      return text;
    });
  }
  function assertOneTimeFormat(text, where) {
    assert.doesNotMatch(text, /\d{4}-\d\d-\d\dT\d\d:\d\d/, `${where}: an ISO time is shown`);
    assert.doesNotMatch(text, /\d{4}\/\d{1,2}\/\d{1,2}/, `${where}: a slashed date is shown`);
    // Every clock shown is part of a whole time with its zone.
    const clocks = text.match(/(?<![\d.:])\d{1,2}:\d\d:\d\d(?![\d:])/g) || [];
    const whole = text.match(new RegExp(SHOWN_TIME.source, "g")) || [];
    assert.ok(clocks.length > 0, `${where}: no time shown at all`);
    assert.equal(whole.length, clocks.length, `${where}: ${clocks.join(", ")} shown, of them whole: ${whole.join(", ")}`);
  }

  test("the history, its detail and the status page show every time one way", { skip: demoSkip }, async () => {
    const { context, page } = await open("/transferAccountOrder");
    const order = await placeOrder(page, "demo:lost");
    await page.click("#verdict a.journal-link");
    await page.waitForSelector("#detail:not([hidden])");
    await page.waitForSelector("#rows tbody tr");
    assert.match(await page.textContent("#detail-facts"), /开始 started\s*\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\+8/);
    assertOneTimeFormat(await shownText(page), "history");
    await page.click("#queryNow");
    await page.waitForFunction(() => document.getElementById("detail-reason").textContent.includes("settled by query"));
    assert.match(await page.textContent("#detail-reason"), new RegExp("settled by query #\\d+ at " + SHOWN_TIME.source));
    assertOneTimeFormat(await shownText(page), "settled detail");
    await page.goto(base + "/status");
    await page.waitForFunction(() => /\d/.test(document.getElementById("check-time").textContent));
    assert.match(await page.textContent("#check-time"), new RegExp("^" + SHOWN_TIME.source + "$"));
    assertOneTimeFormat(await shownText(page), "status");
    assert.ok(order.requestId);
    await context.close();
  });

  test("filters apply as they change, and the day is typed and shown as yyyy-mm-dd", { skip: demoSkip }, async () => {
    const { context, page } = await open("/transferAccountOrder");
    const order = await placeOrder(page, "demo");
    await page.goto(base + "/history");
    assert.equal(await page.locator("#filters button[type=submit]").count(), 0, "no Filter button");
    const day = page.locator("#f-day");
    assert.notEqual(await day.getAttribute("type"), "date", "no locale date picker");
    assert.equal(await day.getAttribute("placeholder"), "yyyy-mm-dd");
    await page.fill("#f-request", order.requestId);
    await page.waitForFunction(() => document.getElementById("count").textContent.startsWith("共 1 条"));
    const today = (await page.textContent("#totals-day")).trim();
    assert.match(today, /^\d{4}-\d\d-\d\d$/);
    await day.fill(today);
    assert.equal(await day.inputValue(), today);
    await page.waitForFunction((d) => document.getElementById("export").href.includes("day=" + d), today);
    assert.equal(await page.textContent("#count"), "共 1 条 · 1 rows");
    // A day written another way is refused on the page, not sent.
    const asked = page.requestsTo.length;
    await day.fill("01/02/2027");
    await page.waitForSelector("#f-day-error:not([hidden])");
    assert.match(await page.textContent("#f-day-error"), /yyyy-mm-dd/);
    assert.equal(page.requestsTo.slice(asked).filter((r) => r.url().includes("01%2F02")).length, 0);
    await day.fill("");
    await page.selectOption("#f-kind", "voucher");
    await page.waitForFunction(() => document.getElementById("count").textContent.startsWith("共 0 条"));
    await context.close();
  });

  test("on a desk the list uses the width and the detail opens beside it, with a copy button for every id",
    { skip: demoSkip }, async () => {
      const { context, page } = await open("/transferAccountOrder", { viewport: { width: 1366, height: 850 } });
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
      const order = await placeOrder(page, "demo");
      await page.goto(base + "/history");
      const row = page.locator("#rows tbody tr", { hasText: order.requestId });
      await row.waitFor();
      const table = await page.locator("#rows").boundingBox();
      assert.ok(table.width >= 1200, `the table is ${table.width}px wide`);
      const lines = await row.locator("td.ids").evaluate((td) => {
        const lh = parseFloat(getComputedStyle(td.querySelector(".id-main")).lineHeight);
        return [...td.children].map((s) => Math.round(s.getBoundingClientRect().height / lh));
      });
      assert.deepEqual(lines, [1, 1], "each id line on one line");
      await row.click();
      await page.waitForSelector("#detail:not([hidden])");
      const list = await page.locator(".history-list").boundingBox();
      const panel = await page.locator("#detail").boundingBox();
      assert.ok(panel.x >= list.x + list.width - 1, `the detail stands beside the list: ${JSON.stringify({ list, panel })}`);
      assert.ok(panel.y < 850, "in view");
      const ids = await page.locator("#detail-facts dd:has(.copy-id)").count();
      assert.equal(ids, 5, "merchant, request, partner, receiver and order ids");
      await page.locator("#detail-facts div", { hasText: "请求流水号 requestId" }).locator(".copy-id").click();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), order.requestId);
      assert.ok(page.url().includes("row="), "the open row is in the address");
      await page.click("#detail-close");
      assert.equal(await page.isVisible("#detail"), false);
      assert.ok(!page.url().includes("row="));
      assert.ok((await page.locator("#rows").boundingBox()).width >= 1200, "the list has the width back");
      await screenshot(page, "desk-history");
      await context.close();
    });

  test("on a phone each row is a card with its outcome first, amount and ids in view; the detail opens below",
    { skip: demoSkip }, async () => {
      const { context, page } = await open("/transferAccountOrder", PHONE);
      const order = await placeOrder(page, "demo:fail", "12345678.90");
      await page.goto(base + "/history");
      const row = page.locator("#rows tbody tr", { hasText: order.requestId });
      await row.waitFor();
      await row.scrollIntoViewIfNeeded();
      const view = page.viewportSize();
      const inView = async (locator, what) => {
        const box = await locator.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= view.width && box.y >= 0 && box.y + box.height <= view.height,
          `${what} is in view: ${JSON.stringify(box)}`);
        return box;
      };
      const outcome = await inView(row.locator(".outcome-badge"), "the outcome");
      const amount = await inView(row.locator("td.amount"), "the amount");
      const ids = await inView(row.locator("td.ids"), "the ids");
      assert.ok(outcome.y <= amount.y + 1 && outcome.y < ids.y, "the outcome comes first");
      assert.match(await row.locator("td.amount").textContent(), /12345678\.90 CNY/);
      assert.match(await row.locator(".outcome-badge").textContent(), /失败 failed/);
      const scroll = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      assert.ok(scroll[0] <= scroll[1], `no sideways scroll: ${scroll}`);
      await screenshot(page, "phone-history-cards");
      await row.click();
      await page.waitForSelector("#detail:not([hidden])");
      const list = await page.locator(".history-list").boundingBox();
      const panel = await page.locator("#detail").boundingBox();
      assert.ok(panel.y >= list.y + list.height - 1, "the detail stands below the list");
      assert.ok(panel.x >= 0 && panel.x + panel.width <= view.width);
      await context.close();
    });

  test("a placed order's detail asks for its voucher with its ids filled in, and the voucher's time is written out",
    { skip: demoSkip }, async () => {
      const { context, page } = await open("/transferAccountOrder");
      const order = await placeOrder(page, "demo");
      const orderId = JSON.parse(order.answer).orderId;
      await page.goto(base + "/history");
      await page.locator("#rows tbody tr", { hasText: order.requestId }).click();
      await page.waitForSelector("#voucher:not([hidden])");
      await page.click("#voucher");
      await page.waitForURL(/\/generateTransferVoucher\?/);
      for (const [id, value] of [["#merchantId", demo.merchantId], ["#requestId", order.requestId],
        ["#partnerId", demo.partnerId], ["#orderId", orderId]]) assert.equal(await page.inputValue(id), value, id);
      await page.click("#op button[type=submit]");
      assert.equal((await verdictOf(page)).kind, "ok");
      const raw = /createTime: (\d{14})/.exec(await page.textContent("#voucherText"))[1];
      const written = `${raw.slice(0, 4)}-${raw.slice(4, 6)}-${raw.slice(6, 8)} ${raw.slice(8, 10)}:${raw.slice(10, 12)}:${raw.slice(12)}`;
      await page.waitForSelector("#afterNote:not([hidden])");
      assert.ok((await page.textContent("#afterNote")).includes(`createTime ${raw} = ${written}`));
      await context.close();
    });
});

describe("sending an order safely", () => {
  const ok = '订单状态成功\n{"merchantId":"M1","requestId":"R1","status":"SUCCESS","orderId":"GW-9","hmac":"h"}';
  const freshOrder = async (page) => {
    await fillForm(page, "/transferAccountOrder", { ...GOOD, requestId: String(Date.now()) + String(Math.random()).slice(2, 8) });
  };
  // The history's answer about a request id, played by the test.
  async function historyAnswers(context, status, body) {
    await context.route((url) => url.pathname === "/history/api/operations", (r) =>
      r.fulfill({ status, contentType: "application/json; charset=utf-8", body }));
  }
  async function withoutDialogs(context, confirmations) {
    await context.addInitScript((answers) => {
      delete HTMLDialogElement.prototype.showModal;
      window.__alerts = [];
      window.confirm = () => answers.shift() ?? false;
      window.alert = (text) => window.__alerts.push(text);
    }, confirmations);
  }

  test("two submits before the confirmation is answered send the order once", async () => {
    const { context, page } = await open("/transferAccountOrder");
    await historyAnswers(context, 200, '{"rows":[],"next":null,"total":0}');
    await answerWith(context, "/transferAccountOrder", ok);
    await freshOrder(page);
    await page.evaluate(() => {
      const form = document.getElementById("op");
      form.requestSubmit();
      form.requestSubmit();
    });
    await page.waitForSelector("#confirm-send:enabled");
    await page.click("#confirm-send");
    assert.equal((await verdictOf(page)).kind, "ok");
    await page.waitForTimeout(300);
    assert.equal(postsTo(page, "/transferAccountOrder").length, 1);
    await context.close();
  });

  test("without <dialog>, a double-click on Submit and OK twice send the order once", async () => {
    const { context, page } = await open("/transferAccountOrder");
    await withoutDialogs(context, [true, true, true, true]);
    await page.reload();
    await historyAnswers(context, 200, '{"rows":[],"next":null,"total":0}');
    await answerWith(context, "/transferAccountOrder", ok);
    await freshOrder(page);
    await page.dblclick("#op button[type=submit]");
    assert.equal((await verdictOf(page)).kind, "ok");
    await page.waitForTimeout(300);
    assert.equal(postsTo(page, "/transferAccountOrder").length, 1);
    await context.close();
  });

  test("a journal that cannot be read is said so, and Send is not offered", async () => {
    for (const dialogs of [true, false]) {
      const { context, page } = await open("/transferAccountOrder");
      if (!dialogs) {
        await withoutDialogs(context, [true, true]);
        await page.reload();
      }
      await historyAnswers(context, 500, '{"error":"the journal could not be read: disk I/O error"}');
      await answerWith(context, "/transferAccountOrder", ok);
      await freshOrder(page);
      await page.click("#op button[type=submit]");
      if (dialogs) {
        await page.waitForSelector("#confirm-repeat:not([hidden])");
        assert.ok((await page.textContent("#confirm-repeat")).includes("The journal cannot be read"));
        assert.equal(await page.isVisible("#confirm-send"), false, "no Send to press");
        await page.click("#confirm-cancel");
      } else {
        await page.waitForFunction(() => window.__alerts.length > 0);
        assert.ok((await page.evaluate(() => window.__alerts[0])).includes("The journal cannot be read"));
      }
      await page.waitForTimeout(300);
      assert.equal(postsTo(page, "/transferAccountOrder").length, 0, `with dialogs: ${dialogs}`);
      assert.equal(await page.isEnabled("#op button[type=submit]"), true, "ready once the journal reads again");
      await context.close();
    }
  });

  test("the last verdict is gone the moment the next order is confirmed", async () => {
    const { context, page } = await open("/transferAccountOrder");
    await historyAnswers(context, 200, '{"rows":[],"next":null,"total":0}');
    const undo = await answerWith(context, "/transferAccountOrder", ok);
    await freshOrder(page);
    await page.click("#op button[type=submit]");
    await page.click("#confirm-send");
    assert.equal((await verdictOf(page)).kind, "ok");
    await undo();
    let release;
    const held = new Promise((r) => { release = r; });
    await context.route((url) => url.pathname === "/transferAccountOrder", async (r) => {
      if (r.request().method() !== "POST") return r.fallback();
      await held;
      await r.fulfill({ status: 200, contentType: "text/plain; charset=utf-8", body: "错误信息\n" });
    });
    await freshOrder(page);
    await page.click("#op button[type=submit]");
    await page.click("#confirm-send");
    const line = await page.locator("#verdict").getAttribute("class");
    assert.ok(!line.includes("ok"), line);
    assert.ok(!(await page.textContent("#verdict")).includes("订单状态成功"));
    assert.equal(await page.isVisible("#result"), false, "the last answer is out of sight");
    release();
    assert.equal((await verdictOf(page)).kind, "error");
    await context.close();
  });

  test("an abandoned operation names its row and reads as unknown: query it", async () => {
    const { context, page } = await open("/transferAccountOrder");
    await historyAnswers(context, 200, '{"rows":[],"next":null,"total":0}');
    await answerWith(context, "/transferAccountOrder", "500 Internal Server Error\n", 500,
      { "X-Journal-Row": "7", "X-Journal-Reason": "abandoned" });
    await freshOrder(page);
    await page.click("#op button[type=submit]");
    await page.click("#confirm-send");
    const verdict = await verdictOf(page);
    assert.equal(verdict.kind, "unknown", verdict.text);
    assert.ok(verdict.text.includes("query it") && verdict.text.includes("结果未知"), verdict.text);
    assert.equal(await page.getAttribute("#verdict a.journal-link", "href"), "/history?row=7");
    await context.close();
  });

  test("bidirectional and format characters from elsewhere show as escapes, in the history and in answers", async () => {
    const row = {
      id: 3, started_at: "2027-01-02T06:00:00.000Z", kind: "order", merchant_id: "M1", request_id: "R\u200b1",
      partner_id: "P1", amount: "\u202E00.0001", currency: "YNC", outcome: "unknown", state: "unknown",
      reason: "transport lost", gateway_order_id: "G\u2066X\u2069",
    };
    const { context, page } = await open("/history");
    await context.route((url) => url.pathname.startsWith("/history/api/operations"), (r) =>
      r.fulfill({ status: 200, contentType: "application/json; charset=utf-8",
        body: new URL(r.request().url()).pathname.endsWith("/3") ? JSON.stringify({ ...row, sign_string: "a\u061Cb#" })
          : JSON.stringify({ rows: [row], next: null, total: 1 }) }));
    await page.reload();
    await page.waitForSelector("#rows tbody tr");
    const cells = await page.locator("#rows tbody tr").first().innerText();
    assert.ok(cells.includes("\\u202e00.0001 YNC"), cells);
    assert.ok(!cells.includes("\u202E"), "no override left in the page");
    assert.ok(cells.includes("R\\u200b1") && cells.includes("G\\u2066X\\u2069"), cells);
    await page.locator("#rows tbody tr").first().click();
    await page.waitForSelector("#detail:not([hidden])");
    const detail = await page.innerText("#detail");
    assert.ok(detail.includes("\\u202e00.0001 YNC") && detail.includes("a\\u061cb#"), detail);
    await screenshot(page, "history-bidi");

    await page.goto(base + "/transferAccountQuery");
    await answerWith(context, "/transferAccountQuery",
      '订单状态成功\n{"merchantId":"M1","requestId":"R1","amount":"\u202E00.0001","currency":"YNC","status":"SUCCESS","hmac":"h"}');
    await fillForm(page, "/transferAccountQuery");
    await page.click("#op button[type=submit]");
    await verdictOf(page);
    assert.ok((await page.innerText("#summary")).includes("\\u202e00.0001 YNC"));
    assert.ok((await page.innerText("#answer")).includes('"amount": "\\u202e00.0001"'));
    await context.close();
  });
});

describe("the order page's confirmation, checks and outcome", () => {
  const route = "/transferAccountOrder";
  const fresh = () => String(Date.now()) + String(Math.random()).slice(2, 8);
  const json = (body) => ({ status: 200, contentType: "application/json; charset=utf-8", body: JSON.stringify(body) });
  // The journal's rows under a request id, and each row by its id, played by the test.
  async function journalHolds(context, rows, byId = {}) {
    await context.route((url) => url.pathname.startsWith("/history/api/operations"), (r) => {
      const { pathname } = new URL(r.request().url());
      if (pathname === "/history/api/operations") return r.fulfill(json({ rows, next: null, total: rows.length }));
      const id = pathname.split("/")[4];
      return byId[id] && r.request().method() === "GET" ? r.fulfill(json(byId[id])) : r.fallback();
    });
  }
  const openDialog = async (page) => {
    await page.click("#op button[type=submit]");
    await page.waitForSelector("#confirm[open]");
  };

  test("the dialog names the merchant and partner and shows the amount grouped, with its capital numerals", async () => {
    const { context, page } = await open(route);
    await journalHolds(context, []);
    const cases = [
      ["1,000,000,000", "1,000,000,000.00", "壹拾亿元整"],
      ["9999999999999.99", "9,999,999,999,999.99", "玖万玖仟玖佰玖拾玖亿玖仟玖佰玖拾玖万玖仟玖佰玖拾玖元玖角玖分"],
      ["1004.05", "1,004.05", "壹仟零肆元零伍分"],
    ];
    for (const [typed, shown, words] of cases) {
      await fillForm(page, route, { ...GOOD, requestId: fresh(), amount: typed });
      await openDialog(page);
      assert.equal(await page.textContent("#confirm-merchant"), GOOD.merchantId);
      assert.equal(await page.textContent("#confirm-partner"), GOOD.partnerId);
      assert.equal(await page.textContent("#confirm-amount"), shown, typed);
      assert.equal(await page.textContent("#confirm-words"), words, typed);
      await page.click("#confirm-cancel");
      await page.waitForFunction(() => !document.getElementById("confirm").open);
    }
    await context.close();
  });

  test("capital numerals cover every amount the form accepts, to 13 whole digits", async () => {
    const { context, page } = await open(route);
    const cases = [
      ["9999999999999.99", "玖万玖仟玖佰玖拾玖亿玖仟玖佰玖拾玖万玖仟玖佰玖拾玖元玖角玖分"],
      ["1000000000000.00", "壹万亿元整"],
      ["1000000000001.00", "壹万亿零壹元整"],
      ["1000100000000.00", "壹万零壹亿元整"],
      ["1010101010101.01", "壹万零壹佰零壹亿零壹佰零壹万零壹佰零壹元零壹分"],
      ["100000001.00", "壹亿零壹元整"],
      ["1000000000.00", "壹拾亿元整"],
      ["110.00", "壹佰壹拾元整"],
      ["10000000000000.00", ""], // 14 whole digits: more than the form takes
    ];
    const got = await page.evaluate(async (amounts) => {
      const { amountInWords } = await import("/js/amount.js");
      return amounts.map(amountInWords);
    }, cases.map(([a]) => a));
    assert.deepEqual(got, cases.map(([, w]) => w));
    await context.close();
  });

  test("an amount above the console's threshold is typed again before Send is offered", async () => {
    const { context, page } = await open(route);
    const state = await (await page.request.get(base + "/status/state")).json();
    assert.equal(state.settings.large_amount, "100000.00", "the console's default");
    await journalHolds(context, []);
    await answerWith(context, route, '订单状态成功\n{"status":"SUCCESS","hmac":"h"}');
    const cases = [
      ["100000.00", false],
      ["100000.01", true],
      ["1,000,000", true],
    ];
    for (const [amount, asked] of cases) {
      await fillForm(page, route, { ...GOOD, requestId: fresh(), amount });
      await openDialog(page);
      await page.waitForFunction(() => document.getElementById("confirm-send").disabled === false ||
        !document.getElementById("confirm-retype").hidden);
      assert.equal(await page.isVisible("#confirm-retype"), asked, amount);
      if (asked) {
        assert.equal(await page.isDisabled("#confirm-send"), true, `${amount}: Send waits for the amount again`);
        await page.fill("#confirm-retype-amount", "100000.02");
        assert.equal(await page.isDisabled("#confirm-send"), true, `${amount}: a different amount is no match`);
        await page.fill("#confirm-retype-amount", amount);
        await page.waitForFunction(() => !document.getElementById("confirm-send").disabled);
      }
      await page.click("#confirm-cancel");
      await page.waitForFunction(() => !document.getElementById("confirm").open);
    }
    // Typed again in another writing of the same amount, it goes.
    await fillForm(page, route, { ...GOOD, requestId: fresh(), amount: "1000000.00" });
    await openDialog(page);
    await page.fill("#confirm-retype-amount", "1,000,000");
    await expectNewVerdict(page);
    await page.click("#confirm-send");
    await verdictOf(page);
    const sent = postsTo(page, route);
    assert.equal(sent.length, 1);
    assert.equal(new URLSearchParams(sent[0].postData()).get("amount"), "1000000.00");
    await context.close();
  });

  test("the threshold is the console's setting", async () => {
    const { context, page } = await open(route);
    await context.route((url) => url.pathname === "/status/state", async (r) => {
      const state = await (await r.fetch()).json();
      state.settings.large_amount = "50.00";
      await r.fulfill(json(state));
    });
    await journalHolds(context, []);
    await page.reload();
    await fillForm(page, route, { ...GOOD, requestId: fresh(), amount: "50.01" });
    await openDialog(page);
    await page.waitForSelector("#confirm-retype:not([hidden])");
    assert.equal(await page.isDisabled("#confirm-send"), true);
    await context.close();
  });

  test("a remark longer than 200 characters is refused with its count, by the page and the console alike", async () => {
    const { context, page } = await open(route);
    await fillForm(page, route, { ...GOOD, requestId: fresh() });
    const long = "备".repeat(10000);
    await page.fill("#remark", long);
    assert.equal((await page.inputValue("#remark")).length, 10000, "nothing is cut without a word");
    assert.equal(await page.textContent("#remark-count"), "10000 / 200");
    await page.click("#op button[type=submit]");
    await page.waitForSelector("#remark-error:not([hidden])");
    const said = await page.textContent("#remark-error");
    assert.equal(said, "备注太长：10000 / 200 个字符 · the remark is too long: 10000 / 200 characters");
    assert.equal(await page.locator("#confirm").evaluate((d) => d.open), false, "no dialog for a remark too long");
    // A plain POST of the same form: the console refuses it in the same words, before anything is signed.
    const res = await page.request.post(base + route, {
      headers: { Origin: base }, form: { ...GOOD, requestId: fresh(), remark: long },
    });
    assert.equal(res.status(), 400);
    assert.ok((await res.text()).includes(said));
    // 200 characters fit.
    await page.fill("#remark", "备".repeat(200));
    assert.equal(await page.textContent("#remark-count"), "200 / 200");
    await journalHolds(context, []);
    await openDialog(page);
    await page.click("#confirm-cancel");
    assert.equal(postsTo(page, route).length, 0);
    await context.close();
  });

  test("1,000.00 and its full-width writing are read as 1000.00, before the check", async () => {
    const { context, page } = await open(route);
    await journalHolds(context, []);
    await answerWith(context, route, '订单状态成功\n{"status":"SUCCESS","hmac":"h"}');
    for (const typed of ["1,000.00", "１，０００"]) {
      await fillForm(page, route, { ...GOOD, requestId: fresh() });
      await page.fill("#amount", typed);
      await page.press("#amount", "Enter"); // submitted straight from the field, with no change event first
      await page.waitForSelector("#confirm[open]");
      assert.equal(await page.textContent("#confirm-amount"), "1,000.00", typed);
      await expectNewVerdict(page);
      await page.click("#confirm-send");
      await verdictOf(page);
      const sent = postsTo(page, route).at(-1);
      assert.equal(new URLSearchParams(sent.postData()).get("amount"), "1000.00", typed);
    }
    for (const refused of ["1,00.00", "1000,000"]) {
      await fillForm(page, route, { ...GOOD, requestId: fresh(), amount: refused });
      await page.click("#op button[type=submit]");
      await page.waitForSelector("#amount-error:not([hidden])");
      assert.equal(await page.locator("#confirm").evaluate((d) => d.open), false, refused);
    }
    await context.close();
  });

  test("the duplicate warning puts the earliest verified success first, each row with its local time and zone",
    async () => {
      const { context, page } = await open(route);
      const at = (iso) => ({ started_at: iso });
      await journalHolds(context, [
        { id: 9, outcome: "anomaly", verified: 1, ...at("2027-01-02T12:40:00.000Z") },
        { id: 7, outcome: "success", verified: 0, settled_by: 8, ...at("2027-01-02T12:30:00.000Z") },
        { id: 5, outcome: "success", verified: 1, ...at("2027-01-02T12:20:00.000Z") },
        // An answer that claimed success without verifying is no success.
        { id: 3, outcome: "success", verified: 0, ...at("2027-01-02T12:10:00.000Z") },
      ]);
      await fillForm(page, route, { ...GOOD, requestId: fresh() });
      await openDialog(page);
      await page.waitForSelector("#confirm-repeat:not([hidden])");
      const warning = await page.textContent("#confirm-repeat");
      const zh = warning.slice(0, warning.indexOf("This requestId"));
      const order = [...zh.matchAll(/#(\d+) /g)].map((m) => Number(m[1]));
      assert.deepEqual(order, [5, 7, 3, 9], warning);
      assert.ok(zh.includes("#5 2027-01-02 20:20:00 UTC+8 ✔\uFE0E 成功 success"), warning);
      assert.ok(warning.slice(zh.length).includes("#9 2027-01-02 20:40:00 UTC+8 ✖\uFE0E 失败 failed"), warning);
      assert.ok(!/T\d\d:\d\d:\d\d/.test(warning), "no ISO times");
      const send = page.locator("#confirm-send");
      assert.match(await send.textContent(), /再次发送.*Send again/);
      assert.match(await send.evaluate((b) => getComputedStyle(b).backgroundColor), /^rgb\(2[0-9][0-9], [0-9]{1,2}, [0-9]{1,2}\)/);
      await page.click("#confirm-cancel");
      await context.close();
    });

  test("an unknown outcome offers query-it-now; a verified no-such-order offers the same order again with the same request id",
    async () => {
      const { context, page } = await open(route);
      const requestId = fresh();
      let settled = false;
      let posts = 0;
      const order = { id: 41, kind: "order", state: "unknown", outcome: "unknown", request_id: requestId, started_at: "2027-01-02T12:00:00.000Z" };
      await context.route((url) => url.pathname.startsWith("/history/api/operations"), (r) => {
        const { pathname } = new URL(r.request().url());
        const now = settled ? { ...order, outcome: "not placed", settled_by: 42, settled_at: "2027-01-02T12:05:00.000Z" } : order;
        if (pathname === "/history/api/operations") {
          const rows = posts ? [now] : [];
          return r.fulfill(json({ rows, next: null, total: rows.length }));
        }
        if (pathname === "/history/api/operations/41/query") {
          settled = true;
          return r.fulfill({ status: 200, contentType: "text/plain; charset=utf-8",
            headers: { "X-Journal-Row": "42", "X-Journal-Reason": "verified" },
            body: '订单状态异常\n{"requestId":"' + requestId + '","status":"FAIL","code":"ORDER_NOT_FOUND","errorMsg":"no such order","hmac":"h"}' });
        }
        if (pathname === "/history/api/operations/41") return r.fulfill(json(now));
        return r.fallback();
      });
      // The first send: the request left, no answer came back.
      await context.route((url) => url.pathname === route, (r) => {
        if (r.request().method() !== "POST") return r.fallback();
        posts++;
        return r.fulfill({ status: 200, contentType: "text/plain; charset=utf-8", body: "错误信息\n",
          headers: posts === 1 ? { "X-Journal-Row": "41", "X-Journal-Reason": "transport lost" } : {} });
      });
      await fillForm(page, route, { ...GOOD, requestId });
      await openDialog(page);
      await page.click("#confirm-send");
      const lost = await verdictOf(page);
      assert.equal(lost.kind, "unknown", lost.text);
      await page.waitForSelector("#queryNow:not([hidden])");
      assert.equal(await page.isVisible("#resendSame"), false, "nothing is offered to send before the query");
      assert.ok((await page.innerText("#sentSummary")).includes(requestId));
      await expectNewVerdict(page);
      await page.click("#queryNow");
      // The query's own answer shows first; then the order's settled outcome replaces it.
      await page.waitForFunction(() => /not placed \(settled by query/.test(document.getElementById("verdict").textContent));
      assert.match(await page.textContent("#verdict"), /未下单.*query #42/);
      assert.equal(await page.getAttribute("#verdict", "data-outcome"), "not placed");
      await page.waitForSelector("#resendSame:not([hidden])");
      assert.equal(await page.isVisible("#queryNow"), false);

      await page.fill("#requestId", "typed-over"); // the offer sends the order as it went, whatever the form holds now
      await page.fill("#amount", "9.99");
      await page.click("#resendSame");
      await page.waitForSelector("#confirm-repeat:not([hidden])");
      assert.equal(await page.textContent("#confirm-request"), requestId);
      assert.match(await page.textContent("#confirm-repeat"), /#41 .*未下单 not placed.*none of it was placed/);
      await page.click("#confirm-send");
      await page.click("#confirm-send");
      await page.waitForFunction(() => !document.getElementById("confirm").open);
      await page.waitForFunction(() => document.getElementById("verdict").className.includes("error"));
      const sent = postsTo(page, route);
      assert.equal(sent.length, 2);
      const again = new URLSearchParams(sent[1].postData());
      assert.equal(again.get("requestId"), requestId, "the same request id, never a new one");
      assert.equal(again.get("amount"), GOOD.amount);
      assert.equal(new URLSearchParams(sent[0].postData()).get("requestId"), requestId);
      await context.close();
    });

  test('"demo:500" shows HTTP 500 at the top with the order\'s ids and no empty answer box', { skip: demoSkip }, async () => {
    for (const size of [DESK, PHONE]) {
      const { context, page } = await open(route, size);
      const order = await placeOrder(page, "demo:500");
      assert.equal(order.verdict.kind, "unknown", order.verdict.text);
      assert.ok(order.verdict.text.includes("HTTP 500"), order.verdict.text);
      assert.equal(await page.isVisible("#result"), false, "no answer, no answer box");
      assert.equal(await page.isVisible("#queryNow"), true, "query it right there");
      const summary = await page.innerText("#sentSummary");
      assert.ok(summary.includes(order.requestId) && summary.includes("1.00 CNY") && summary.includes(demo.merchantId), summary);
      const top = await page.locator("#verdict").evaluate((v) => v.getBoundingClientRect().top);
      assert.ok(top >= 0 && top < 40, `the verdict stands at the top: ${top}`);
      const bottom = await page.locator("#verdictActions").evaluate((v) => v.getBoundingClientRect().bottom);
      assert.ok(bottom <= size.viewport.height, "the summary and the query are in sight too");
      await context.close();
    }
  });

  test("a plain POST of 1,000.00 is signed and kept as 1000.00, as the page would send it", { skip: demoSkip }, async () => {
    const { context, page } = await open(route);
    const requestId = fresh();
    const res = await page.request.post(base + route, {
      headers: { Origin: base },
      form: { ...demo, requestId, amount: "1,000.00", currency: "CNY", remark: "demo", notifyUrl: "", deputeMark: "" },
    });
    assert.equal(res.status(), 200);
    assert.ok((await res.text()).startsWith("订单状态成功\n"));
    const rows = await (await page.request.get(base + "/history/api/operations?kind=order&request=" + requestId)).json();
    assert.deepEqual(rows.rows.map((r) => r.amount), ["1000.00"]);
    await context.close();
  });

  test('"demo:lost" settles from the order page by query-it-now', { skip: demoSkip }, async () => {
    const { context, page } = await open(route);
    const order = await placeOrder(page, "demo:lost");
    assert.equal(order.verdict.kind, "unknown", order.verdict.text);
    await page.waitForSelector("#queryNow:not([hidden])");
    await page.click("#queryNow");
    await page.waitForFunction(() => /settled by query #\d+/i.test(document.getElementById("verdict").textContent), null,
      { timeout: 30000 });
    assert.match(await page.textContent("#verdict"), /成功 success/);
    assert.equal(await page.isVisible("#queryNow"), false);
    assert.equal(await page.isVisible("#resendSame"), false, "a placed order is never offered again");
    assert.notEqual(await page.inputValue("#requestId"), order.requestId, "the next order gets a new request id");
    await context.close();
  });
});

describe("the payout page", () => {
  const SAMPLE = path.join(ROOT, "demo/sample-batch.csv");

  async function checkFile(page, file, ids = { merchantId: "M100200300", partnerId: "P778" }) {
    await page.fill("#merchantId", ids.merchantId);
    await page.fill("#partnerId", ids.partnerId);
    await page.setInputFiles("#file", file);
    await page.click("#check");
    await page.waitForFunction(() => {
      const s = document.getElementById("status");
      return s.textContent !== "" && !s.classList.contains("pending");
    });
    return (await page.getAttribute("#status", "class")).replace("verdict", "").trim();
  }

  test("loads with no console errors or CSP violations, linked from every page", async () => {
    const { context, page, response } = await open("/batch");
    const source = await response.text();
    assert.ok(source.startsWith("<!DOCTYPE html>"));
    assert.doesNotMatch(source, /<script(?![^>]*\ssrc=)[^>]*>/i, "inline script");
    assert.doesNotMatch(source, /<style[\s>]|\sstyle\s*=/i, "inline style");
    assert.doesNotMatch(source, /\son[a-z]+\s*=/i, "inline event handler");
    assert.equal(await page.locator('.bar nav a[href="/batch"][aria-current="page"]').count(), 1);
    assert.equal(await page.locator("section#run").count(), 1, "the run's place is there");
    await page.waitForLoadState("networkidle");
    assert.deepEqual(page.problems, []);
    assert.deepEqual(await violations(page), []);
    for (const where of [...PAGES, "/history"]) {
      await page.goto(base + where);
      assert.equal(await page.locator('.bar nav a[href="/batch"]').count(), 1, `${where} links the payout page`);
    }
    await context.close();
  });

  test("the demo's sample file is checked as it is and its preview shown", async () => {
    const { context, page } = await open("/batch");
    const bytes = readFileSync(SAMPLE);
    assert.equal(await checkFile(page, SAMPLE), "ok", await page.textContent("#status"));
    // The file went as its bytes, with the run's ids in the query.
    const posts = page.requestsTo.filter((r) => r.method() === "POST");
    assert.equal(posts.length, 1);
    const url = new URL(posts[0].url());
    assert.equal(url.pathname, "/batch/api/check");
    assert.equal(url.searchParams.get("merchantId"), "M100200300");
    assert.ok(Buffer.from(posts[0].postDataBuffer()).equals(bytes), "the body is the file's bytes");
    const rows = bytes.toString("utf8").trim().split(/\r\n/).length - 1;
    assert.equal(await page.textContent("#p-rows"), String(rows));
    assert.equal(await page.textContent("#p-encoding"), "UTF-8 with BOM");
    const totals = await page.textContent("#p-totals");
    assert.match(totals, /^\d+\.\d\d CNY · \d+ 行 rows [零壹贰叁肆伍陆柒捌玖拾佰仟万亿元角分整]+$/, totals);
    assert.match(await page.textContent("#p-largest"), /^\d+\.\d\d CNY/);
    assert.equal(await page.locator("#first-rows tbody tr").count(), 20);
    assert.equal(await page.locator("#first-rows tbody tr").first().getAttribute("data-line"), "2");
    assert.ok(await page.isHidden("#findings"));
    assert.equal(await page.getAttribute("#run", "data-ready"), "true");
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("a file with errors shows each by line and column; dropping the row and acknowledging the warning clear the way", async () => {
    const { context, page } = await open("/batch");
    const file = "收款方 receiverId,金额 amount,币种 currency\r\n" +
      "R1,10.00,CNY\r\n" +
      "R2,1.234,CNY\r\n" +   // line 3: three decimals
      "R1,10,CNY\r\n";       // line 4: the same receiver and amount as line 2
    assert.equal(await checkFile(page, { name: "wrong.csv", mimeType: "text/csv", buffer: Buffer.from(file) }), "error");
    const findings = await page.$$eval("#findings-table tbody tr", (trs) => trs.map((tr) =>
      ({ line: tr.children[0].textContent, column: tr.children[1].textContent, code: tr.dataset.code, what: tr.children[2].textContent })));
    assert.deepEqual(findings.map(({ line, column, code }) => ({ line, column, code })), [
      { line: "3", column: "金额 amount", code: "amount" },
      { line: "4", column: "（整行 row）", code: "same_receiver_amount" },
    ]);
    assert.match(findings[0].what, /两位小数.*two places/);
    assert.equal(await page.getAttribute("#run", "data-ready"), "false");
    await page.click('#findings-table tr[data-line="3"] button.drop');
    assert.equal(await page.getAttribute("#run", "data-ready"), "false", "the warning is still to acknowledge");
    await page.click('#findings-table tr[data-line="4"] button.acknowledge');
    assert.equal(await page.getAttribute("#run", "data-ready"), "true");
    assert.match(await page.textContent("#run-state"), /1 dropped/);
    // Kept again: not ready.
    await page.click('#findings-table tr[data-line="3"] button.drop');
    assert.equal(await page.getAttribute("#run", "data-ready"), "false");
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("on a phone the page, its preview and its findings fit the window", async () => {
    const { context, page } = await open("/batch", PHONE);
    const file = "收款方 receiverId,金额 amount,币种 currency,备注 remark\r\n" +
      `${"R".repeat(64)},1,CNY,${"长备注".repeat(60)}\r\nR2,x,CNY,\r\n`;
    assert.equal(await checkFile(page, { name: "long.csv", mimeType: "text/csv", buffer: Buffer.from(file) }), "error");
    assert.ok(await page.isVisible("#preview"));
    assert.ok(await page.isVisible("#findings"));
    const report = await page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const wide = Array.from(document.querySelectorAll("input, button, form, .field, .picker, section, .table-wrap"))
        .filter((el) => el.getClientRects().length > 0)
        .map((el) => [el.id || el.tagName, el.getBoundingClientRect()])
        .filter(([, r]) => r.left < -0.5 || r.right > width + 0.5)
        .map(([n, r]) => `${n} ${Math.round(r.left)}..${Math.round(r.right)}`);
      return { scroll: document.documentElement.scrollWidth, width, wide };
    });
    assert.ok(report.scroll <= report.width, `page ${report.scroll}px wide in a ${report.width}px window`);
    assert.deepEqual(report.wide, []);
    // The preview's and the findings' rows are cards, each cell named.
    const cards = await page.$$eval("#first-rows tbody tr, #findings-table tbody tr", (trs) => trs.map((tr) => ({
      display: getComputedStyle(tr).display,
      named: [...tr.querySelectorAll("td:not(.action)")].every((td) => td.textContent === "" || getComputedStyle(td, "::before").content.includes(td.dataset.label)),
    })));
    assert.ok(cards.length >= 3, JSON.stringify(cards));
    assert.ok(cards.every((c) => c.display === "block" && c.named), JSON.stringify(cards));
    await context.close();
  });

  test("a refused file says why and shows no preview", async () => {
    const { context, page } = await open("/batch");
    const workbook = { name: "book.xlsx", mimeType: "application/octet-stream", buffer: Buffer.from([0x50, 0x4b, 3, 4, 0, 0, 0]) };
    assert.equal(await checkFile(page, workbook), "error");
    assert.match(await page.textContent("#status"), /零字节.*zero bytes/);
    assert.ok(await page.isHidden("#preview"));
    assert.ok(await page.isHidden("#run"));
    await context.close();
  });
});

describe("the payout run", () => {
  const SAMPLE = path.join(ROOT, "demo/sample-batch.csv");

  // Waits until the run's page shows it in one of the states and at rest;
  // the states it passed through, and how far its bar got meanwhile.
  async function waitForRun(page, states, seen) {
    await page.waitForFunction(({ states }) => {
      const s = document.getElementById("r-state");
      const state = s && s.dataset.state;
      window.__seen = window.__seen || [];
      const bar = document.getElementById("r-bar");
      window.__seen.push({ state, value: bar.value, max: bar.max, text: s.textContent });
      return states.includes(state) && s.dataset.live === "";
    }, { states }, { timeout: 60000, polling: 200 });
    seen.push(...await page.evaluate(() => window.__seen));
    return page.getAttribute("#r-state", "data-state");
  }

  test("the sample file is checked, confirmed, sent with progress, settled, and its results exported and read back", async () => {
    const { context, page } = await open("/batch");
    await page.fill("#merchantId", "M-DEMO");
    await page.fill("#partnerId", "P-DEMO");
    await page.setInputFiles("#file", SAMPLE);
    await page.click("#check");
    await page.waitForFunction(() => document.getElementById("status").classList.contains("ok"));
    const rows = Number(await page.textContent("#p-rows"));
    assert.ok(rows > 100, `${rows} rows`);
    assert.ok(await page.isVisible("#run-confirm"), "the confirmation is offered once the check is clean");
    // The sample's total is above the large-amount threshold: it is typed too.
    assert.ok(await page.isVisible("#confirm-total-field"));
    const total = (await page.textContent("#p-totals")).match(/^(\d+\.\d\d) CNY/)[1];

    // A wrong count makes no run and says so.
    await page.fill("#confirm-rows", String(rows + 1));
    await page.fill("#confirm-total", total);
    await page.click("#confirm-run");
    await page.waitForFunction(() => /未创建批次/.test(document.getElementById("run-state").textContent));
    assert.ok(page.url().endsWith("/batch"), "no run was made");

    await page.fill("#confirm-rows", String(rows));
    await page.click("#confirm-run");
    // A journal that already ran the sample (an earlier test run, the demo
    // tried by hand) refuses it as the same file again: sent again only when
    // that is ticked.
    await page.waitForFunction(() => /\?run=\d+$/.test(location.search) || !document.getElementById("confirm-again-field").hidden);
    const refusedAsRepeat = !/\?run=\d+$/.test(new URL(page.url()).search);
    if (refusedAsRepeat) {
      assert.match(await page.textContent("#run-state"), /run #\d+ \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC[^,]*, \w+\)/);
      await page.check("#confirm-again");
      await page.click("#confirm-run");
    }
    await page.waitForURL(/\/batch\?run=\d+$/);
    const id = new URL(page.url()).searchParams.get("run");
    await page.waitForFunction(() => document.getElementById("r-state").dataset.state === "ready");
    assert.ok(await page.isEnabled('#run-actions button[data-action="start"]'));
    assert.ok(await page.isDisabled('#run-actions button[data-action="resume"]'));
    assert.equal(await page.locator("#run-rows tbody tr.outcome-queued").count(), rows);

    await page.click('#run-actions button[data-action="start"]');
    const seen = [];
    let state = await waitForRun(page, ["finished", "unsettled", "paused"], seen);
    // Progress showed while it ran: the run sending, its bar part way.
    assert.ok(seen.some((s) => s.state === "sending" && s.value > 0 && s.value < s.max), JSON.stringify(seen.slice(0, 5)));
    // The sample's demo rows leave some outcomes unknown: settling asks the gateway.
    if (state !== "finished") {
      assert.ok(await page.isEnabled('#run-actions button[data-action="settle"]'), state);
      await page.click('#run-actions button[data-action="settle"]');
      await page.waitForFunction(() => document.getElementById("r-state").dataset.live === "" &&
        document.querySelector('#run-actions button[data-action="settle"]').disabled, null, { timeout: 60000 });
      if (await page.getAttribute("#r-state", "data-state") === "paused") {
        await page.click('#run-actions button[data-action="resume"]');
      }
      state = await waitForRun(page, ["finished"], seen);
    }
    assert.equal(state, "finished");
    assert.equal(await page.locator("#run-rows tbody tr.outcome-unknown").count(), 0);
    assert.equal(await page.locator("#run-rows tbody tr.outcome-queued").count(), 0);

    // The export: the file's columns and each row's result, read back.
    const href = await page.getAttribute("#run-export", "href");
    assert.equal(href, `/batch/api/runs/${id}/export`);
    const bytes = Buffer.from(await page.evaluate(async (h) => [...new Uint8Array(await (await fetch(h)).arrayBuffer())], href));
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], "the byte-order mark first");
    const lines = bytes.subarray(3).toString("utf8").trimEnd().split("\r\n");
    const sampleHeader = readFileSync(SAMPLE, "utf8").replace(/^\uFEFF/, "").split("\r\n")[0];
    // The sample has no request ids: the results name the ones the run made; times are local, the zone named.
    assert.match(lines[0], new RegExp("^" + sampleHeader +
      ",请求流水号 requestId,结果 outcome,网关订单号 gatewayOrderId,代码 code,信息 message,时间 time \\(UTC[+-]?[\\d:]*\\)$"));
    assert.equal(lines.length, rows + 1);
    const outcomes = new Set(lines.slice(1).map((l) => l.split(",").at(-5)));
    for (const o of outcomes) assert.ok(["成功 success", "失败 failed", "未下单 not placed"].includes(o), `outcome ${o}`);
    assert.ok(outcomes.has("成功 success"));
    assert.equal(new Set(lines.slice(1).map((l) => l.split(",").at(-6))).size, rows, "each row its own request id");
    assert.ok(lines.slice(1).every((l) => /,\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(l)), "every row has its local time");

    // The list of runs links it.
    await page.goto(base + "/batch");
    await page.waitForSelector(`#runs-list a[href="/batch?run=${id}"]`);
    // Only the refused confirmations above were errors.
    assert.deepEqual(page.problems.filter((p) => !/409/.test(p)), []);
    assert.equal(page.problems.length, refusedAsRepeat ? 4 : 2, page.problems.join("\n"));
    assert.deepEqual(await violations(page), []);
    await context.close();
  });

  // A small run of its own, made and sent through the page: its id.
  async function smallRun(page, lines) {
    // Each run's file is its own (a remark of its own), so the console does not refuse it as one sent before.
    const tag = "t" + Date.now() + String(Math.random()).slice(2, 8);
    const file = "收款方 receiverId,金额 amount,币种 currency,备注 remark\r\n" +
      lines.map((l) => `${l},${tag}\r\n`).join("");
    await page.fill("#merchantId", "M-DEMO");
    await page.fill("#partnerId", "P-DEMO");
    await page.setInputFiles("#file", { name: "small.csv", mimeType: "text/csv", buffer: Buffer.from(file) });
    await page.click("#check");
    await page.waitForFunction(() => document.getElementById("status").classList.contains("ok"));
    await page.fill("#confirm-rows", String(lines.length));
    await page.click("#confirm-run");
    await page.waitForURL(/\/batch\?run=\d+$/);
    await page.waitForFunction(() => document.getElementById("r-state").dataset.state === "ready");
    return new URL(page.url()).searchParams.get("run");
  }

  const LOCAL = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\+8$/; // the tests' browsers are in Asia/Shanghai
  const ISO = /\d{4}-\d\d-\d\dT\d\d:\d\d/;

  test("a run's rows, counts, state and times look as the history's do, and each control says why it is off", async () => {
    const { context, page } = await open("/batch");
    const cents = () => String(1000 + Math.floor(Math.random() * 9000));
    const id = await smallRun(page, [`R-LOOK-1,1.${cents().slice(0, 2)},CNY`, `R-LOOK-2,2.${cents().slice(0, 2)},CNY`, `R-LOOK-3,3.${cents().slice(0, 2)},CNY`]);

    // Ready: only Start and Cancel; the others are off and say why.
    const controls = () => page.$$eval("#run-actions button[data-action]", (bs) =>
      Object.fromEntries(bs.map((b) => [b.dataset.action, { off: b.disabled, why: b.title }])));
    const ready = await controls();
    assert.deepEqual(Object.fromEntries(Object.entries(ready).map(([k, v]) => [k, v.off])),
      { start: false, pause: true, resume: true, settle: true, cancel: false });
    for (const name of ["pause", "resume", "settle"]) assert.notEqual(ready[name].why, "", `${name} says why it is off`);
    assert.equal(ready.start.why, "");
    assert.equal(await page.textContent("#r-state"), "待发送 ready");
    assert.equal(await page.textContent("#r-done"), "0 / 3");
    // The queued rows are counted under their own badge.
    assert.deepEqual(await page.$$eval("#r-counts .run-count", (cs) => cs.map((c) => c.textContent)), ["○ 排队 queued 3"]);

    // The filter offers the history's outcomes in the history's words.
    const words = await page.evaluate(async () => {
      const m = await import("/js/outcome-look.js");
      return Object.fromEntries(["success", "anomaly", "unknown", "not placed", "not sent"].map((c) => [c, m.outcomeWords(c)]));
    });
    const options = await page.$$eval("#run-filter option", (os) => Object.fromEntries(os.map((o) => [o.value, o.textContent])));
    for (const [code, text] of Object.entries(words)) assert.equal(options[code], text, code);

    await page.click('#run-actions button[data-action="start"]');
    await page.waitForFunction(() => ["finished", "unsettled"].includes(document.getElementById("r-state").dataset.state) &&
      document.getElementById("r-state").dataset.live === "", null, { timeout: 60000 });
    const state = await page.getAttribute("#r-state", "data-state");
    assert.equal(await page.textContent("#r-state"), state === "finished" ? "已完成 finished" : "有未知结果 unsettled");
    if (state === "finished") {
      const done = await controls();
      assert.ok(Object.values(done).every((c) => c.off), JSON.stringify(done));
      assert.match(done.cancel.why, /the run has ended/);
    }

    // Each row's outcome is the shared badge: class, icon and words as outcomeLook gives them.
    await page.waitForFunction(() => document.querySelectorAll("#run-rows tbody tr").length === 3);
    const rows = await page.evaluate(async () => {
      const m = await import("/js/outcome-look.js");
      return [...document.querySelectorAll("#run-rows tbody tr")].map((tr) => {
        const badge = tr.querySelector("td.outcome .outcome-badge");
        const look = m.outcomeLook(tr.dataset.outcome);
        return {
          outcome: tr.dataset.outcome, badge: badge && badge.dataset.outcome,
          looks: Boolean(badge) && badge.classList.contains(look.cls) && badge.textContent === `${look.icon} ${look.zh} ${look.en}`,
          time: tr.querySelector("td.time").textContent,
        };
      });
    });
    for (const r of rows) {
      assert.equal(r.badge, r.outcome);
      assert.ok(r.looks, `row ${r.outcome} has the history's look`);
      assert.match(r.time, LOCAL);
      assert.ok(["success", "anomaly", "unknown", "not placed"].includes(r.outcome), r.outcome);
    }
    // The counts carry the same badges and add up to the run's rows.
    const counts = await page.$$eval("#r-counts .run-count", (cs) =>
      cs.map((c) => ({ outcome: c.dataset.outcome, badge: c.querySelector(".outcome-badge").dataset.outcome, n: Number(c.lastElementChild.textContent) })));
    assert.equal(counts.reduce((a, c) => a + c.n, 0), 3);
    for (const c of counts) {
      assert.equal(c.badge, c.outcome);
      assert.equal(c.n, rows.filter((r) => r.outcome === c.outcome).length, c.outcome);
    }
    // Times are local with their zone, here and in the list of runs; no ISO string is shown.
    assert.match((await page.textContent("#r-id")).split(" · ").at(-1), LOCAL);
    assert.match(await page.textContent("#r-updated"), LOCAL);
    await page.waitForSelector(`#runs-list a[href="/batch?run=${id}"]`);
    for (const t of await page.$$eval("#runs-list td.time", (tds) => tds.map((td) => td.textContent))) assert.match(t, LOCAL);
    assert.doesNotMatch(await page.textContent("#run"), ISO);

    // A filter shows only its outcome's rows.
    const first = rows[0].outcome;
    await page.selectOption("#run-filter", first);
    await page.waitForFunction((o) => [...document.querySelectorAll("#run-rows tbody tr")].every((tr) => tr.dataset.outcome === o) &&
      document.querySelectorAll("#run-rows tbody tr").length > 0, first);
    assert.equal(await page.locator("#run-rows tbody tr").count(), rows.filter((r) => r.outcome === first).length);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("while a run sends, its progress moves each second and the controls follow it: paused by the operator, resumed, cancelled", async () => {
    const { context, page } = await open("/batch");
    const tag = Date.now().toString(36);
    const lines = Array.from({ length: 2000 }, (_, i) => `R-P${tag}-${i},1.00,CNY`);
    await smallRun(page, lines);
    await page.click('#run-actions button[data-action="start"]');
    // Sending: rate and time left shown, the done count moving, only Pause and Cancel on.
    await page.waitForFunction(() => document.getElementById("r-state").dataset.live === "sending" &&
      /rows\/s$/.test(document.getElementById("r-rate").textContent), null, { timeout: 30000 });
    const first = await page.textContent("#r-done");
    await page.waitForFunction((before) => document.getElementById("r-done").textContent !== before, first, { timeout: 10000 });
    assert.match(await page.textContent("#r-left"), /^约 \d+ (分 \d\d )?秒 about \d+ (min \d\d )?s$/);
    assert.match(await page.textContent("#r-sent"), /^\d+\.\d\d CNY$/);
    await page.waitForFunction(() => !document.querySelector('#run-actions button[data-action="pause"]').disabled);
    assert.ok(await page.isDisabled('#run-actions button[data-action="resume"]'));
    await page.click('#run-actions button[data-action="pause"]');
    await page.waitForFunction(() => document.getElementById("r-state").dataset.state === "paused" &&
      document.getElementById("r-state").dataset.live === "", null, { timeout: 30000 });
    assert.equal(await page.textContent("#r-state"), "已暂停 paused：操作员暂停 by the operator");
    assert.equal(await page.textContent("#r-rate"), "–");
    // Paused with nothing unknown: Resume is on, Settle is off and says there is nothing to settle.
    assert.ok(await page.isEnabled('#run-actions button[data-action="resume"]'));
    assert.ok(await page.isDisabled('#run-actions button[data-action="pause"]'));
    assert.match(await page.getAttribute('#run-actions button[data-action="settle"]', "title"), /no unknown rows/);
    assert.match(await page.textContent("#run-why"), /查询 Settle：.*no unknown rows/);
    // Resumed, it sends again from where it stopped.
    const paused = await page.textContent("#r-done");
    await page.click('#run-actions button[data-action="resume"]');
    await page.waitForFunction((before) => document.getElementById("r-done").textContent !== before, paused, { timeout: 10000 });
    await page.waitForFunction(() => !document.querySelector('#run-actions button[data-action="cancel"]').disabled);
    await page.click('#run-actions button[data-action="cancel"]');
    await page.waitForFunction(() => ["cancelled", "finished"].includes(document.getElementById("r-state").dataset.state) &&
      document.getElementById("r-state").dataset.live === "", null, { timeout: 30000 });
    assert.ok(await page.isHidden("#run-why"));
    // The last rows may all have been sent before the cancel arrived.
    if (await page.getAttribute("#r-state", "data-state") === "finished") return context.close();
    assert.equal(await page.textContent("#r-state"), "已取消 cancelled");
    const counts = await page.$$eval("#r-counts .run-count", (cs) => Object.fromEntries(cs.map((c) => [c.dataset.outcome, Number(c.lastElementChild.textContent)])));
    assert.ok(counts.cancelled > 0, JSON.stringify(counts));
    assert.equal(Object.values(counts).reduce((a, n) => a + n, 0), 2000);
    await context.close();
  });

  test("the history lists the runs with their state, rows and totals, each linked to its page", async () => {
    const { context, page } = await open("/batch");
    const id = await smallRun(page, ["R-LIST-1,4.25,CNY", "R-LIST-2,5.50,CNY"]);
    await page.goto(base + "/history");
    const row = page.locator(`#runs-table tbody tr[data-run="${id}"]`);
    await row.waitFor();
    assert.equal(await row.locator(`a[href="/batch?run=${id}"]`).textContent(), "#" + id);
    assert.equal(await row.locator("td.state").textContent(), "待发送 ready");
    assert.equal(await row.locator("td:nth-child(3)").textContent(), "2");
    assert.equal(await row.locator("td.amount").textContent(), "9.75 CNY");
    assert.match(await row.locator("td.time").textContent(), LOCAL);
    assert.match(await page.textContent("#runs-count"), /\d+ runs/);
    // Newest first.
    const ids = await page.$$eval("#runs-table tbody tr", (trs) => trs.map((tr) => Number(tr.dataset.run)));
    assert.deepEqual(ids, [...ids].sort((a, b) => b - a));
    assert.equal(ids[0], Number(id));
    await row.locator("a").click();
    await page.waitForURL(new RegExp(`/batch\\?run=${id}$`));
    await page.waitForFunction(() => document.getElementById("r-state").dataset.state === "ready");
    // Leaving /history while its icon loads aborts that fetch; nothing else may go wrong.
    assert.deepEqual(page.problems, []);
    await context.close();

    // On a phone each run is a card inside the window.
    const phone = await open("/history", PHONE);
    await phone.page.waitForSelector(`#runs-table tbody tr[data-run="${id}"]`);
    const fit = await phone.page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      return {
        width, scroll: document.documentElement.scrollWidth,
        out: [...document.querySelectorAll("#runs-table tr, #runs-table td")].filter((el) => el.getClientRects().length > 0)
          .map((el) => el.getBoundingClientRect()).filter((r) => r.left < -0.5 || r.right > width + 0.5).length,
        display: getComputedStyle(document.querySelector("#runs-table tbody tr")).display,
      };
    });
    assert.ok(fit.scroll <= fit.width, `history ${fit.scroll}px wide in a ${fit.width}px window`);
    assert.equal(fit.out, 0);
    assert.equal(fit.display, "grid");
    await phone.context.close();
  });

  test("on a phone a run's page fits the window: rows as cards, every button inside it", async () => {
    const { context, page } = await open("/batch", PHONE);
    const id = await smallRun(page, ["R-PHONE-1,6.10,CNY", `${"R".repeat(64)},7.20,CNY`]);
    await page.waitForFunction(() => document.querySelectorAll("#run-rows tbody tr").length === 2);
    const report = await page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const out = (el) => { const r = el.getBoundingClientRect(); return r.left < -0.5 || r.right > width + 0.5; };
      const shown = (el) => el.getClientRects().length > 0;
      const all = (sel) => [...document.querySelectorAll(sel)].filter(shown);
      return {
        width, scroll: document.documentElement.scrollWidth,
        wide: all("#run button, #run .button, #run select, #run-rows tr, #run-rows td, #runs-list tr, #run-progress div")
          .filter(out).map((el) => `${el.id || el.tagName}.${el.className}`),
        cards: all("#run-rows tbody tr").map((tr) => getComputedStyle(tr).display),
        head: getComputedStyle(document.querySelector("#run-rows thead")).display,
        buttons: all("#run-actions button").map((b) => b.getBoundingClientRect().height),
      };
    });
    assert.ok(report.scroll <= report.width, `page ${report.scroll}px wide in a ${report.width}px window`);
    assert.deepEqual(report.wide, []);
    assert.deepEqual(report.cards, ["block", "block"]);
    assert.equal(report.head, "none");
    assert.equal(report.buttons.length, 5);
    for (const h of report.buttons) assert.ok(h >= 40, `a button ${h}px high is hard to touch`);
    // Start is reachable: scrolled to and pressed on the phone.
    await page.locator('#run-actions button[data-action="start"]').tap();
    await page.waitForFunction(() => document.getElementById("r-state").dataset.state !== "ready", null, { timeout: 60000 });
    assert.ok(id);
    await context.close();
  });
});

describe("one look per outcome, on every page", () => {
  // The colour, icon and words an element shows.
  const lookOf = (locator) => locator.evaluate((el) => {
    const badge = el.matches(".outcome-badge") ? el : el.querySelector(".outcome-badge");
    return {
      background: getComputedStyle(el).backgroundColor,
      icon: badge ? badge.querySelector(".outcome-icon").textContent : "",
      words: badge ? badge.textContent.replace(/\s+/g, " ").trim() : el.textContent,
    };
  });

  test("the order page's verdict shows the outcome the history shows for the row, in the same colour, icon and word",
    { skip: demoSkip }, async () => {
      const cases = [
        ["demo", "success", "\u2714\uFE0E 成功 success"],
        ["demo:fail", "failed", "\u2716\uFE0E 失败 failed"],
        ["demo:lost", "unknown", "? 结果未知 unknown"],
        ["demo:badsig", "unknown", "? 结果未知 unknown"],
        ["demo:500", "unknown", "? 结果未知 unknown"],
      ];
      const { context, page } = await open("/transferAccountOrder");
      for (const [remark, outcome, words] of cases) {
        await page.goto(base + "/transferAccountOrder");
        await expectNewVerdict(page);
        const order = await placeOrder(page, remark);
        const verdict = page.locator("#verdict");
        assert.equal(await verdict.getAttribute("data-outcome"), outcome, `${remark}: ${order.verdict.text}`);
        const onOrderPage = await lookOf(verdict);
        assert.equal(onOrderPage.words, words, remark);
        const row = (await verdict.locator("a.journal-link").getAttribute("href")).split("=")[1];

        await page.goto(base + "/history?row=" + row);
        await page.waitForSelector("#detail:not([hidden])");
        const banner = await lookOf(page.locator("#detail-reason"));
        assert.equal(banner.background, onOrderPage.background, `${remark}: the detail's banner and the verdict's colour`);
        assert.ok(banner.words.startsWith(words.split(" ")[0]), `${remark}: ${banner.words}`);
        const badge = page.locator("#rows tr.row.open .outcome-badge");
        assert.equal(await badge.getAttribute("data-outcome"), outcome === "failed" ? "anomaly" : outcome, remark);
        const inList = await lookOf(badge);
        assert.equal(inList.words, words, `${remark}: the list's word`);
        assert.equal(inList.icon, onOrderPage.icon, `${remark}: the list's icon`);
      }
      await screenshot(page, "desk-history-looks");
      await context.close();
    });

  test("each verdict on the order and query pages takes its outcome's look: unverified is unknown, no such order not placed",
    async () => {
      const order = "/transferAccountOrder";
      const query = "/transferAccountQuery";
      const cases = [
        // [route, answer text, HTTP status, outcome shown]
        [order, '订单状态成功\n{"status":"SUCCESS","hmac":"h"}', 200, "success"],
        [order, '订单状态异常\n{"status":"FAIL","code":"LIMIT","errorMsg":"over the limit","hmac":"h"}', 200, "failed"],
        [order, '错误信息\n{"status":"SUCCESS"}', 200, "unknown"],
        [order, "", 200, "unknown"],
        [order, "400 Bad Request: amount\n", 400, "not sent"],
        [query, '订单状态异常\n{"status":"FAIL","code":"ORDER_NOT_FOUND","errorMsg":"no such order","hmac":"h"}', 200,
          "not placed"],
        [query, '订单状态异常\n{"status":"FAIL","code":"LIMIT","errorMsg":"over the limit","hmac":"h"}', 200, "failed"],
      ];
      for (const [route, text, status, outcome] of cases) {
        const { context, page } = await open(route);
        await answerWith(context, route, text, status);
        await fillForm(page, route, { ...GOOD, requestId: String(Date.now()) + "000001" });
        await expectNewVerdict(page);
        await page.click("#op button[type=submit]");
        if (route === order) await confirmSend(page);
        await verdictOf(page);
        const where = `${route} ${JSON.stringify(text)}`;
        assert.equal(await page.getAttribute("#verdict", "data-outcome"), outcome, where);
        assert.equal(await page.locator("#verdict > .outcome-badge").count(), 1, where);
        await context.close();
      }
    });

  test("the duplicate warning shows each row's outcome as the history's badge, the earliest success first", async () => {
    const { context, page } = await open("/transferAccountOrder");
    const requestId = String(Date.now()) + "000002";
    const rows = [
      { id: 8, kind: "order", outcome: "anomaly", verified: 1, request_id: requestId, started_at: "2027-01-02T12:40:00.000Z" },
      { id: 7, kind: "order", outcome: "success", verified: 1, request_id: requestId, started_at: "2027-01-02T12:37:44.097Z" },
    ];
    await context.route((url) => url.pathname === "/history/api/operations", (r) => r.fulfill({
      status: 200, contentType: "application/json; charset=utf-8", body: JSON.stringify({ rows, next: null, total: 2 }) }));
    await fillForm(page, "/transferAccountOrder", { ...GOOD, requestId });
    await page.click("#op button[type=submit]");
    await page.waitForSelector("#confirm-repeat:not([hidden])");
    const badges = await page.$$eval("#confirm-repeat .outcome-badge", (els) => els.map((b) => [b.dataset.outcome, b.className]));
    // Each row is named twice, in Chinese and in English.
    assert.deepEqual(badges, [["success", "outcome-badge look-success"], ["anomaly", "outcome-badge look-failed"],
      ["success", "outcome-badge look-success"], ["anomaly", "outcome-badge look-failed"]]);
    const text = await page.textContent("#confirm-repeat");
    assert.ok(text.includes("#7 2027-01-02 20:37:44 UTC+8 \u2714\uFE0E 成功 success; #8 2027-01-02 20:40:00 UTC+8 \u2716\uFE0E 失败 failed"),
      text);
    await context.close();
  });

  test("a query from the history that does not settle the order leaves it looking unknown, not as the query's answer",
    async () => {
      const { context, page } = await open("/");
      const row = { id: 51, kind: "order", state: "unknown", outcome: "unknown", request_id: "R-UNSETTLED",
        merchant_id: "M1", partner_id: "P1", amount: "1.00", currency: "CNY", started_at: "2027-01-02T12:00:00.000Z" };
      const json = (body) => ({ status: 200, contentType: "application/json; charset=utf-8", body: JSON.stringify(body) });
      await context.route((url) => url.pathname.startsWith("/history/api/operations"), (r) => {
        const { pathname } = new URL(r.request().url());
        if (pathname === "/history/api/operations") return r.fulfill(json({ rows: [row], next: null, total: 1 }));
        if (pathname === "/history/api/operations/51") return r.fulfill(json(row));
        if (pathname === "/history/api/operations/51/query") {
          return r.fulfill({ status: 200, contentType: "text/plain; charset=utf-8", body: "错误信息\n" });
        }
        return r.fallback();
      });
      await page.goto(base + "/history?row=51");
      await page.waitForSelector("#queryNow:not([hidden])");
      await page.click("#queryNow");
      await page.waitForFunction(() => document.getElementById("detail-reason").textContent.includes("did not settle"));
      const banner = page.locator("#detail-reason");
      assert.equal(await banner.getAttribute("class"), "verdict warn");
      assert.match(await banner.textContent(), /^\? 结果未知 unknown · /);
      await context.close();
    });

  test("the recent orders on the query page show their time and outcome as everywhere else", async () => {
    const { context, page } = await open("/");
    await page.evaluate(() => localStorage.setItem("transferConsole.recentOrders", JSON.stringify([
      { merchantId: "M1", partnerId: "P1", requestId: "R-OK", verdict: "ok", at: "2026-12-20T13:30:00.000Z" },
      { merchantId: "M1", partnerId: "P1", requestId: "R-FAIL", verdict: "warn", at: "2026-12-20T13:31:00.000Z" },
      { merchantId: "M1", partnerId: "P1", requestId: "R-LOST", verdict: "unknown", at: "2026-12-20T13:32:00.000Z" },
      { merchantId: "M1", partnerId: "P1", requestId: "R-NOT", verdict: "error", at: "2026-12-20T13:33:00.000Z" },
    ])));
    await page.goto(base + "/transferAccountQuery");
    const text = await page.locator("#recent").innerText();
    for (const [line, at, words] of [
      ["R-OK", "2026-12-20 21:30:00 UTC+8", "成功 success"],
      ["R-FAIL", "2026-12-20 21:31:00 UTC+8", "失败 failed"],
      ["R-LOST", "2026-12-20 21:32:00 UTC+8", "结果未知 unknown"],
      ["R-NOT", "2026-12-20 21:33:00 UTC+8", "未发出 not sent"],
    ]) {
      const entry = text.split("\n").find((l) => l.includes(line)) || "";
      assert.ok(entry.includes(at) && entry.includes(words), `${line}: ${entry}`);
    }
    assert.doesNotMatch(text, /\d{4}\/\d{1,2}\/\d{1,2}|T\d\d:\d\d/, text);
    await context.close();
  });
});

describe("the header and the confirmation on every size", () => {
  test("the header bar lines up with the page under it, on the history as on the order page", async () => {
    for (const path of ["/history", "/transferAccountOrder"]) {
      const { context, page } = await open(path, { viewport: { width: 1366, height: 850 } });
      const [bar, main] = await page.evaluate(() => [".bar-inner", "main"].map((s) => {
        const el = document.querySelector(s);
        const r = el.getBoundingClientRect();
        return r.left + parseFloat(getComputedStyle(el).paddingLeft);
      }));
      assert.ok(Math.abs(bar - main) <= 1, `${path}: the header's text starts at ${bar}, the page's at ${main}`);
      await context.close();
    }
  });

  test("a link that acts as a button looks like the pages' buttons", async () => {
    const { context, page } = await open("/history");
    const [link, button] = await page.evaluate(() => [document.getElementById("export"),
      document.getElementById("detail-close")].map((el) => {
      const c = getComputedStyle(el);
      return [c.borderTopColor, c.color, c.borderTopLeftRadius, c.minHeight];
    }));
    assert.deepEqual(link, button);
    await context.close();
  });

  test("on a phone a long confirmation keeps its Back and Send buttons in sight", async () => {
    const { context, page } = await open("/transferAccountOrder", PHONE);
    await fillForm(page, "/transferAccountOrder", { ...GOOD, amount: "9999999999999.99", receiverId: "R-" + "7".repeat(60) });
    await page.click("#op button[type=submit]");
    await page.waitForSelector("#confirm[open]");
    const seen = await page.evaluate(() => {
      const d = document.getElementById("confirm").getBoundingClientRect();
      const inside = (id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return r.top >= d.top - 0.5 && r.bottom <= Math.min(d.bottom, innerHeight) + 0.5;
      };
      return { tall: document.getElementById("confirm").scrollHeight > document.getElementById("confirm").clientHeight,
        back: inside("confirm-cancel"), send: inside("confirm-send") };
    });
    assert.ok(seen.tall, "the confirmation is taller than the phone's window");
    assert.deepEqual({ back: seen.back, send: seen.send }, { back: true, send: true });
    await screenshot(page, "phone-confirm-large");
    await context.close();
  });
});
