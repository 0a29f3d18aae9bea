// Reading what an operation route wrote back. The server writes one verdict
// line ("订单状态成功", "订单状态异常" or "错误信息") and then the gateway's
// answer text unchanged, or nothing at all when the answer's signature failed.
import { visible } from "./visible.js";

const VERDICTS = {
  "订单状态成功": { kind: "ok", zh: "订单状态成功", en: "Success: the answer is verified and its status is SUCCESS" },
  "订单状态异常": { kind: "warn", zh: "订单状态异常", en: "Anomaly: the answer is verified but its status is not SUCCESS" },
  "错误信息": { kind: "error", zh: "错误信息", en: "Error: the gateway sent no signed answer" },
};

// status and text of the server's answer -> { kind, zh, en, body, operated }
// kind is "ok", "warn", "error" or "none"; body is the text after the verdict
// line; operated tells whether the operation ran (status 200) at all.
export function readAnswer(status, text) {
  if (status === 500) {
    // The console failed while it handled the operation: the request may have
    // reached the gateway, so nobody can say what happened to it.
    return {
      kind: "unknown", body: text, operated: false,
      zh: "操作台服务器答复 HTTP 500：操作中途失败，结果未知，请查询",
      en: "The console server answered HTTP 500: the operation failed part-way; outcome unknown, query it",
    };
  }
  if (status !== 200) {
    return {
      kind: "error", zh: "服务器答复 HTTP " + status, en: "The console server answered HTTP " + status,
      body: text, operated: false,
    };
  }
  if (text === "") {
    return {
      kind: "none",
      zh: "无答复：网关答复的签名未通过验证，不可信",
      en: "No answer: the gateway's answer failed its signature check; it must not be trusted",
      body: "",
      operated: true,
    };
  }
  const nl = text.indexOf("\n");
  const head = nl < 0 ? text : text.slice(0, nl);
  const verdict = VERDICTS[head];
  if (!verdict) {
    return { kind: "error", zh: "无法识别的答复", en: "An answer this page does not recognise", body: text, operated: true };
  }
  const body = nl < 0 ? "" : text.slice(nl + 1);
  if (verdict.kind === "error" && body === "") {
    return { ...verdict, zh: verdict.zh + "：网关没有返回数据", en: verdict.en + " (no data came back)", body, operated: true };
  }
  const fields = summaryOf(body);
  if (verdict.kind === "error" && fields && /^success$/i.test(fields.status)) {
    // No signature: nothing vouches for that status.
    return {
      kind: "error", unverified: true, body, operated: true,
      zh: "未验证：答复自称成功，但没有签名，不可信",
      en: "Unverified: the answer says SUCCESS but carries no signature; it must not be trusted",
    };
  }
  if (verdict.kind === "warn" && fields && (fields.code || fields.errorMsg)) {
    const why = visible([fields.code, fields.errorMsg].filter(Boolean).join(" · "));
    return { ...verdict, body, operated: true, code: fields.code || "", zh: verdict.zh + "：" + why, en: verdict.en + " (" + why + ")" };
  }
  return { ...verdict, body, operated: true };
}

// The raw text of a top-level member's value when it is a number or a literal,
// so an amount shows as the gateway wrote it (JSON.parse would make 1.10 into 1.1).
function rawScalar(text, name) {
  const m = new RegExp('"' + name + '"\\s*:\\s*(-?[0-9][0-9.eE+-]*|true|false)').exec(text);
  return m ? m[1] : "";
}

// What an operator reads first in an answer: its status, the ids, amount,
// currency and receiver, and for an anomaly the gateway's code and message.
// null when the body is not a JSON object.
export function summaryOf(body) {
  const v = parseJson(body);
  if (v === null || typeof v !== "object" || Array.isArray(v)) return null;
  const text = (name) => {
    const x = v[name];
    if (typeof x === "string") return x;
    if (typeof x === "number" || typeof x === "boolean") return rawScalar(body, name) || String(x);
    return "";
  };
  return {
    status: text("status"), orderId: text("orderId"), amount: text("amount"), currency: text("currency"),
    receiverId: text("receiverId"), requestId: text("requestId"), code: text("code"),
    errorMsg: text("errorMsg") || text("error") || text("cause"), voucher: text("voucher"),
  };
}

// The value parsed from text when it is one JSON value, else undefined.
export function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// Indents valid JSON text for reading without re-encoding it: every string,
// number and literal stays exactly as the gateway wrote it (JSON.stringify of
// the parsed value would round long numbers and decode escapes).
export function layOutJson(text) {
  const space = " \t\n\r";
  const pad = (depth) => "\n" + "  ".repeat(depth);
  let out = "";
  let depth = 0;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === "\\" ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
    } else if (space.includes(c)) {
      i++;
    } else if (c === "{" || c === "[") {
      let j = i + 1;
      while (j < text.length && space.includes(text[j])) j++;
      if (text[j] === (c === "{" ? "}" : "]")) {
        out += c + text[j];
        i = j + 1;
      } else {
        depth++;
        out += c + pad(depth);
        i++;
      }
    } else if (c === "}" || c === "]") {
      depth--;
      out += pad(depth) + c;
      i++;
    } else if (c === ",") {
      out += "," + pad(depth);
      i++;
    } else if (c === ":") {
      out += ": ";
      i++;
    } else {
      let j = i;
      while (j < text.length && !(space.includes(text[j]) || ",:{}[]\"".includes(text[j]))) j++;
      out += text.slice(i, j);
      i = j;
    }
  }
  return out;
}

// The text to show for an answer body: laid out when it is JSON, as it came otherwise.
export function showable(body) {
  return parseJson(body) === undefined ? body : layOutJson(body);
}

// The gateway's order id carried by an answer body, or "".
export function orderIdOf(body) {
  const v = parseJson(body);
  if (v === null || typeof v !== "object" || Array.isArray(v)) return "";
  return typeof v.orderId === "string" ? v.orderId : "";
}
