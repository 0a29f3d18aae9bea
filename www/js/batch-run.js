// The payout page's run: confirmed by typing the number of rows to send (and
// the total above the large-amount threshold), created on the server from the
// file checked again there, then started, watched, paused, resumed,
// cancelled, settled and exported. A run is shown at /batch?run=ID.
//
// Progress is read by asking the server every second rather than through a
// stream of events: a poll works through every proxy, holds no connection
// per watcher between polls, and leaves the server's connection limits as
// they are.
import { batchState } from "./batch-page.js";
import { cell, visible } from "./visible.js";
import { localTime } from "./local-time.js";
import { ROW_OUTCOMES, rowBadge, rowWords, runStateText } from "./run-words.js";

const API = "/batch/api/runs";
const $ = (id) => document.getElementById(id);
const section = $("run");
const confirmForm = $("run-confirm");
const view = $("run-view");
let largeAmount = "100000.00";
let shown = 0; // the run on the page
let timer = 0;

function say(kind, text) {
  const v = $("run-verdict");
  v.className = "verdict " + kind;
  v.textContent = text;
}

// Exact cents of a "1234.50" amount (BigInt: no floating point for money).
function cents(text) {
  const m = /^(\d+)(?:\.(\d{1,2}))?$/.exec(String(text).replace(/[,\s]/g, ""));
  if (!m) return null;
  return BigInt(m[1]) * 100n + BigInt((m[2] || "0").padEnd(2, "0"));
}

// The currencies whose total must be typed (the check's totals above the threshold).
function largeCurrencies(checked) {
  const limit = cents(largeAmount);
  return (checked.totals || []).filter((t) => limit !== null && cents(t.total) > limit).map((t) => t.currency);
}

function showConfirm() {
  const ready = batchState.ready && !shown;
  confirmForm.hidden = !ready;
  if (!ready) {
    $("confirm-again-field").hidden = true;
    $("confirm-again").checked = false;
    return;
  }
  const large = largeCurrencies(batchState.checked);
  $("confirm-total-field").hidden = large.length === 0;
  $("confirm-total-currencies").textContent = large.join("; ");
}

async function confirmRun(ev) {
  ev.preventDefault();
  const query = new URLSearchParams({
    merchantId: batchState.merchantId,
    partnerId: batchState.partnerId,
    fileName: batchState.fileName,
    rows: $("confirm-rows").value.trim(),
    total: $("confirm-total").value.trim(),
    drop: [...batchState.dropped].join(","),
    ack: [...batchState.acknowledged].join(","),
    again: !$("confirm-again-field").hidden && $("confirm-again").checked ? "1" : "0",
  });
  const button = $("confirm-run");
  button.disabled = true;
  try {
    const res = await fetch(API + "?" + query, {
      method: "POST", body: batchState.bytes, credentials: "same-origin", cache: "no-store", headers: { "Content-Type": "text/csv" },
    });
    const answer = await res.json().catch(() => null);
    if (res.status !== 201 || !answer) {
      $("run-state").textContent = "未创建批次：" + visible((answer && answer.error) || "HTTP " + res.status);
      // An earlier run came from this file: sending it again takes a second, explicit confirmation.
      if (answer && answer.earlier) $("confirm-again-field").hidden = false;
      return;
    }
    history.pushState(null, "", "/batch?run=" + answer.id);
    openRun(answer.id);
  } finally {
    button.disabled = false;
  }
}


function showRows(rows) {
  const body = $("run-rows").tBodies[0];
  body.replaceChildren();
  for (const r of rows) {
    const tr = document.createElement("tr");
    tr.className = "row outcome-" + r.outcome.replace(/ /g, "-");
    tr.dataset.line = r.line;
    tr.dataset.outcome = r.outcome;
    cell(tr, "", "outcome", "结果 Outcome").append(rowBadge(r.outcome));
    cell(tr, `${r.amount} ${r.currency}`, "mono amount", "金额 Amount");
    cell(tr, r.line, "mono line", "行 Line");
    cell(tr, r.receiver_id, "mono receiver", "收款方 receiverId");
    cell(tr, r.request_id, "mono request", "请求流水号 requestId");
    cell(tr, r.gateway_order_id, "mono order-id", "网关订单号 orderId");
    cell(tr, [r.code, r.message].filter(Boolean).join(" "), "message", "信息 Message");
    cell(tr, localTime(r.time), "time", "时间 Time");
    body.append(tr);
  }
}

