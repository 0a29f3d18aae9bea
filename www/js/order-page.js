// The order page: fills in a request id (and the merchant's ids of the last
// order), checks the fields, asks for confirmation with the ids, the amount
// and its capital numerals (and the amount typed again when it is large),
// sends the order, and remembers it for the query and voucher pages. After
// an unknown outcome it offers "query it now"; after a verified "not
// placed" it offers to send the same order again with the same request id.
import { amountInWords, compareAmounts, groupedAmount, isPositive, normaliseAmount } from "./amount.js";
import { orderIdOf } from "./answer.js";
import { localTime } from "./local-time.js";
import { outcomeBadge, outcomeLook } from "./outcome-look.js";
import { loadRecent, rememberOrder } from "./recent-orders.js";
import { newRequestId } from "./request-id.js";
import { enhance, journalRow, readOutcome } from "./submit.js";
import { validation } from "./validate.js";
import { visible } from "./visible.js";

// The amount above which the operator types it twice, until the console says otherwise.
const DEFAULT_LARGE_AMOUNT = "100000.00";

// Characters as the console counts them (code points, not UTF-16 units).
const characters = (text) => [...text].length;

// The remark's refusal, the same words as the console's: "" when it fits.
export function remarkRefusal(remark, limit) {
  const n = characters(remark);
  if (n <= limit) return "";
  return `备注太长：${n} / ${limit} 个字符 · the remark is too long: ${n} / ${limit} characters`;
}

// The console's threshold for a large amount (its status state), read once.
async function largeAmount() {
  try {
    const res = await fetch("/status/state", { credentials: "same-origin", cache: "no-store" });
    const state = res.ok ? await res.json() : null;
    const value = state && state.settings && state.settings.large_amount;
    return typeof value === "string" && /^[0-9]+\.[0-9]{2}$/.test(value) ? value : DEFAULT_LARGE_AMOUNT;
  } catch {
    return DEFAULT_LARGE_AMOUNT;
  }
}

// What the journal holds under this request id: { rows } (the earliest
// verified success first, then the others oldest first; empty when none),
// or { unreadable: why } when the history cannot be read. Every row is read,
// page by page, however many there are.
async function journaled(requestId) {
  try {
    const all = [];
    for (let before = 0; ;) {
      const res = await fetch("/history/api/operations?kind=order&limit=500&request=" + encodeURIComponent(requestId) +
        (before ? "&before=" + before : ""), { credentials: "same-origin", cache: "no-store" });
      if (!res.ok) return { unreadable: "HTTP " + res.status };
      const list = await res.json();
      if (!list || !Array.isArray(list.rows)) return { unreadable: "an answer this page does not recognise" };
      all.push(...list.rows);
      if (!list.next) break;
      before = list.next;
    }
    const oldest = all.sort((a, b) => a.id - b.id);
    const verifiedSuccess = (r) => r.outcome === "success" && (r.verified === 1 || Boolean(r.settled_by));
    return { rows: [...oldest.filter(verifiedSuccess), ...oldest.filter((r) => !verifiedSuccess(r))] };
  } catch (err) {
    return { unreadable: String((err && err.message) || err) };
  }
}

// "#3 2027-01-02 20:41:05 UTC+8 ✔ 成功 success", the outcome as its badge;
// rows apart by "; ".
function rowsNamed(rows) {
  return rows.flatMap((r, i) => [i ? "; " : "", visible(`#${r.id} ${localTime(r.started_at)} `), outcomeBadge(r.outcome)]);
}

