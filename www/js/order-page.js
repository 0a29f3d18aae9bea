// The order page: fills in a request id (and the merchant's ids of the last
// order), checks the fields, asks for confirmation with the amount, currency
// and receiver, sends the order and remembers it for the query and voucher pages.
import { amountInWords, isPositive, normaliseAmount } from "./amount.js";
import { orderIdOf } from "./answer.js";
import { loadRecent, rememberOrder } from "./recent-orders.js";
import { newRequestId } from "./request-id.js";
import { enhance } from "./submit.js";
import { validation } from "./validate.js";

export function orderPage(form) {
  const field = (name) => form.elements.namedItem(name);

  function startNewRequest() {
    field("requestId").value = newRequestId();
  }

  // Start-up: a fresh request id; the merchant and partner of the last order.
  const last = loadRecent()[0];
  if (last) {
    if (!field("merchantId").value) field("merchantId").value = last.merchantId;
    if (!field("partnerId").value) field("partnerId").value = last.partnerId;
  }
  if (!field("requestId").value) startNewRequest();
  const renew = document.getElementById("newRequestId");
  renew.hidden = false;
  renew.addEventListener("click", () => {
    startNewRequest();
    field("requestId").dispatchEvent(new Event("input"));
  });

  // Tidy what was typed once the operator leaves a field.
  for (const input of form.querySelectorAll("input.mono")) {
    input.addEventListener("change", () => { input.value = input.value.trim(); });
  }
  field("amount").addEventListener("change", (ev) => { ev.target.value = normaliseAmount(ev.target.value); });
  field("currency").addEventListener("change", (ev) => { ev.target.value = ev.target.value.trim().toUpperCase(); });

  const check = validation(form, {
    amount: (v) => (isPositive(v) ? "" : "金额须大于零 · the amount must be above zero"),
  });

  // Confirmation in a dialog of the page; window.confirm where dialogs are missing.
  const dialog = document.getElementById("confirm");
  function confirmThenSend(send) {
    const amount = normaliseAmount(field("amount").value);
    field("amount").value = amount;
    const currency = field("currency").value;
    const receiver = field("receiverId").value;
    if (typeof dialog.showModal !== "function") {
      if (window.confirm(`转账 ${amount} ${currency} 给 ${receiver}？`)) send();
      return;
    }
    document.getElementById("confirm-amount").textContent = amount;
    document.getElementById("confirm-amount-currency").textContent = currency;
    document.getElementById("confirm-words").textContent = currency === "CNY" ? amountInWords(amount) : "";
    document.getElementById("confirm-currency").textContent = currency;
    document.getElementById("confirm-receiver").textContent = receiver;
    document.getElementById("confirm-request").textContent = field("requestId").value;
    dialog.returnValue = "";
    dialog.showModal();
    dialog.addEventListener("close", () => { if (dialog.returnValue === "send") send(); }, { once: true });
  }
  document.getElementById("confirm-cancel").addEventListener("click", () => dialog.close("cancel"));
  document.getElementById("confirm-send").addEventListener("click", () => dialog.close("send"));

  enhance(form, {
    check,
    before: confirmThenSend,
    after(answer, sent, area) {
      if (!answer || !answer.operated) return; // the order never went to the gateway
      rememberOrder({
        merchantId: sent.merchantId,
        partnerId: sent.partnerId,
        requestId: sent.requestId,
        receiverId: sent.receiverId,
        amount: sent.amount,
        currency: sent.currency,
        orderId: orderIdOf(answer.body),
        verdict: answer.kind,
      });
      // The gateway has seen this requestId: the next order gets a new one. After an
      // error the id stays, so that sending again cannot place the order twice.
      if (answer.kind === "ok" || answer.kind === "warn") {
        startNewRequest();
        // A success leaves nothing of this transfer to send again by a second click.
        if (answer.kind === "ok") for (const name of ["amount", "receiverId", "remark"]) field(name).value = "";
        area.note(`已记下这笔订单（${sent.requestId}），可到“转账查询”查看；下一笔订单已换用新的请求流水号。` +
          " This order is kept for the query page; the next order has a new requestId.");
      } else {
        area.note(`已记下这笔订单（${sent.requestId}），可到“转账查询”核实结果。再次提交会沿用同一流水号。` +
          " Kept for the query page; sending again reuses the same requestId.");
      }
    },
  });
}