// The count of each outcome, with its look: "✔ 成功 success 12".
function showCounts(counts) {
  const box = $("r-counts");
  box.replaceChildren();
  for (const [code, n] of Object.entries(counts)) {
    const item = document.createElement("span");
    item.className = "run-count";
    item.dataset.outcome = code;
    const count = document.createElement("span");
    count.className = "mono";
    count.textContent = String(n);
    item.append(rowBadge(code), " ", count);
    box.append(item, " ");
  }
  if (!box.childElementCount) box.textContent = "–";
}

// Which buttons a run in this state offers, and for each it does not, why.
function actionsFor(run, live, unknown) {
  const ended = ["cancelled", "finished"].includes(run.state);
  const why = {};
  if (run.state !== "ready") why.start = "只能开始待发送的批次 only a ready run starts";
  else if (live) why.start = "正在发送 already sending";
  if (run.state !== "sending" || !live) why.pause = "未在发送 not sending";
  else if (live.stopping) why.pause = "正在停止 stopping";
  if (!["paused", "interrupted"].includes(run.state)) why.resume = "只能继续已暂停或中断的批次 only a paused or interrupted run resumes";
  else if (live) why.resume = "请等待当前操作结束 wait for the current work";
  else if (unknown > 0) why.resume = `${unknown} 行结果未知，请先查询 settle first`;
  if (!["paused", "interrupted", "unsettled", "cancelled"].includes(run.state)) why.settle = "发送中或未开始时不查询 not while sending or before the start";
  else if (live) why.settle = "正在查询 settling";
  else if (unknown === 0) why.settle = "没有结果未知的行 no unknown rows";
  if (ended) why.cancel = "批次已结束 the run has ended";
  else if (live && live.stopping) why.cancel = "正在停止 stopping";
  return why;
}

const ACTION_NAMES = { start: "开始 Start", pause: "暂停 Pause", resume: "继续 Resume", settle: "查询 Settle", cancel: "取消 Cancel" };

function showActions(run, live, unknown) {
  const why = actionsFor(run, live, unknown);
  const lines = [];
  for (const b of $("run-actions").querySelectorAll("button[data-action]")) {
    const reason = why[b.dataset.action];
    b.disabled = Boolean(reason);
    b.title = reason || "";
    if (reason) b.setAttribute("aria-describedby", "run-why");
    else b.removeAttribute("aria-describedby");
    // A reason worth reading: the one that stops a button the operator may be looking for.
    if (reason && ["resume", "settle"].includes(b.dataset.action) && STOPPED.includes(run.state)) lines.push(`${ACTION_NAMES[b.dataset.action]}：${reason}`);
  }
  $("run-why").textContent = lines.join(" · ");
  $("run-why").hidden = lines.length === 0;
}

// The states where a run waits on the operator: why resume or settle is refused is said there.
const STOPPED = ["paused", "interrupted", "unsettled"];

// "2.5 笔/秒 rows/s"; "约 1 分 05 秒 about 1 min 05 s".
function timeLeft(seconds) {
  const s = Math.max(0, Math.ceil(seconds));
  if (s < 60) return `约 ${s} 秒 about ${s} s`;
  const m = Math.floor(s / 60);
  const rest = String(s % 60).padStart(2, "0");
  return `约 ${m} 分 ${rest} 秒 about ${m} min ${rest} s`;
}

