// The history page: the journal's rows newest first, each naming the desk
// that wrote it, filtered as the filters change (the desk too) and paged, one row in detail beside the list (copyable ids and
// texts), a day's totals, the CSV export, the "needs attention" view of the
// orders whose outcome is unknown, and "query it now" for one of them.
import { readAnswer, showable } from "./answer.js";
import { gatewayBadge } from "./gateway-badge.js";
import { localTime } from "./local-time.js";
import { outcomeBadge, outcomeVerdictClass, outcomeWords } from "./outcome-look.js";
import { reasonText } from "./reasons.js";
import { cell, visible, visibleBlock } from "./visible.js";

const API = "/history/api/";
const UNVERIFIED = "unverified · 未验证";
// The orders whose outcome nobody knows yet: each needs a query.
const ATTENTION = { kind: "order", outcome: "unknown" };

const $ = (id) => document.getElementById(id);
const form = $("filters");
let pages = [0]; // the `before` of each page shown so far
let shown = 0; // the number of the newest list asked for: only its answer is shown

async function getJson(path) {
  const res = await fetch(path, { credentials: "same-origin", cache: "no-store" });
  const body = await res.json().catch(() => ({ error: "HTTP " + res.status }));
  if (!res.ok) throw new Error(body.error || "HTTP " + res.status);
  return body;
}

// A day as the filter takes it: "" or yyyy-mm-dd.
const DAY = /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$/;

