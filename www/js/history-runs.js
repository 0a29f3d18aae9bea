// The history's list of payout runs, newest first: each run's state, rows,
// totals and when it was made, linked to its page on /batch. The rows a run
// sent are in the history's own list as orders.
import { localTime } from "./local-time.js";
import { cell, visible } from "./visible.js";
import { runStateText } from "./run-words.js";

const SHOWN = 10; // the newest runs; the payout page lists them all


function totalsText(totals) {
  return (Array.isArray(totals) ? totals : []).map((t) => `${t.total} ${t.currency}`).join(" · ");
}

async function showRuns() {
  const res = await fetch("/batch/api/runs", { cache: "no-store", credentials: "same-origin" }).catch(() => null);
  const section = document.getElementById("runs");
  if (!res || !res.ok) {
    document.getElementById("runs-count").textContent = "无法读取批次 · the runs cannot be read";
    return;
  }
  const answer = await res.json();
  const runs = [...answer.runs].sort((a, b) => b.id - a.id);
  const body = document.getElementById("runs-table").tBodies[0];
  body.replaceChildren();
  for (const run of runs.slice(0, SHOWN)) {
    const tr = document.createElement("tr");
    tr.dataset.run = run.id;
    const link = document.createElement("a");
    link.href = "/batch?run=" + run.id;
    link.textContent = "#" + run.id;
    cell(tr, "", "mono run-id", "批次 Run").append(link);
    cell(tr, runStateText(run), "state", "状态 State").dataset.state = run.state;
    cell(tr, run.row_count, "mono", "行数 Rows");
    cell(tr, totalsText(run.totals), "mono amount", "合计 Totals");
    cell(tr, localTime(run.created_at), "time", "创建 Created");
    cell(tr, run.file_name, "file", "文件 File");
    body.append(tr);
  }
  document.getElementById("runs-count").textContent = runs.length > SHOWN
    ? `共 ${runs.length} 个批次，显示最新 ${SHOWN} 个 · ${runs.length} runs, the newest ${SHOWN} shown`
    : `共 ${runs.length} 个批次 · ${runs.length} runs`;
  section.hidden = runs.length === 0;
}

showRuns();
