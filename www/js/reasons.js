// What the journal says happened to an operation (the X-Journal-Reason of its
// answer, the reason of its history row), in Chinese and English. kind is the
// verdict line's look: "bad" (red: the answer cannot be trusted), "unknown"
// (the outcome must be settled by a query), "error", or "ok".
export const REASONS = {
  "could not connect": { kind: "error", zh: "无法连接网关：订单未发出", en: "Could not connect to the gateway: nothing was sent" },
  "tls trust failed": { kind: "error", zh: "网关的 TLS 证书不受信任：订单未发出", en: "TLS trust failed: the gateway's certificate is not trusted; nothing was sent" },
  "not sendable": { kind: "error", zh: "请求无法发出：未发送", en: "The request could not be sent: nothing was sent" },
  "http error": { kind: "unknown", zh: "网关答复了 HTTP 错误：结果未知，请查询", en: "The gateway answered with an HTTP error: outcome unknown, query it" },
  "bad signature": { kind: "bad", zh: "签名未通过验证：此答复不可信", en: "The signature did not verify: the answer cannot be trusted" },
  "no signed answer": { kind: "unknown", zh: "网关没有返回签名的答复：结果未知，请查询", en: "No signed answer: outcome unknown, query it" },
  "answer not opened": { kind: "unknown", zh: "网关的答复无法打开：结果未知，请查询", en: "The gateway's answer could not be opened: outcome unknown, query it" },
  "transport lost": { kind: "unknown", zh: "结果未知：请求已发出但没有答复，请查询，切勿重发", en: "Unknown outcome: the request left but no answer came back; query it, do not send it again" },
  "console stopped": { kind: "unknown", zh: "操作台在发送途中停止：结果未知，请查询", en: "The console stopped mid-flight: outcome unknown, query it" },
  // After the request may have left; a row "not sent" says it never did (reasonText).
  "abandoned": { kind: "unknown", zh: "操作台内部失败，操作已中止：结果未知，请查询", en: "The console failed inside and abandoned the operation: outcome unknown, query it" },
  "body cut short": { kind: "error", zh: "表单没有完整送达：订单未发出", en: "The form did not arrive whole: nothing was sent" },
  "verified": { kind: "ok", zh: "答复已验证", en: "The answer is verified" },
};

// The text for a reason code, or null for one this page does not know; the
// row's state, where known, tells an abandonment before sending from one after.
export function reasonText(code, httpStatus, state) {
  const r = REASONS[code];
  if (!r) return null;
  if (code === "abandoned" && state === "not sent") {
    return { kind: "error", zh: "操作台内部失败，操作已中止：未发出", en: "The console failed inside before sending and abandoned the operation: nothing was sent" };
  }
  if (code === "http error" && httpStatus) {
    return { ...r, zh: `网关答复了 HTTP ${httpStatus}：结果未知，请查询`, en: `The gateway answered HTTP ${httpStatus}: outcome unknown, query it` };
  }
  return r;
}