export function orderPage(form) {
  const field = (name) => form.elements.namedItem(name);
  const $ = (id) => document.getElementById(id);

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
  const renew = $("newRequestId");
  renew.hidden = false;
  renew.addEventListener("click", () => {
    startNewRequest();
    field("requestId").dispatchEvent(new Event("input"));
  });
  let large = DEFAULT_LARGE_AMOUNT;
  largeAmount().then((value) => { large = value; });

  // Tidy what was typed once the operator leaves a field, and before the check.
  const tidyAmount = () => { field("amount").value = normaliseAmount(field("amount").value); };
  for (const input of form.querySelectorAll("input.mono")) {
    input.addEventListener("change", () => { input.value = input.value.trim(); });
  }
  field("amount").addEventListener("change", tidyAmount);
  field("currency").addEventListener("change", (ev) => { ev.target.value = ev.target.value.trim().toUpperCase(); });
  form.addEventListener("submit", tidyAmount); // registered before enhance's, so it runs first

  // The remark's count as it is typed; over the limit it is refused, never cut.
  const remark = field("remark");
  const remarkLimit = Number(remark.dataset.limit) || 200;
  const count = $("remark-count");
  const showCount = () => {
    const n = characters(remark.value);
    count.textContent = `${n} / ${remarkLimit}`;
    count.classList.toggle("over", n > remarkLimit);
  };
  remark.addEventListener("input", showCount);
  showCount();

  const check = validation(form, {
    amount: (v) => (isPositive(v) ? "" : "金额须大于零 · the amount must be above zero"),
    remark: (v) => remarkRefusal(v, remarkLimit),
  });

  // Confirmation in a dialog of the page; window.confirm where dialogs are missing.
  const dialog = $("confirm");
  const repeat = $("confirm-repeat");
  const sendButton = $("confirm-send");
  const retype = $("confirm-retype");
  const retyped = $("confirm-retype-amount");
  const retypeHint = $("confirm-retype-hint");
  const sendLabel = Array.from(sendButton.childNodes, (n) => n.cloneNode(true));
  // Send waits for both: the journal's answer about the request id, and a
  // large amount typed again to match.
  const gate = { journal: false, amount: "", retypeNeeded: false };
  const retypeMatches = () => !gate.retypeNeeded || normaliseAmount(retyped.value) === gate.amount;
  const updateSend = () => {
    sendButton.disabled = !(gate.journal && retypeMatches());
    if (gate.retypeNeeded) {
      const typed = retyped.value.trim();
      retypeHint.textContent = typed === "" ? "再输入一次金额后才能发送 · Send waits for the amount typed again"
        : retypeMatches() ? "金额一致 · the amounts match"
          : "与上面的金额不一致 · does not match the amount above";
      retyped.setAttribute("aria-invalid", String(typed !== "" && !retypeMatches()));
    }
  };
  retyped.addEventListener("input", updateSend);

  // Shown at once; Send waits for the journal's answer about the request id.
  // A journal that cannot be read means nobody can say whether this order
  // went already: Send is not offered at all.
  function checkRepeat(requestId) {
    repeat.hidden = true;
    dialog.dataset.repeat = "";
    sendButton.replaceChildren(...sendLabel.map((n) => n.cloneNode(true)));
    sendButton.classList.remove("danger");
    gate.journal = false;
    sendButton.hidden = false;
    updateSend();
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
        // Rows that verifiably placed nothing: sending again under the same id is the way to place it.
        const nothingPlaced = found.rows.every((r) => r.outcome === "not placed" || r.outcome === "not sent");
        repeat.replaceChildren(...(nothingPlaced
          ? ["这个请求流水号已在记录中（", ...rowsNamed(found.rows), "），但都未下单。用同一流水号再次发送，网关的重复检查仍能拦住重复的订单。 " +
            "This requestId is already in the journal (", ...rowsNamed(found.rows), "), and none of it was placed; sent again " +
            "under the same requestId, the gateway's own duplicate check still stops a second order."]
          : ["这个请求流水号已在记录中（", ...rowsNamed(found.rows), "）。再次发送可能重复付款，请先查询。 " +
            "This requestId is already in the journal (", ...rowsNamed(found.rows), "); sending it again may pay twice: " +
            "query it first."]));
        repeat.hidden = false;
        dialog.dataset.repeat = "ask";
        sendButton.classList.add("danger");
        sendButton.textContent = "再次发送（可能重复付款） Send again";
      }
      gate.journal = true;
      updateSend();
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
    if (dialog.returnValue === "send" && dialog.dataset.repeat !== "unreadable" && retypeMatches()) submit.send();
    else submit.decline();
  });

  function confirmThenSend(send, decline) {
    const amount = normaliseAmount(field("amount").value);
    field("amount").value = amount;
    const currency = field("currency").value;
    const receiver = field("receiverId").value;
    gate.amount = amount;
    gate.retypeNeeded = compareAmounts(amount, large) > 0;
    retyped.value = "";
    retype.hidden = !gate.retypeNeeded;
    const looked = checkRepeat(field("requestId").value);
    if (typeof dialog.showModal !== "function") {
      looked.then((found) => {
        const words = currency === "CNY" ? `（${amountInWords(amount)}）` : "";
        if (found.unreadable !== undefined) {
          window.alert(repeat.textContent);
          decline();
        } else if (window.confirm(`转账 ${groupedAmount(amount)} ${currency}${words} 给 ${visible(receiver)}？`) &&
          (!gate.retypeNeeded || normaliseAmount(window.prompt("大额转账，请再输入一次金额 · type the amount again") || "") === amount) &&
          (!found.rows.length || window.confirm(repeat.textContent + "\n\n仍要再次发送？ Send it again anyway?"))) {
          send();
        } else {
          decline();
        }
      });
      return;
    }
    $("confirm-merchant").textContent = visible(field("merchantId").value);
    $("confirm-partner").textContent = visible(field("partnerId").value);
    $("confirm-amount").textContent = groupedAmount(amount);
    $("confirm-amount-currency").textContent = currency;
    $("confirm-words").textContent = currency === "CNY" ? amountInWords(amount) : "";
    $("confirm-currency").textContent = currency;
    $("confirm-receiver").textContent = visible(receiver);
    $("confirm-request").textContent = visible(field("requestId").value);
    dialog.returnValue = "";
    asking = { send, decline };
    dialog.showModal();
    if (gate.retypeNeeded) retyped.focus();
  }
  $("confirm-cancel").addEventListener("click", () => dialog.close("cancel"));
  sendButton.addEventListener("click", () => {
    if (dialog.dataset.repeat === "unreadable" || sendButton.disabled || !retypeMatches()) return;
    // A request id the journal holds needs a second confirmation.
    if (dialog.dataset.repeat === "ask") {
      dialog.dataset.repeat = "confirmed";
      sendButton.textContent = "确认再次发送 Send again anyway";
      return;
    }
    // The last verdict goes now: the dialog's close event, which sends, comes a moment later.
    area.pending();
    dialog.close("send");
  });

  // Under the verdict: the order as it was sent, ids and amount.
  const summary = $("sentSummary");
  function showSent(sent) {
    const items = [
      ["请求流水号", "requestId", sent.requestId],
      ["商户", "merchantId", sent.merchantId],
      ["合作方", "partnerId", sent.partnerId],
      ["金额", "amount", `${groupedAmount(sent.amount)} ${sent.currency}`],
      ["收款方", "receiverId", sent.receiverId],
    ];
    summary.replaceChildren(...items.map(([zh, en, value]) => {
      const row = document.createElement("div");
      row.dataset.field = en;
      const dt = document.createElement("dt");
      dt.textContent = `${zh} ${en}`;
      const dd = document.createElement("dd");
      dd.className = "mono";
      dd.textContent = visible(value);
      row.append(dt, dd);
      return row;
    }));
    summary.hidden = false;
  }

  // What may follow the verdict: a query for an unknown outcome, a resend
  // with the same request id for one the gateway verified it never placed.
  const actions = $("verdictActions");
  const queryButton = $("queryNow");
  const resendButton = $("resendSame");
  let lastSent = null;
  let lastRow = "";
  function offer({ query = false, resend = false }) {
    queryButton.hidden = !query;
    resendButton.hidden = !resend;
    actions.hidden = !(query || resend);
    area.bringVerdict();
  }

  function showSettled(row) {
    if (row.outcome === "not placed") {
      area.say("grey", `网关核实没有这笔订单：未下单（已由查询 #${row.settled_by} 结算）。可用同一请求流水号重新发送。`,
        `The gateway verified it has no such order: not placed (settled by query #${row.settled_by}). ` +
        "It can be sent again with the same requestId, so the gateway's own duplicate check still protects.");
      offer({ resend: true });
      return;
    }
    const kind = row.outcome === "success" ? "ok" : row.outcome === "unknown" ? "unknown" : "warn";
    area.say(kind, `已由查询 #${row.settled_by} 结算`, `Settled by query #${row.settled_by}: ${outcomeLook(row.outcome).en}`,
      row.outcome);
    offer({});
    // Settled as placed (a success or the gateway's refusal): the gateway has
    // seen this request id, so the next order gets a new one, as after an answer.
    if (row.outcome !== "unknown" && lastSent && field("requestId").value === lastSent.requestId) {
      rememberOrder({ ...lastSent, orderId: row.gateway_order_id || "", verdict: kind });
      startNewRequest();
      area.note(`这笔订单（${lastSent.requestId}）已结算；下一笔订单已换用新的请求流水号。` +
        " This order is settled; the next order has a new requestId.");
    }
  }

  queryButton.addEventListener("click", async () => {
    if (!lastRow) return;
    queryButton.disabled = true;
    area.pending();
    summary.hidden = false;
    let outcome;
    try {
      const res = await fetch("/history/api/operations/" + encodeURIComponent(lastRow) + "/query",
        { method: "POST", credentials: "same-origin", cache: "no-store" });
      outcome = await readOutcome(res);
    } catch (err) {
      outcome = { unreachable: String((err && err.message) || err) };
    }
    queryButton.disabled = false;
    const answer = area.show(outcome);
    summary.hidden = false;
    const row = await journalRow(lastRow);
    // The query's own link names the query's row; the verdict is about the order's.
    if (row && row.settled_by) {
      showSettled(row);
    } else {
      const said = answer ? `${answer.zh} · ${answer.en}` : "";
      area.say("unknown", `查询未能结算，结果仍未知，请稍后再查：${said}`,
        "The query did not settle it: the outcome is still unknown; query it again later");
      offer({ query: true });
    }
  });

  resendButton.addEventListener("click", () => {
    if (!lastSent) return;
    // The same order, the same request id: never a new one here.
    for (const name of ["merchantId", "requestId", "partnerId", "receiverId", "amount", "currency", "notifyUrl",
      "remark", "deputeMark"]) {
      if (field(name) && lastSent[name] !== undefined) field(name).value = lastSent[name];
    }
    form.requestSubmit();
  });

  const area = enhance(form, {
    check,
    before: confirmThenSend,
    after(answer, sent, area) {
      if (answer) {
        lastSent = sent;
        lastRow = answer.row;
        showSent(sent);
        // No verified answer after the order may have left: only a query can tell.
        const kind = answer.verdictKind || answer.kind;
        const unknown = kind === "unknown" || kind === "bad" || kind === "none" || answer.unverified === true;
        offer({ query: unknown && lastRow !== "" });
      }
      if (!answer || !answer.operated) return; // the order never went to the gateway
      rememberOrder({
        merchantId: sent.merchantId,
        partnerId: sent.partnerId,
        requestId: sent.requestId,
        receiverId: sent.receiverId,
        amount: sent.amount,
        currency: sent.currency,
        orderId: orderIdOf(answer.body),
        // What the journal said where it said more than the answer's text.
        verdict: answer.verdictKind || (answer.kind === "error" ? "unknown" : answer.kind),
      });
      // The gateway has seen this requestId: the next order gets a new one. After an
      // error the id stays, so that sending again cannot place the order twice.
      if (answer.kind === "ok" || answer.kind === "warn") {
        startNewRequest();
        // A success leaves nothing of this transfer to send again by a second click.
        if (answer.kind === "ok") for (const name of ["amount", "receiverId", "remark"]) field(name).value = "";
        showCount();
        area.note(`已记下这笔订单（${sent.requestId}），可到“转账查询”查看；下一笔订单已换用新的请求流水号。` +
          " This order is kept for the query page; the next order has a new requestId.");
      } else if (!queryButton.hidden) {
        area.note(`已记下这笔订单（${sent.requestId}）。结果查明之前请勿再次发送：请用“立即查询”核实。` +
          " Kept; do not send it again before its outcome is known: query it now.");
      } else {
        area.note(`已记下这笔订单（${sent.requestId}），可到“转账查询”核实结果。再次提交会沿用同一流水号。` +
          " Kept for the query page; sending again reuses the same requestId.");
      }
    },
  });
}
