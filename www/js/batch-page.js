// The payout page: a CSV file chosen or dropped, its bytes posted as they are
// to /batch/api/check with the run's merchant and partner ids, then the
// preview (encoding, rows, totals per currency, the largest amount, the first
// rows) and the findings by line and column. A row in error is dropped from
// the run here, a warning acknowledged; the run's own part (confirm, send,
// progress) lives in <section id="run"> and reads batchState, told of each
// change by a "batch:state" event on that section.
import { gatewayBadge } from "./gateway-badge.js";
import { cell, visible } from "./visible.js";

const API = "/batch/api/";
const $ = (id) => document.getElementById(id);

// checked: the check's answer (null before one, or when the file was
// refused); bytes: the file as checked; dropped and acknowledged: lines.
// ready: no error left but in dropped rows, every warning acknowledged, and
// at least one row to send.
export const batchState = {
  checked: null,
  bytes: null,
  fileName: "",
  merchantId: "",
  partnerId: "",
  dropped: new Set(),
  acknowledged: new Set(),
  ready: false,
  blocker: "",
};

const form = $("batch-file");
const fileInput = $("file");
const status = $("status");
const runSection = $("run");

function say(kind, zh, en) {
  status.className = "verdict " + kind;
  status.replaceChildren(document.createTextNode(zh));
  if (en) {
    const span = document.createElement("span");
    span.className = "en";
    span.lang = "en";
    span.textContent = en;
    status.append(span);
  }
}

// A table cell; its label names it where a phone shows the row as a card.

// Whether the run may go on to its confirmation, and if not, why.
function judge() {
  const c = batchState.checked;
  batchState.ready = false;
  if (!c) {
    batchState.blocker = "请先检查文件 · check a file first";
  } else if (c.errorLines.includes(c.headerLine)) {
    batchState.blocker = "请填写本批的商户编号与合作方编号，再检查一次 · give the run its merchantId and partnerId, then check again";
  } else if (c.errorLines.some((l) => !batchState.dropped.has(l))) {
    const left = c.errorLines.filter((l) => !batchState.dropped.has(l)).length;
    batchState.blocker = `还有 ${left} 行有错误：修改文件后重新检查，或删除这些行 · ${left} row(s) in error: fix the file and check again, or drop them`;
  } else if (c.warningLines.some((l) => !batchState.acknowledged.has(l) && !batchState.dropped.has(l))) {
    batchState.blocker = "还有提醒未确认 · some warnings are not acknowledged";
  } else if (c.rowCount - batchState.dropped.size <= 0) {
    batchState.blocker = "没有剩下可发送的行 · no rows are left to send";
  } else {
    batchState.ready = true;
    batchState.blocker = "";
  }
  runSection.dataset.ready = String(batchState.ready);
  $("run-state").textContent = batchState.ready
    ? `可以确认：${c.rowCount - batchState.dropped.size} 行，已删除 ${batchState.dropped.size} 行 · ready: ${c.rowCount - batchState.dropped.size} rows, ${batchState.dropped.size} dropped`
    : batchState.blocker;
  runSection.dispatchEvent(new CustomEvent("batch:state", { detail: batchState }));
}