function filterQuery() {
  const q = new URLSearchParams();
  for (const [k, v] of new FormData(form)) if (v.trim()) q.set(k, v.trim());
  return q;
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
function isVerified(row) {
  return row.verified === 1 || Boolean(row.settled_by && row.outcome === "success");
}
function markedText(row, value) {
  if (!value) return "";
  return isVerified(row) ? value : `${value} · ${UNVERIFIED}`;
}
// The same as an element: the value, then the mark in its own look.
function markedValue(row, value) {
  const span = document.createElement("span");
  span.textContent = visible(value || "");
  if (value && !isVerified(row)) {
    const mark = document.createElement("span");
    mark.className = "unverified";
    mark.textContent = " · " + UNVERIFIED;
    span.append(mark);
  }
  return span;
}

function settledText(row) {
  const at = localTime(row.settled_at);
  return `已由查询 #${row.settled_by} 于 ${at} 结算 · settled by query #${row.settled_by} at ${at}`;
}

// The detail's banner: the outcome's words, then what stands behind it (the
// settling query, the gateway's code and message, or why it is unknown).
function bannerText(row, reasonLine) {
  const words = outcomeWords(row.outcome);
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

// The filter's outcomes as the server names them (the journal's own list).
async function fillOutcomes() {
  const v = await getJson(API + "vocabulary");
  const select = $("f-outcome");
  const wanted = select.dataset.wanted || "";
  for (const code of v.outcomes) select.append(new Option(outcomeWords(code), code));
  if (wanted) select.value = wanted;
}

// The day filter's text when it is one ("" for none), else null (it is said so beside the field).
function dayFilter() {
  const day = form.elements.namedItem("day").value.trim();
  const ok = day === "" || DAY.test(day);
  const error = $("f-day-error");
  error.textContent = ok ? "" : "日期请写成 yyyy-mm-dd，如 2027-01-02 · write the day as yyyy-mm-dd";
  error.hidden = ok;
  if (ok) $("f-day").removeAttribute("aria-invalid");
  else $("f-day").setAttribute("aria-invalid", "true");
  return ok ? day : null;
}

async function showTotals() {
  const day = dayFilter();
  if (day === null) return;
  const t = await getJson(API + "totals" + (day ? "?day=" + encodeURIComponent(day) : ""));
  $("totals-day").textContent = visible(t.day);
  const body = $("totals").tBodies[0];
  body.replaceChildren();
  let notSummed = 0;
  for (const g of t.totals) {
    const tr = document.createElement("tr");
    cell(tr, g.currency, "mono");
    const outcome = cell(tr, "", "outcome");
    outcome.append(outcomeBadge(g.outcome));
    cell(tr, g.count, "mono");
    // Amounts that are not plain decimals (a plain POST may send "abc") are counted, not added.
    cell(tr, g.not_summed ? `${g.amount} · ${g.not_summed} 笔金额无法相加 ${g.not_summed} not added` : g.amount,
      "mono amount");
    notSummed += g.not_summed || 0;
    body.append(tr);
  }
  const note = $("totals-note");
  note.hidden = notSummed === 0;
  note.textContent = notSummed === 0 ? "" : `有 ${notSummed} 笔订单的金额不是数字（如 "abc"、"-5"），已计入笔数、未计入金额。` +
    ` ${notSummed} orders have an amount that is no plain decimal (such as "abc" or "-5"): counted, not added.`;
}

// A list's count as the page shows it: the server counts up to a bound,
// and a filter matching more is shown as "10000+".
function countText(list) {
  return String(list.total) + (list.total_capped ? "+" : "");
}

// The count beside the "needs attention" link.
async function showAttention() {
  const list = await getJson(API + "operations?" + new URLSearchParams({ ...ATTENTION, limit: "1" }));
  $("attention-count").textContent = countText(list);
  $("view-attention").classList.toggle("has-work", list.total > 0);
}

function isAttentionView() {
  const q = filterQuery();
  return q.get("kind") === ATTENTION.kind && q.get("outcome") === ATTENTION.outcome && !q.get("request") &&
    !q.get("day") && !q.get("desk");
}

// The desks the desk filter suggests: this console's own, those the journal
// names and those of the rows shown since. The filter takes any name typed,
// matched exactly.
const desksOffered = new Set();
function offerDesks(desks) {
  const list = $("f-desk-list");
  for (const desk of desks) {
    if (!desk || desksOffered.has(desk)) continue;
    desksOffered.add(desk);
    const option = document.createElement("option");
    option.value = desk;
    list.append(option);
  }
}

function showView() {
  const attention = isAttentionView();
  const current = (link, on) => (on ? link.setAttribute("aria-current", "page") : link.removeAttribute("aria-current"));
  current($("view-attention"), attention);
  current($("view-all"), !attention && filterQuery().toString() === "");
}

function outcomeCell(tr, row) {
  const td = cell(tr, "", "outcome", "结果 Outcome");
  td.append(outcomeBadge(row.outcome));
  const fact = document.createElement("span");
  fact.className = "outcome-fact";
  if (row.settled_by) fact.textContent = `已由查询 #${row.settled_by} 结算 · settled by query #${row.settled_by}`;
  else if (row.outcome === "unknown") fact.textContent = "请查询 query it";
  if (fact.textContent) td.append(" ", fact);
}

function idsCell(tr, row) {
  const td = cell(tr, "", "mono ids", "编号 Ids");
  const request = document.createElement("span");
  request.className = "id-main";
  request.textContent = visible(row.request_id);
  const others = document.createElement("span");
  others.className = "id-others";
  others.textContent = visible([row.merchant_id, row.partner_id].filter(Boolean).join(" · "));
  td.append(request, others);
}

async function showPage() {
  if (dayFilter() === null) return;
  const q = filterQuery();
  const before = pages[pages.length - 1];
  if (before) q.set("before", before);
  $("export").href = API + "export.csv?" + filterQuery().toString();
  showView();
  const mine = ++shown;
  let list;
  try {
    list = await getJson(API + "operations?" + q.toString());
  } catch (err) {
    if (mine !== shown) return;
    $("status").className = "verdict error";
    $("status").textContent = "无法读取记录 · the history could not be read: " + visible(err.message);
    return;
  }
  if (mine !== shown) return; // a newer filter's list is on its way
  $("status").textContent = "";
  const body = $("rows").tBodies[0];
  body.replaceChildren();
  for (const row of list.rows) {
    const tr = document.createElement("tr");
    tr.dataset.id = row.id;
    tr.className = "row outcome-" + String(row.outcome).replace(" ", "-");
    tr.tabIndex = 0;
    outcomeCell(tr, row);
    cell(tr, localTime(row.started_at), "time", "时间 Time");
    cell(tr, row.amount ? `${row.amount} ${row.currency || ""}` : "", "mono amount", "金额 Amount");
    idsCell(tr, row);
    const order = cell(tr, "", "mono order-id", "网关订单号 Order id");
    if (row.gateway_order_id) order.append(markedValue(row, row.gateway_order_id));
    cell(tr, row.kind, "kind", "类型 Kind");
    // Rows written before desks were named have none.
    cell(tr, row.desk || "—", "desk", "台席 Desk");
    cell(tr, "#" + row.id, "mono row-id", "#");
    tr.addEventListener("click", () => openRow(row.id));
    tr.addEventListener("keydown", (ev) => { if (ev.key === "Enter") openRow(row.id); });
    body.append(tr);
  }
  offerDesks(list.rows.map((row) => row.desk));
  $("older").disabled = list.next == null;
  $("older").dataset.next = list.next == null ? "" : list.next;
  $("newest").disabled = pages.length === 1;
  $("count").textContent = `共 ${countText(list)} 条 · ${countText(list)} rows`;
  markOpenRow();
}

function copyButton(text, what) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "copy-id";
  button.textContent = "复制 Copy";
  button.setAttribute("aria-label", "复制 Copy " + what);
  button.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(text);
      button.textContent = "已复制 Copied";
    } catch {
      button.textContent = "无法复制 not copied";
    }
  });
  return button;
}

