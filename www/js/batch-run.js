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
import { visible } from "./visible.js";

const API = "/batch/api/runs";
const $ = (id) => document.getElementById(id);
const section = $("run");
const confirmForm = $("run-confirm");
const view = $("run-view");
let largeAmount = "100000.00";
let shown = 0; // the run on the page
let timer = 0;

const STATE_WORDS = {
  ready: "待发送 ready",
  sending: "发送中 sending",
  paused: "已暂停 paused",
  interrupted: "已中断 interrupted",
  unsettled: "有未知结果 unsettled",
  cancelled: "已取消 cancelled",
  finished: "已完成 finished",
};
const PAUSE_WORDS = {
  operator: "操作员暂停 by the operator",
  "brake: unknowns in a row": "连续 5 笔结果未知，自动暂停 five unknown outcomes in a row",
  "brake: gateway unreachable": "无法连接网关，自动暂停 the gateway cannot be reached",
  "journal refused": "日志拒绝记录，自动暂停 the journal refused a row",
};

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

function cell(tr, text, cls) {
  const td = document.createElement("td");
  td.textContent = visible(String(text ?? ""));
  if (cls) td.className = cls;
  tr.append(td);
  return td;
}

function showRows(rows) {
  const body = $("run-rows").tBodies[0];
  body.replaceChildren();
  for (const r of rows) {
    const tr = document.createElement("tr");
    tr.className = "outcome-" + r.outcome.replace(/ /g, "-");
    tr.dataset.line = r.line;
    cell(tr, r.line, "mono");
    cell(tr, r.receiver_id, "mono");
    cell(tr, r.amount, "mono amount");
    cell(tr, r.currency, "mono");
    cell(tr, r.request_id, "mono");
    cell(tr, r.outcome, "outcome");
    cell(tr, r.gateway_order_id, "mono");
    cell(tr, [r.code, r.message].filter(Boolean).join(" "));
    body.append(tr);
  }
}

// Which buttons a run in this state offers.
function showActions(run, live, unknown) {
  const can = {
    start: run.state === "ready" && !live,
    pause: run.state === "sending" && live && !live.stopping,
    resume: (run.state === "paused" || run.state === "interrupted") && !live && unknown === 0,
    settle: ["paused", "interrupted", "unsettled", "cancelled"].includes(run.state) && !live && unknown > 0,
    cancel: !["cancelled", "finished"].includes(run.state) && !(live && live.stopping),
  };
  for (const b of $("run-actions").querySelectorAll("button[data-action]")) b.disabled = !can[b.dataset.action];
}

function showRun(r) {
  const run = r.run;
  const unknown = r.unknown + r.sending;
  $("r-id").textContent = "#" + run.id + " · " + visible(run.file_name || "");
  let state = STATE_WORDS[run.state] || run.state;
  if (run.state === "paused") state += "：" + (PAUSE_WORDS[run.paused_why] || visible(run.paused_why));
  if (r.live) state += r.live.settling ? " · 正在查询 settling" : r.live.stopping ? " · 在途订单完成后停止 stopping" : "";
  $("r-state").textContent = state;
  $("r-state").dataset.state = run.state;
  $("r-state").dataset.live = r.live ? (r.live.settling ? "settling" : "sending") : "";
  $("r-counts").textContent = Object.entries(r.counts).map(([k, n]) => `${k} ${n}`).join(" · ");
  $("r-sent").textContent = r.sent_amounts.map((s) => `${s.currency} ${s.amount}`).join(" · ") || "0";
  const done = r.rows_in_all - r.queued;
  $("r-bar").max = Math.max(1, r.rows_in_all);
  $("r-bar").value = done;
  $("r-rate").textContent = r.live ? `${r.live.rate.toFixed(1)} 笔/秒 rows/s` : "–";
  $("r-left").textContent = r.live && r.live.rate > 0 ? `约 ${Math.ceil(r.live.seconds_left)} 秒 about ${Math.ceil(r.live.seconds_left)} s` : "–";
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
    cell(tr, new Date(run.created_at).toLocaleString());
    cell(tr, run.file_name);
    cell(tr, run.row_count, "mono");
    cell(tr, STATE_WORDS[run.state] || run.state);
    body.append(tr);
  }
  if (answer.runs.length) section.hidden = false;
  showConfirm();
}

confirmForm.addEventListener("submit", confirmRun);
section.addEventListener("batch:state", showConfirm);
$("run-filter").addEventListener("change", poll);
for (const b of $("run-actions").querySelectorAll("button[data-action]"))
  b.addEventListener("click", () => act(b.dataset.action));

const asked = new URLSearchParams(location.search).get("run");
if (asked && /^\d+$/.test(asked)) openRun(asked);
else listRuns();
