// The status page: the last start-up check with a button to run it again,
// the settings as they apply (the desk and this start's instance among
// them), the working directory, the build and the operation counts, all
// from /status/state.
import { gatewayBadge } from "./gateway-badge.js";
import { bilingualTerm } from "./labels.js";
import { localTime } from "./local-time.js";
import { visible } from "./visible.js";

const LEVELS = {
  ok: { zh: "正常", en: "ok" },
  warning: { zh: "注意", en: "warning" },
  problem: { zh: "问题", en: "problem" },
};

function fact(list, zh, en, value, mono = true) {
  const row = document.createElement("div");
  const dt = bilingualTerm(zh, en);
  const dd = document.createElement("dd");
  if (mono) dd.className = "mono";
  dd.textContent = value === "" || value === undefined || value === null ? "—" : visible(value);
  row.append(dt, dd);
  list.append(row);
}

// The check's time as the console's clock gave it, "2027/01/02 20:41:05" in
// its zone (zone_minutes east of UTC), shown as every page shows a time.
function checkTime(text, zoneMinutes) {
  const m = /^(\d{4})\/(\d\d)\/(\d\d) (\d\d):(\d\d):(\d\d)$/.exec(text || "");
  if (!m || typeof zoneMinutes !== "number") return text || "";
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  return localTime(new Date(Date.UTC(y, mo - 1, d, h, mi, s) - zoneMinutes * 60000).toISOString());
}

function showCheck(check) {
  const summary = document.getElementById("check-summary");
  const problems = check.findings.some((f) => f.level === "problem");
  const warnings = check.findings.some((f) => f.level === "warning");
  summary.className = "verdict " + (problems ? "error" : warnings ? "warn" : check.complete ? "ok" : "pending");
  summary.textContent = check.summary + (check.complete ? "" : " (gateway step still running)");
  document.getElementById("check-time").textContent = checkTime(check.ran_at, check.zone_minutes) || "—";
  const list = document.getElementById("findings");
  list.replaceChildren();
  for (const f of check.findings) {
    const item = document.createElement("li");
    item.className = "finding " + f.level;
    const level = document.createElement("span");
    level.className = "level";
    const words = LEVELS[f.level] || { zh: f.level, en: f.level };
    level.textContent = words.zh + " " + words.en;
    const text = document.createElement("span");
    text.className = "text";
    text.textContent = visible(f.text);
    item.append(level, text);
    list.append(item);
  }
}

function show(state) {
  showCheck(state.check);
  const settings = document.getElementById("settings");
  settings.replaceChildren();
  fact(settings, "网关地址", "gateway address", state.settings.gateway_url + (state.gateway.demo ? "  (demo)" : ""));
  fact(settings, "附加 CA 文件", "CA file", state.settings.ca_file || "(none)");
  if (state.settings.journal !== undefined) fact(settings, "日志文件", "journal", state.settings.journal);
  // The desk this console writes the journal's rows as, and this start of it.
  fact(settings, "台席", "desk", state.settings.desk);
  fact(settings, "实例", "console instance", state.journal && state.journal.instance);
  fact(settings, "密钥库密码", "key store password", state.settings.keystore_password, false);
  fact(settings, "远程使用", "remote use", state.settings.allow_remote ? "allowed (TRANSFER_CONSOLE_ALLOW_REMOTE=1)" : "this machine only", false);
  fact(settings, "工作目录", "working directory", state.working_directory);
  const program = document.getElementById("program");
  program.replaceChildren();
  const b = state.build;
  fact(program, "版本", "version", b.version);
  fact(program, "提交", "commit", b.commit);
  fact(program, "编译器", "compiler", b.compiler);
  fact(program, "库", "libraries", [b.openssl, b.libcurl, b.nghttp2].filter((x) => x).join(" · "));
  fact(program, "已完成操作", "operations served", state.operations.served);
  fact(program, "进行中操作", "operations in flight", state.operations.in_flight);
  // Endings the journal could not write yet: it retries them until they are.
  if (state.journal && state.journal.endings_waiting > 0) {
    fact(program, "待写入的结果", "endings waiting for the journal", state.journal.endings_waiting);
    showError(`有 ${state.journal.endings_waiting} 个操作结果尚未写入日志，操作台正在重试 · ` +
      `${state.journal.endings_waiting} endings are waiting to be written to the journal; the console keeps retrying`);
  }
  // A shared journal's server out of reach: nothing is sent until the console connects again by itself.
  if (state.journal && state.journal.problem) {
    fact(program, "日志数据库", "journal database", state.journal.problem);
    showError("日志数据库无法连接，订单暂不发送；恢复后自动重连 · " +
      "the journal's database cannot be reached: no order is sent until the console connects again by itself (" +
      state.journal.problem + ")");
  }
}

function showError(text) {
  const el = document.getElementById("status-error");
  el.textContent = text;
  el.hidden = text === "";
}

async function fetchState(method, path) {
  try {
    const res = await fetch(path, { method, credentials: "same-origin", cache: "no-store" });
    const text = await res.text();
    if (res.status !== 200) return showError("HTTP " + res.status + ": " + text);
    showError("");
    show(JSON.parse(text));
  } catch (err) {
    showError("无法连接转账操作台服务 · could not reach the console server: " + String((err && err.message) || err));
  }
}

const rerun = document.getElementById("rerun");
rerun.addEventListener("click", async () => {
  rerun.disabled = true;
  const summary = document.getElementById("check-summary");
  summary.className = "verdict pending";
  summary.textContent = "检查中…… · checking (the gateway step takes up to 5 s)";
  await fetchState("POST", "/status/check");
  rerun.disabled = false;
});

gatewayBadge();
fetchState("GET", "/status/state");