function showPreview(c) {
  $("p-encoding").textContent = c.encoding;
  $("p-rows").textContent = String(c.rowCount);
  const totals = $("p-totals");
  totals.replaceChildren();
  if (!c.totals.length) totals.textContent = "— （没有无错误的行 · no row without errors）";
  for (const t of c.totals) {
    const line = document.createElement("div");
    line.className = "total";
    const amount = document.createElement("span");
    amount.className = "amount mono";
    amount.textContent = `${t.total} ${t.currency}`;
    line.append(amount, document.createTextNode(` · ${t.rows} 行 rows`));
    if (t.capital) {
      const words = document.createElement("span");
      words.className = "words";
      words.textContent = " " + t.capital;
      line.append(words);
    }
    totals.append(line);
  }
  $("p-largest").textContent = c.largest ? `${c.largest.amount} ${c.largest.currency}（第 ${c.largest.line} 行 line）` : "—";
  const body = $("first-rows").querySelector("tbody");
  body.replaceChildren();
  for (const r of c.rows) {
    const tr = document.createElement("tr");
    tr.dataset.line = r.line;
    if (c.errorLines.includes(r.line)) tr.className = "outcome-anomaly";
    cell(tr, String(r.line), "mono line", "行 Line");
    cell(tr, r.receiverId, "mono", "收款方 receiverId");
    cell(tr, r.amount, "mono amount", "金额 amount");
    cell(tr, r.currency, "mono", "币种 currency");
    cell(tr, r.remark, "remark", "备注 remark");
    cell(tr, r.requestId || "（创建批次时生成 generated）", "mono", "请求流水号 requestId");
    cell(tr, r.merchantId, "mono", "商户 merchantId");
    body.append(tr);
  }
  $("preview").hidden = false;
}

function rowControl(c, f) {
  const button = document.createElement("button");
  button.type = "button";
  if (f.warning) {
    button.className = "acknowledge";
    const set = () => {
      const on = batchState.acknowledged.has(f.line);
      button.textContent = on ? "已确认 Acknowledged" : "确认无误 Acknowledge";
      button.setAttribute("aria-pressed", String(on));
    };
    set();
    button.addEventListener("click", () => {
      if (batchState.acknowledged.has(f.line)) batchState.acknowledged.delete(f.line);
      else batchState.acknowledged.add(f.line);
      refreshControls();
    });
    button.refresh = set;
    return button;
  }
  button.className = "drop";
  const set = () => {
    const on = batchState.dropped.has(f.line);
    button.textContent = on ? "恢复此行 Keep" : "删除此行 Drop row";
    button.setAttribute("aria-pressed", String(on));
  };
  set();
  button.addEventListener("click", () => {
    if (batchState.dropped.has(f.line)) batchState.dropped.delete(f.line);
    else batchState.dropped.add(f.line);
    refreshControls();
  });
  button.refresh = set;
  return button;
}

function refreshControls() {
  for (const b of $("findings-table").querySelectorAll("button")) b.refresh();
  for (const tr of $("findings-table").querySelectorAll("tbody tr")) {
    tr.classList.toggle("dropped", batchState.dropped.has(Number(tr.dataset.line)));
  }
  judge();
}

function showFindings(c) {
  const body = $("findings-table").querySelector("tbody");
  body.replaceChildren();
  const rowLines = new Set();
  for (const f of c.findings) {
    const tr = document.createElement("tr");
    tr.dataset.line = f.line;
    tr.dataset.code = f.code;
    tr.className = f.warning ? "finding-warning outcome-unknown" : "finding-error outcome-anomaly";
    cell(tr, String(f.line), "mono line", "行 Line");
    cell(tr, f.column || "（整行 row）", "column", "列 Column");
    const what = cell(tr, f.zh, "what", "说明 What");
    const en = document.createElement("span");
    en.className = "en";
    en.lang = "en";
    en.textContent = " " + visible(f.en);
    what.append(en);
    const action = document.createElement("td");
    action.className = "action";
    // One control a line and kind: a row with three errors is dropped once.
    const key = f.line + (f.warning ? "w" : "e");
    if (f.line !== c.headerLine && !rowLines.has(key)) {
      rowLines.add(key);
      action.append(rowControl(c, f));
    }
    tr.append(action);
    body.append(tr);
  }
  $("findings-count").textContent =
    `${c.errorCount} 处错误，${c.warningCount} 处提醒，涉及 ${c.errorLines.length} 行 · ` +
    `${c.errorCount} error(s), ${c.warningCount} warning(s), on ${c.errorLines.length} row(s) in error`;
  const more = $("findings-more");
  more.hidden = c.findingsMore === 0;
  more.replaceChildren();
  if (c.findingsMore > 0) {
    more.append(`另有 ${c.findingsMore} 条未列出 · ${c.findingsMore} more not listed. `);
    const dropAll = document.createElement("button");
    dropAll.type = "button";
    dropAll.id = "drop-all";
    dropAll.textContent = "删除全部错误行 Drop every row in error";
    dropAll.addEventListener("click", () => {
      for (const l of c.errorLines) if (l !== c.headerLine) batchState.dropped.add(l);
      for (const l of c.warningLines) batchState.acknowledged.add(l);
      refreshControls();
    });
    more.append(dropAll);
  }
  $("findings").hidden = c.findings.length === 0;
}

