// The history page: the journal's rows newest first, filtered and paged,
// one row in detail (copyable texts), a day's totals, the CSV export, and
// "query it now" for an order whose outcome is unknown.
import { readAnswer, showable } from "./answer.js";
import { gatewayBadge } from "./gateway-badge.js";
import { reasonText } from "./reasons.js";
import { visible, visibleBlock } from "./visible.js";

const API = "/history/api/";
const OUTCOME_WORDS = {
  unknown: "结果未知 unknown", sending: "发送中 sending", "not sent": "未发出 not sent",
  "not placed": "未下单 not placed",
  success: "成功 success", anomaly: "异常 anomaly", error: "错误 error", empty: "签名无效 bad signature",
};

const $ = (id) => document.getElementById(id);
const form = $("filters");
let pages = [0]; // the `before` of each page shown so far

async function getJson(path) {
  const res = await fetch(path, { credentials: "same-origin", cache: "no-store" });
  const body = await res.json().catch(() => ({ error: "HTTP " + res.status }));
  if (!res.ok) throw new Error(body.error || "HTTP " + res.status);
  return body;
}

function filterQuery() {
  const q = new URLSearchParams();
  for (const [k, v] of new FormData(form)) if (v) q.set(k, v);
  return q;
}

function cell(tr, text, cls) {
  const td = document.createElement("td");
  td.textContent = visible(text);
  if (cls) td.className = cls;
  tr.append(td);
  return td;
}

function localTime(iso) {
  const d = new Date(iso);
  return isNaN(d) ? iso : d.toLocaleString("zh-CN", { hour12: false });
}

// Each outcome's look, the same in the list, the totals and the detail's banner.
const OUTCOME_LOOKS = {
  success: "ok", anomaly: "error", unknown: "warn", sending: "pending", "not sent": "none", "not placed": "none",
};

// The detail's banner: the outcome's words, then what stands behind it (the
// settling query, the gateway's code and message, or why it is unknown).
function bannerText(row, reasonLine) {
  const words = OUTCOME_WORDS[row.outcome] || row.outcome;
  if (row.settled_by) return `${words} · ${settledText(row)}`;
  if (row.outcome === "anomaly") {
    const a = answerMembers(row.answer);
    const said = [a.code, a.errorMsg].filter(Boolean).join(" ");
    return said ? `${words} · ${said}` : words;
  }
  if (row.outcome === "success") return words;
  const line = reasonLine ? `${words} · ${reasonLine}` : words;
  return row.outcome === "unknown" && !line.includes("query it") ? `${line} · 请查询 query it` : line;
}

function answerMembers(text) {
  try {
    const a = JSON.parse(text || "{}");
    return a && typeof a === "object" ? a : {};
  } catch {
    return {};
  }
}

// A value read from an answer whose signature did not verify is no fact:
// it is shown marked. An order id a settling query gave is verified.
const UNVERIFIED = " · 未验证 unverified";
function unverifiedMarked(row, value) {
  if (!value) return "";
  return row.verified === 1 || (row.settled_by && row.outcome === "success") ? value : value + UNVERIFIED;
}

// The row's outcome as the server gives it; a settlement is a fact beside it.
function outcomeText(row) {
  const base = OUTCOME_WORDS[row.outcome] || row.outcome;
  return row.settled_by ? `${base} · ${settledText(row)}` : base;
}

function settledText(row) {
  const at = row.settled_at ? localTime(row.settled_at) : "";
  return `已由查询 #${row.settled_by} 于 ${at} 结算 · settled by query #${row.settled_by} at ${at}`;
}

// The filter's outcomes as the server names them (the journal's own list).
async function fillOutcomes() {
  const v = await getJson(API + "vocabulary");
  const select = $("f-outcome");
  for (const code of v.outcomes) select.append(new Option(OUTCOME_WORDS[code] || code, code));
}

async function showTotals() {
  const day = form.elements.namedItem("day").value;
  const t = await getJson(API + "totals" + (day ? "?day=" + encodeURIComponent(day) : ""));
  $("totals-day").textContent = visible(t.day);
  const body = $("totals").tBodies[0];
  body.replaceChildren();
  for (const g of t.totals) {
    const tr = document.createElement("tr");
    cell(tr, g.currency, "mono");
    cell(tr, OUTCOME_WORDS[g.outcome] || g.outcome, "outcome-" + g.outcome.replace(" ", "-"));
    cell(tr, g.count, "mono");
    // Amounts that are not plain decimals (a plain POST may send "abc") are counted, not added.
    cell(tr, g.not_summed ? `${g.amount} · ${g.not_summed} 笔金额无法相加 ${g.not_summed} not added` : g.amount,
      "mono amount");
    body.append(tr);
  }
}

async function showPage() {
  const q = filterQuery();
  const before = pages[pages.length - 1];
  if (before) q.set("before", before);
  $("export").href = API + "export.csv?" + filterQuery().toString();
  let list;
  try {
    list = await getJson(API + "operations?" + q.toString());
    $("status").textContent = "";
  } catch (err) {
    $("status").className = "verdict error";
    $("status").textContent = "无法读取记录 · the history could not be read: " + visible(err.message);
    return;
  }
  const body = $("rows").tBodies[0];
  body.replaceChildren();
  for (const row of list.rows) {
    const tr = document.createElement("tr");
    tr.dataset.id = row.id;
    tr.className = "row outcome-" + String(row.outcome).replace(" ", "-");
    tr.tabIndex = 0;
    cell(tr, row.id, "mono");
    cell(tr, localTime(row.started_at));
    cell(tr, row.kind);
    cell(tr, [row.merchant_id, row.request_id, row.partner_id].join(" / "), "mono");
    cell(tr, row.amount ? `${row.amount} ${row.currency || ""}` : "", "mono amount");
    cell(tr, outcomeText(row), "outcome");
    cell(tr, unverifiedMarked(row, row.gateway_order_id), "mono");
    tr.addEventListener("click", () => showRow(row.id));
    tr.addEventListener("keydown", (ev) => { if (ev.key === "Enter") showRow(row.id); });
    body.append(tr);
  }
  $("older").disabled = list.next == null;
  $("older").dataset.next = list.next == null ? "" : list.next;
  $("newest").disabled = pages.length === 1;
  $("count").textContent = `共 ${list.total} 条 · ${list.total} rows`;
}

