// Above the answer's JSON: what an operator reads first (status, the ids,
// amount and currency, receiver), a copy button for each id, and a voucher
// shown as the document it is, with a print button (the print style sheet
// prints the voucher alone).
import { summaryOf } from "./answer.js";
import { bilingualTerm } from "./labels.js";
import { visible, visibleBlock } from "./visible.js";

const ROWS = [
  ["status", "状态", "status", false],
  ["orderId", "网关订单号", "orderId", true],
  ["amount", "金额", "amount", false],
  ["receiverId", "收款方", "receiverId", false],
  ["requestId", "请求流水号", "requestId", true],
  ["code", "网关代码", "code", false],
  ["errorMsg", "网关说明", "message", false],
];

async function copy(text, button) {
  let ok = false;
  try {
    await navigator.clipboard.writeText(text);
    ok = true;
  } catch {
    ok = false;
  }
  button.textContent = ok ? "已复制 Copied" : "未能复制 · copy by hand";
  setTimeout(() => { button.textContent = "复制 Copy"; }, 2000);
}

// The summary list and the voucher block, made once before the answer text.
function parts(pre) {
  let list = document.getElementById("summary");
  if (!list) {
    list = document.createElement("dl");
    list.id = "summary";
    list.className = "summary";
    pre.before(list);
  }
  let voucher = document.getElementById("voucher");
  if (!voucher) {
    voucher = document.createElement("section");
    voucher.id = "voucher";
    voucher.className = "voucher";
    voucher.setAttribute("aria-label", "转账凭证 voucher");
    const head = document.createElement("div");
    head.className = "result-head";
    const title = document.createElement("h3");
    title.textContent = "转账凭证 Voucher";
    const print = document.createElement("button");
    print.type = "button";
    print.id = "printVoucher";
    print.textContent = "打印凭证 Print";
    print.addEventListener("click", () => window.print());
    head.append(title, print);
    const doc = document.createElement("pre");
    doc.id = "voucherText";
    doc.className = "voucher-text";
    voucher.append(head, doc);
    list.after(voucher);
  }
  return { list, voucher };
}

export function showSummary(pre, answer) {
  const { list, voucher } = parts(pre);
  const fields = answer && answer.operated ? summaryOf(answer.body) : null;
  list.replaceChildren();
  list.hidden = true;
  voucher.hidden = true;
  document.body.classList.remove("has-voucher");
  if (!fields) return;
  for (const [name, zh, en, copyable] of ROWS) {
    let value = fields[name];
    if (!value) continue;
    if (name === "amount" && fields.currency) value += " " + fields.currency;
    const row = document.createElement("div");
    row.dataset.field = name;
    const dd = document.createElement("dd");
    const shown = document.createElement("span");
    shown.className = "mono value";
    shown.textContent = visible(value);
    dd.append(shown);
    if (name === "status") row.className = answer.unverified || answer.kind === "error" ? "bad" : answer.kind;
    if (copyable) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "copy-id";
      button.textContent = "复制 Copy";
      button.setAttribute("aria-label", "复制 " + en);
      button.addEventListener("click", () => copy(value, button));
      dd.append(button);
    }
    row.append(bilingualTerm(zh, en), dd);
    list.append(row);
  }
  list.hidden = list.childElementCount === 0;
  if (fields.voucher) {
    // The voucher's "\n" are line breaks of the document.
    document.getElementById("voucherText").textContent = visibleBlock(fields.voucher);
    voucher.hidden = false;
    document.body.classList.add("has-voucher");
  }
}
