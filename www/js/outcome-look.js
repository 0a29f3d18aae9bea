// An order's outcome looks the same on every page: one colour class, one
// icon and one word in each language. Failed (the gateway's anomaly) is red
// with a cross; unknown is amber with a question mark; not placed is grey.
//
// outcomeLook(code) -> { cls, icon, zh, en }; outcomeBadge(code) -> <span>.
// The classes are in console.css (.outcome-badge and .look-*).

const LOOKS = {
  success: { cls: "look-success", icon: "\u2714\uFE0E", zh: "成功", en: "success" },
  anomaly: { cls: "look-failed", icon: "\u2716\uFE0E", zh: "失败", en: "failed" },
  failed: { cls: "look-failed", icon: "\u2716\uFE0E", zh: "失败", en: "failed" },
  "not placed": { cls: "look-not-placed", icon: "\u2205", zh: "未下单", en: "not placed" },
  "not sent": { cls: "look-not-placed", icon: "\u2205", zh: "未发出", en: "not sent" },
  unknown: { cls: "look-unknown", icon: "?", zh: "结果未知", en: "unknown" },
  sending: { cls: "look-sending", icon: "\u2026", zh: "发送中", en: "sending" },
};

export function outcomeLook(code) {
  const look = LOOKS[code];
  if (look) return { ...look };
  const text = String(code ?? "");
  return { cls: "look-other", icon: "\u2022", zh: text, en: text };
}

// The outcome's words, "✔ 成功 success", for a text cell or a line.
export function outcomeWords(code) {
  const l = outcomeLook(code);
  return `${l.icon} ${l.zh} ${l.en}`;
}

export function outcomeBadge(code) {
  const l = outcomeLook(code);
  const span = document.createElement("span");
  span.className = "outcome-badge " + l.cls;
  span.dataset.outcome = String(code ?? "");
  const icon = document.createElement("span");
  icon.className = "outcome-icon";
  icon.setAttribute("aria-hidden", "true");
  icon.textContent = l.icon;
  const zh = document.createElement("span");
  zh.textContent = l.zh;
  const en = document.createElement("span");
  en.lang = "en";
  en.className = "outcome-en";
  en.textContent = l.en;
  span.append(icon, " ", zh, " ", en);
  return span;
}

// The verdict banner class (console.css .verdict.*) an outcome takes.
export function outcomeVerdictClass(code) {
  return { success: "ok", anomaly: "error", failed: "error", unknown: "warn", sending: "pending" }[code] || "grey";
}