function copyable(title, text) {
  const wrap = document.createElement("div");
  wrap.className = "copyable";
  const head = document.createElement("div");
  head.className = "result-head";
  const h = document.createElement("h3");
  h.textContent = title;
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = "复制 Copy";
  button.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(text);
      button.textContent = "已复制 Copied";
    } catch {
      getSelection().selectAllChildren(pre);
      button.textContent = "已选中 selected";
    }
  });
  const pre = document.createElement("pre");
  pre.className = "answer";
  pre.tabIndex = 0;
  pre.textContent = visibleBlock(showable(text));
  head.append(h, button);
  wrap.append(head, pre);
  return wrap;
}

async function showRow(id) {
  let row;
  try {
    row = await getJson(API + "operations/" + encodeURIComponent(id));
  } catch (err) {
    $("status").className = "verdict error";
    $("status").textContent = visible(`记录 #${id} 无法读取 · row ${id} could not be read: ${err.message}`);
    return;
  }
  $("detail").hidden = false;
  $("detail-id").textContent = "#" + row.id;
  const reason = reasonText(row.reason, row.http_status, row.state);
  const reasonLine = reason ? `${reason.zh} · ${reason.en}` : visible(row.reason || "");
  const line = $("detail-reason");
  line.className = "verdict " + (OUTCOME_LOOKS[row.outcome] || "none");
  line.textContent = visible(bannerText(row, reasonLine));
  const facts = $("detail-facts");
  facts.replaceChildren();
  const fact = (dt, dd) => {
    if (dd == null || dd === "") return;
    const div = document.createElement("div");
    const t = document.createElement("dt");
    t.textContent = dt;
    const d = document.createElement("dd");
    d.className = "mono";
    d.textContent = visible(dd);
    div.append(t, d);
    facts.append(div);
  };
  fact("核验 check", reasonLine);
  fact("状态 state", row.state);
  fact("结果 outcome", outcomeText(row));
  fact("开始 started", localTime(row.started_at));
  fact("结束 ended", row.ended_at && localTime(row.ended_at));
  fact("类型 kind", row.kind);
  fact("商户编号 merchantId", row.merchant_id);
  fact("请求流水号 requestId", row.request_id);
  fact("合作方编号 partnerId", row.partner_id);
  fact("收款方 receiverId", row.receiver_id);
  fact("金额 amount", row.amount && `${row.amount} ${row.currency || ""}`);
  fact("网关订单号 orderId", unverifiedMarked(row, row.gateway_order_id));
  fact("网关状态 status", row.gateway_status && `${row.gateway_status}${row.verified === 1 ? "" : UNVERIFIED}`);
  fact("结算 settled", row.settled_by && `${row.settled_status || ""} ${row.settled_code || ""}`.trim());
  fact("HTTP", row.http_status);
  fact("签名 signature", row.verified == null ? "" : row.verified ? "已验证 verified" : "未通过 failed");
  fact("为订单查询 settles", row.settles && "#" + row.settles);
  const texts = $("detail-texts");
  texts.replaceChildren();
  texts.append(copyable("排序 · sign string", row.sign_string || ""));
  texts.append(copyable("发出的请求 · record sent", row.request_record || ""));
  if (row.answer) texts.append(copyable("网关答复 · answer", row.answer));
  if (row.raw_answer) texts.append(copyable("收到的原始字节 · raw bytes received", row.raw_answer));
  if (row.errors) texts.append(copyable("错误 · errors", row.errors));
  const query = $("queryNow");
  query.hidden = !(row.kind === "order" && row.outcome === "unknown");
  query.dataset.id = row.id;
  $("detail").scrollIntoView({ block: "nearest" });
  return row;
}

async function queryNow() {
  const id = $("queryNow").dataset.id;
  const line = $("detail-reason");
  line.className = "verdict pending";
  line.textContent = "查询中…… · querying…";
  let res;
  try {
    res = await fetch(API + "operations/" + encodeURIComponent(id) + "/query", {
      method: "POST", credentials: "same-origin", cache: "no-store",
    });
  } catch (err) {
    line.className = "verdict error";
    line.textContent = "无法连接转账操作台服务 · could not reach the console: " + visible(err.message);
    return;
  }
  const answer = readAnswer(res.status, await res.text());
  const row = await showRow(id);
  if (!row || !row.settled_by) {
    $("detail-reason").className = "verdict " + answer.kind;
    $("detail-reason").textContent = `查询未能结算 · the query did not settle it: ${answer.zh} · ${answer.en}`;
  }
  await Promise.all([showPage(), showTotals()]);
}

form.addEventListener("submit", (ev) => {
  ev.preventDefault();
  pages = [0];
  showPage();
  showTotals();
});
$("older").addEventListener("click", () => {
  if (!$("older").dataset.next) return;
  pages.push(Number($("older").dataset.next));
  showPage();
});
$("newest").addEventListener("click", () => {
  pages = [0];
  showPage();
});
$("queryNow").addEventListener("click", queryNow);

gatewayBadge();
fillOutcomes().catch(() => {});
const wanted = new URLSearchParams(location.search).get("row");
showPage();
showTotals().catch(() => {});
if (wanted) showRow(wanted);