function reset() {
  batchState.checked = null;
  batchState.dropped = new Set();
  batchState.acknowledged = new Set();
  $("preview").hidden = true;
  $("findings").hidden = true;
  runSection.hidden = true;
}

async function checkFile() {
  const file = fileInput.files && fileInput.files[0];
  if (!file) {
    say("error", "请先选择或拖入一个 CSV 文件。", "Choose or drop a CSV file first.");
    return;
  }
  reset();
  say("pending", "正在检查……", "Checking…");
  const button = $("check");
  button.disabled = true;
  try {
    const bytes = await file.arrayBuffer();
    const ids = new URLSearchParams({ merchantId: $("merchantId").value.trim(), partnerId: $("partnerId").value.trim() });
    const res = await fetch(API + "check?" + ids, {
      method: "POST", body: bytes, credentials: "same-origin", cache: "no-store", headers: { "Content-Type": "text/csv" },
    });
    // JSON from the check; the guard's refusal (403) is the server's plain text, shown as it is.
    const text = await res.text();
    let answer = null;
    try {
      answer = JSON.parse(text);
    } catch {
      answer = null;
    }
    if (answer && answer.refusal) {
      say("error", "文件被拒绝：" + answer.refusal.zh, "The file is refused: " + answer.refusal.en);
      return;
    }
    if (!res.ok || !answer) {
      const why = (answer && answer.error) || text.trim() || "HTTP " + res.status;
      say("error", "检查失败。", "The check failed: " + visible(why));
      return;
    }
    Object.assign(batchState, { checked: answer, bytes, fileName: file.name, merchantId: ids.get("merchantId"), partnerId: ids.get("partnerId") });
    showPreview(answer);
    showFindings(answer);
    runSection.hidden = false;
    if (answer.errorCount > 0) {
      say("error", `有 ${answer.errorLines.length} 行有错误，见下方列表。`, `${answer.errorLines.length} row(s) in error: see the findings below.`);
    } else if (answer.warningCount > 0) {
      say("warn", `检查通过，有 ${answer.warningCount} 处提醒需要确认。`, `Checked: ${answer.warningCount} warning(s) to acknowledge.`);
    } else {
      say("ok", `检查通过：${answer.rowCount} 行。`, `Checked: ${answer.rowCount} rows, no findings.`);
    }
    judge();
  } catch (err) {
    say("error", "检查失败。", "The check failed: " + visible(String((err && err.message) || err)));
  } finally {
    button.disabled = false;
  }
}

form.addEventListener("submit", (ev) => {
  ev.preventDefault();
  checkFile();
});
fileInput.addEventListener("change", () => {
  const file = fileInput.files && fileInput.files[0];
  $("file-name").textContent = file ? `${visible(file.name)} · ${file.size} 字节 bytes` : "";
  reset();
});

// Dropping a file on the picker chooses it, as the file input would.
const drop = $("drop");
drop.addEventListener("dragover", (ev) => {
  ev.preventDefault();
  drop.classList.add("dragging");
});
drop.addEventListener("dragleave", () => drop.classList.remove("dragging"));
drop.addEventListener("drop", (ev) => {
  ev.preventDefault();
  drop.classList.remove("dragging");
  if (!ev.dataTransfer || !ev.dataTransfer.files.length) return;
  fileInput.files = ev.dataTransfer.files;
  fileInput.dispatchEvent(new Event("change"));
});

gatewayBadge();