function copyable(title, text) {
  const wrap = document.createElement("div");
  wrap.className = "copyable";
  const head = document.createElement("div");
  head.className = "result-head";
  const h = document.createElement("h3");
  h.textContent = title;
  const pre = document.createElement("pre");
  pre.className = "answer";
  pre.tabIndex = 0;
  pre.textContent = visibleBlock(showable(text));
  const button = copyButton(text, title);
  button.addEventListener("click", () => {
    if (button.textContent.startsWith("无法")) {
      getSelection().selectAllChildren(pre);
      button.textContent = "已选中 selected";
    }
  });
  head.append(h, button);
  wrap.append(head, pre);
  return wrap;
}

// The voucher page with this order's ids filled in; only for an order whose
// gateway order id is a verified fact.
function voucherHref(row) {
  const q = new URLSearchParams({
    merchantId: row.merchant_id, requestId: row.request_id, partnerId: row.partner_id, orderId: row.gateway_order_id,
  });
  return "/generateTransferVoucher?" + q.toString();
}

function markOpenRow() {
  const open = $("detail").hidden ? "" : $("detail").dataset.id;
  for (const tr of $("rows").tBodies[0].rows) tr.classList.toggle("open", tr.dataset.id === open);
}

function openRow(id) {
  const url = new URL(location.href);
  url.searchParams.set("row", id);
  history.replaceState(null, "", url);
  return showRow(id);
}