function showRun(r) {
  const run = r.run;
  const unknown = r.unknown + r.sending;
  $("r-id").textContent = "#" + run.id + " · " + visible(run.file_name || "") + " · " + localTime(run.created_at);
  let state = visible(runStateText(run));
  if (r.live) state += r.live.settling ? " · 正在查询 settling" : r.live.stopping ? " · 在途订单完成后停止 stopping" : "";
  $("r-state").textContent = state;
  $("r-state").dataset.state = run.state;
  $("r-state").dataset.live = r.live ? (r.live.settling ? "settling" : "sending") : "";
  showCounts(r.counts);
  $("r-sent").textContent = r.sent_amounts.map((s) => `${s.amount} ${s.currency}`).join(" · ") || "0";
  const done = r.rows_in_all - r.queued;
  $("r-done").textContent = `${done} / ${r.rows_in_all}`;
  $("r-bar").max = Math.max(1, r.rows_in_all);
  $("r-bar").value = done;
  $("r-rate").textContent = r.live ? `${r.live.rate.toFixed(1)} 笔/秒 rows/s` : "–";
  $("r-left").textContent = r.live && r.live.rate > 0 ? timeLeft(r.live.seconds_left) : "–";
  $("r-updated").textContent = localTime(new Date().toISOString());
  $("run-export").href = `${API}/${run.id}/export`;
  $("run-export").setAttribute("download", `run-${run.id}-results.csv`);
  if (unknown > 0 && !r.live && run.state !== "sending")
    say("warn", `${unknown} 行结果未知：请先查询，再继续 · ${unknown} row(s) unknown: settle them before resuming`);
  else if (run.state === "finished") say("ok", "本批已完成 · the run is finished");
  else say("", "");
  showActions(run, r.live, unknown);
  showRows(r.rows);
}

async function poll() {
  clearTimeout(timer);
  if (!shown) return;
  try {
    const filter = $("run-filter").value;
    const res = await fetch(`${API}/${shown}?limit=500${filter ? "&outcome=" + encodeURIComponent(filter) : ""}`, { cache: "no-store" });
    if (res.ok) showRun(await res.json());
    else say("error", "无法读取批次 · the run cannot be read: HTTP " + res.status);
  } catch (err) {
    say("error", "无法读取批次 · the run cannot be read: " + visible(String((err && err.message) || err)));
  }
  timer = setTimeout(poll, 1000);
}

function openRun(id) {
  shown = Number(id);
  section.hidden = false;
  confirmForm.hidden = true;
  view.hidden = false;
  poll();
  listRuns();
}

async function act(action) {
  const res = await fetch(`${API}/${shown}/${action}`, { method: "POST", cache: "no-store" });
  const answer = await res.json().catch(() => null); // read whole either way
  if (!res.ok) say("error", visible((answer && answer.error) || "HTTP " + res.status));
  poll();
}

async function listRuns() {
  const res = await fetch(API, { cache: "no-store" }).catch(() => null);
  if (!res || !res.ok) return;
  const answer = await res.json();
  largeAmount = answer.large_amount || largeAmount;
  const body = $("runs-list").tBodies[0];
  body.replaceChildren();
  for (const run of answer.runs) {
    const tr = document.createElement("tr");
    const a = document.createElement("a");
    a.href = "/batch?run=" + run.id;
    a.textContent = "#" + run.id;
    tr.append(document.createElement("td"));
    tr.firstChild.append(a);
    cell(tr, localTime(run.created_at), "time");
    cell(tr, run.file_name);
    cell(tr, run.row_count, "mono");
    cell(tr, runStateText(run), "state").dataset.state = run.state;
    body.append(tr);
  }
  if (answer.runs.length) section.hidden = false;
  showConfirm();
}

function fillFilter() {
  const select = $("run-filter");
  for (const code of ROW_OUTCOMES) select.append(new Option(rowWords(code), code));
}

fillFilter();
confirmForm.addEventListener("submit", confirmRun);
section.addEventListener("batch:state", showConfirm);
$("run-filter").addEventListener("change", poll);
for (const b of $("run-actions").querySelectorAll("button[data-action]"))
  b.addEventListener("click", () => act(b.dataset.action));

const asked = new URLSearchParams(location.search).get("run");
if (asked && /^\d+$/.test(asked)) openRun(asked);
else listRuns();
