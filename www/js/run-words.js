// A payout run's words, the same on the payout page and the history: its
// state and why it paused in Chinese and English, and the look of a run row
// that was never sent (queued, dropped, cancelled) beside the four outcomes.
import { outcomeBadge, outcomeLook, outcomeWords } from "./outcome-look.js";

export const STATE_WORDS = {
  ready: "待发送 ready",
  sending: "发送中 sending",
  paused: "已暂停 paused",
  interrupted: "已中断 interrupted",
  unsettled: "有未知结果 unsettled",
  cancelled: "已取消 cancelled",
  finished: "已完成 finished",
};

export const PAUSE_WORDS = {
  operator: "操作员暂停 by the operator",
  "brake: unknowns in a row": "连续 5 笔结果未知，自动暂停 five unknown outcomes in a row",
  "brake: gateway unreachable": "无法连接网关，自动暂停 the gateway cannot be reached",
  "journal refused": "日志拒绝记录，自动暂停 the journal refused a row",
};

// "已暂停 paused：操作员暂停 by the operator".
export function runStateText(run) {
  let text = STATE_WORDS[run.state] || String(run.state ?? "");
  if (run.state === "paused") text += "：" + (PAUSE_WORDS[run.paused_why] || String(run.paused_why || ""));
  return text;
}

// A run row's states that are no outcome of an order.
const ROW_LOOKS = {
  queued: { cls: "look-other", icon: "\u25CB", zh: "排队", en: "queued" },
  dropped: { cls: "look-not-placed", icon: "\u2205", zh: "已删除", en: "dropped" },
  cancelled: { cls: "look-not-placed", icon: "\u2205", zh: "已取消", en: "cancelled" },
};

// The filter's choices: the history's outcomes, then the rows never sent.
export const ROW_OUTCOMES = ["success", "anomaly", "unknown", "sending", "not placed", "not sent", "queued", "dropped", "cancelled"];

export function rowLook(code) {
  return ROW_LOOKS[code] ? { ...ROW_LOOKS[code] } : outcomeLook(code);
}

export function rowWords(code) {
  if (!ROW_LOOKS[code]) return outcomeWords(code);
  const l = ROW_LOOKS[code];
  return `${l.icon} ${l.zh} ${l.en}`;
}

export function rowBadge(code) {
  const span = outcomeBadge(code);
  const l = ROW_LOOKS[code];
  if (!l) return span;
  span.className = "outcome-badge " + l.cls;
  span.children[0].textContent = l.icon;
  span.children[1].textContent = l.zh;
  span.children[2].textContent = l.en;
  return span;
}
