// The order page: fills in a request id (and the merchant's ids of the last
// order), checks the fields, asks for confirmation with the amount, currency
// and receiver, sends the order and remembers it for the query and voucher pages.
import { amountInWords, isPositive, normaliseAmount } from "./amount.js";
import { orderIdOf } from "./answer.js";
import { loadRecent, rememberOrder } from "./recent-orders.js";
import { newRequestId } from "./request-id.js";
import { enhance } from "./submit.js";
import { validation } from "./validate.js";
import { visible } from "./visible.js";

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
  const repeat = document.getElementById("confirm-repeat");
  const sendButton = document.getElementById("confirm-send");
  const sendLabel = Array.from(sendButton.childNodes, (n) => n.cloneNode(true));

  // What the journal holds under this request id: { rows } (the earliest
  // success first, then the others oldest first; empty when none), or
  // { unreadable: why } when the history cannot be read.
  async function journaled(requestId) {
    try {
      const res = await fetch("/history/api/operations?kind=order&limit=500&request=" + encodeURIComponent(requestId),
        { credentials: "same-origin", cache: "no-store" });
      if (!res.ok) return { unreadable: "HTTP " + res.status };
      const list = await res.json();
      if (!list || !Array.isArray(list.rows)) return { unreadable: "an answer this page does not recognise" };
      const oldest = [...list.rows].sort((a, b) => a.id - b.id);
      return { rows: [...oldest.filter((r) => r.outcome === "success"), ...oldest.filter((r) => r.outcome !== "success")] };
    } catch (err) {
      return { unreadable: String((err && err.message) || err) };
    }
  }

  // Shown at once; Send waits for the journal's answer about the request id.
  // A journal that cannot be read means nobody can say whether this order
  // went already: Send is not offered at all.
  function checkRepeat(requestId) {
    repeat.hidden = true;
    dialog.dataset.repeat = "";
    sendButton.replaceChildren(...sendLabel.map((n) => n.cloneNode(true)));
    sendButton.classList.remove("danger");
    sendButton.disabled = true;
    sendButton.hidden = false;
    return journaled(requestId).then((found) => {
      if (found.unreadable !== undefined) {
        repeat.textContent = "无法读取记录，无法确认这个请求流水号是否已发送过，因此不能发送。" +
          ` The journal cannot be read (${visible(found.unreadable)}), so nobody can tell whether this requestId ` +
          "was sent before: the order cannot be sent now.";
        repeat.hidden = false;
        dialog.dataset.repeat = "unreadable";
        sendButton.hidden = true;
        return found;
      }
      if (found.rows.length) {
        const named = found.rows.map((r) =>
          `#${r.id} ${new Date(r.started_at).toLocaleString("zh-CN", { hour12: false })} ${r.outcome}`).join("; ");
        repeat.textContent = visible(`这个请求流水号已在记录中（${named}）。再次发送可能重复付款，请先查询。 ` +
          `This requestId is already in the journal (${named}); sending it again may pay twice: query it first.`);
        repeat.hidden = false;
        dialog.dataset.repeat = "ask";
        sendButton.classList.add("danger");
      }
      sendButton.disabled = false;
      return found;
    });
  }

  // The submit the dialog is open for: one close listener for the page's
  // life, and each submit's send or decline called once.
  let asking = null;
  dialog.addEventListener("close", () => {
    const submit = asking;
    asking = null;
    if (!submit) return;
    if (dialog.returnValue === "send" && dialog.dataset.repeat !== "unreadable") submit.send();
    else submit.decline();
  });

  function confirmThenSend(send, decline) {
    const amount = normaliseAmount(field("amount").value);
    field("amount").value = amount;
    const currency = field("currency").value;
    const receiver = field("receiverId").value;
    const looked = checkRepeat(field("requestId").value);
    if (typeof dialog.showModal !== "function") {
      looked.then((found) => {
        if (found.unreadable !== undefined) {
          window.alert(repeat.textContent);
          decline();
        } else if (window.confirm(`转账 ${amount} ${currency} 给 ${visible(receiver)}？`) &&
          (!found.rows.length || window.confirm(repeat.textContent + "\n\n仍要再次发送？ Send it again anyway?"))) {
          send();
        } else {
          decline();
        }
      });
      return;
    }
    document.getElementById("confirm-amount").textContent = amount;
    document.getElementById("confirm-amount-currency").textContent = currency;
    document.getElementById("confirm-words").textContent = currency === "CNY" ? amountInWords(amount) : "";
    document.getElementById("confirm-currency").textContent = currency;
    document.getElementById("confirm-receiver").textContent = visible(receiver);
    document.getElementById("confirm-request").textContent = visible(field("requestId").value);
    dialog.returnValue = "";
    asking = { send, decline };
    dialog.showModal();
  }
  document.getElementById("confirm-cancel").addEventListener("click", () => dialog.close("cancel"));
  sendButton.addEventListener("click", () => {
    if (dialog.dataset.repeat === "unreadable" || sendButton.disabled) return;
    // A request id the journal holds needs a second confirmation.
    if (dialog.dataset.repeat === "ask") {
      dialog.dataset.repeat = "confirmed";
      sendButton.textContent = "仍要再次发送 Send again anyway";
      return;
    }
    // The last verdict goes now: the dialog's close event, which sends, comes a moment later.
    area.pending();
    dialog.close("send");
  });

  const area = enhance(form, {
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