function closeRow() {
  $("detail").hidden = true;
  $("layout").classList.remove("with-detail");
  const url = new URL(location.href);
  url.searchParams.delete("row");
  history.replaceState(null, "", url);
  markOpenRow();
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
  $("detail").dataset.id = String(row.id);
  $("layout").classList.add("with-detail");
  $("detail-id").textContent = "#" + row.id;
  const reason = reasonText(row.reason, row.http_status, row.state);
  const reasonLine = reason ? `${reason.zh} · ${reason.en}` : visible(row.reason || "");
  const line = $("detail-reason");
  line.className = "verdict " + outcomeVerdictClass(row.outcome);
  line.textContent = visible(bannerText(row, reasonLine));
  const facts = $("detail-facts");
  facts.replaceChildren();
  const fact = (dt, dd, { copy = false, marked = false } = {}) => {
    if (dd == null || dd === "") return;
    const div = document.createElement("div");
    const t = document.createElement("dt");
    t.textContent = dt;
    const d = document.createElement("dd");
    d.className = "mono";
    if (marked) d.append(markedValue(row, String(dd)));
    else d.textContent = visible(dd);
    if (copy) d.append(" ", copyButton(String(dd), dt));
    div.append(t, d);
    facts.append(div);
  };
  // The signature check is a fact under the outcome, not the banner.
  fact("核验 check", reasonLine);
  fact("结果 outcome", outcomeWords(row.outcome));
  fact("结算 settled", row.settled_by && `${settledText(row)} · ${row.settled_status || ""} ${row.settled_code || ""}`.trim());
  fact("开始 started", localTime(row.started_at));
  fact("结束 ended", row.ended_at && localTime(row.ended_at));
  fact("类型 kind", row.kind);
  fact("台席 desk", row.desk || "—");
  fact("实例 instance", row.instance);
  fact("商户编号 merchantId", row.merchant_id, { copy: true });
  fact("请求流水号 requestId", row.request_id, { copy: true });
  fact("合作方编号 partnerId", row.partner_id, { copy: true });
  fact("收款方 receiverId", row.receiver_id, { copy: true });
  fact("金额 amount", row.amount && `${row.amount} ${row.currency || ""}`);
  fact("网关订单号 orderId", row.gateway_order_id, { copy: true, marked: true });
  fact("网关状态 status", row.gateway_status, { marked: true });
  fact("HTTP", row.http_status);
  fact("签名 signature", row.verified == null ? "" : row.verified ? "已验证 verified" : "未通过 failed");
  fact("状态 state", row.state);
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
  const voucher = $("voucher");
  const hasVoucher = row.kind === "order" && row.outcome === "success" && row.gateway_order_id && isVerified(row);
  voucher.hidden = !hasVoucher;
  if (hasVoucher) voucher.href = voucherHref(row);
  else voucher.removeAttribute("href");
  markOpenRow();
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
    // Still unsettled, the order's outcome is still unknown, whatever the query's answer said.
    $("detail-reason").className = "verdict " + outcomeVerdictClass("unknown");
    $("detail-reason").textContent = `${outcomeWords("unknown")} · 查询未能结算 · the query did not settle it: ` +
      `${answer.zh} · ${answer.en}`;
  }
  await Promise.all([showPage(), showTotals(), showAttention()]);
}

// Filters apply as they change; typing waits for a pause.
function refilter() {
  pages = [0];
  showPage();
  showTotals().catch(() => {});
}
let typing = 0;
function refilterSoon() {
  clearTimeout(typing);
  typing = setTimeout(refilter, 300);
}
form.addEventListener("submit", (ev) => {
  ev.preventDefault();
  clearTimeout(typing);
  refilter();
});
form.addEventListener("change", (ev) => {
  if (ev.target.tagName === "SELECT") refilter();
});
$("f-request").addEventListener("input", refilterSoon);
$("f-day").addEventListener("input", refilterSoon);
$("f-desk").addEventListener("input", refilterSoon);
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
$("detail-close").addEventListener("click", closeRow);
document.addEventListener("keydown", (ev) => { if (ev.key === "Escape" && !$("detail").hidden) closeRow(); });

gatewayBadge();
const params = new URLSearchParams(location.search);
if (params.get("view") === "attention") {
  form.elements.namedItem("kind").value = ATTENTION.kind;
  // The outcomes come from the server; the filter waits for its option.
  const select = $("f-outcome");
  select.dataset.wanted = ATTENTION.outcome;
  select.append(new Option(outcomeWords(ATTENTION.outcome), ATTENTION.outcome));
  select.value = ATTENTION.outcome;
}
if (params.get("desk")) form.elements.namedItem("desk").value = params.get("desk");
// This console's own desk first among the suggestions.
getJson("/status/state").then((state) => offerDesks([state.settings.desk]))
  .catch(() => {})
  .then(() => getJson(API + "desks"))
  .then((d) => offerDesks(d.desks))
  .catch(() => {});
fillOutcomes().then(() => {
  // The placeholder option the attention view added, once the server's list is in.
  const select = $("f-outcome");
  const seen = new Set();
  for (const o of [...select.options]) {
    if (seen.has(o.value)) o.remove();
    else seen.add(o.value);
  }
}).catch(() => {});
showPage();
showTotals().catch(() => {});
showAttention().catch(() => {});
const wanted = params.get("row");
if (wanted) showRow(wanted);
