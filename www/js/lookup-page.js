// The query and voucher pages: fill in the ids of a recent order (the newest
// by default, any other from the list), check the fields, send, and keep the
// gateway's order id when an answer carries one.
import { orderIdOf } from "./answer.js";
import { localTime } from "./local-time.js";
import { outcomeWords } from "./outcome-look.js";
import { loadRecent, rememberOrderId } from "./recent-orders.js";
import { enhance } from "./submit.js";
import { validation } from "./validate.js";
import { visible } from "./visible.js";

export function lookupPage(form) {
  const field = (name) => form.elements.namedItem(name);
  const hasOrderId = field("orderId") !== null;
  const picker = document.getElementById("picker");
  // One radio button per order, its whole description beside it (wrapping
  // on a narrow screen); outside the form, so nothing of it is posted.
  const list = document.getElementById("recent");

  // The outcome each remembered verdict stands for: after an answer that
  // neither verified a success nor the gateway's refusal, nobody knows.
  const OUTCOMES = { ok: "success", warn: "failed", error: "not sent" };

  function describe(e) {
    const money = e.amount ? `${e.amount} ${e.currency}` : "";
    const outcome = e.verdict ? outcomeWords(OUTCOMES[e.verdict] || "unknown") : "";
    const parts = [localTime(e.at), money, e.receiverId && "→ " + e.receiverId, outcome, e.requestId,
      e.orderId && "orderId " + e.orderId];
    return visible(parts.filter(Boolean).join(" · "));
  }

  function fill(e) {
    field("merchantId").value = e.merchantId;
    field("requestId").value = e.requestId;
    field("partnerId").value = e.partnerId;
    if (hasOrderId) field("orderId").value = e.orderId;
    for (const name of ["merchantId", "requestId", "partnerId", "orderId"]) {
      const input = field(name);
      if (input) input.dispatchEvent(new Event("input"));
    }
  }

  // Marks the entry chosen ("" for none).
  function choose(index) {
    for (const radio of list.querySelectorAll("input")) radio.checked = radio.value === index;
  }

  function showRecent() {
    const entries = loadRecent();
    list.replaceChildren(...entries.map((e, i) => {
      const label = document.createElement("label");
      label.className = "recent-entry";
      const radio = document.createElement("input");
      radio.type = "radio";
      radio.name = "recent";
      radio.value = String(i);
      const text = document.createElement("span");
      text.textContent = describe(e);
      label.append(radio, text);
      return label;
    }));
    picker.hidden = entries.length === 0;
    return entries;
  }

  let recent = showRecent();
  // Ids given in the address (the history's "get its voucher") come first.
  const given = new URLSearchParams(location.search);
  if (given.get("requestId")) {
    fill({ merchantId: given.get("merchantId") || "", requestId: given.get("requestId"),
      partnerId: given.get("partnerId") || "", orderId: given.get("orderId") || "" });
  }
  const blank = ["merchantId", "requestId", "partnerId"].every((n) => field(n).value === "");
  if (recent.length > 0 && blank) {
    fill(recent[0]);
    choose("0");
  }
  list.addEventListener("change", (ev) => {
    const e = recent[Number(ev.target.value)];
    if (ev.target.checked && e) fill(e);
  });

  for (const input of form.querySelectorAll("input")) {
    input.addEventListener("change", () => { input.value = input.value.trim(); });
    // Typed by hand, the ids are no longer those of the order shown as chosen.
    input.addEventListener("input", (ev) => { if (ev.isTrusted) choose(""); });
  }

  // The gateway's createTime ("20270102204105", in the answer or the voucher
  // text) written out beside the raw value; the gateway names no zone for it.
  function createTimeNote(body) {
    const m = /createTime"?\s*[:=]\s*"?(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)\b/.exec(String(body || ""));
    if (!m) return "";
    const [raw, y, mo, d, h, mi, sec] = m;
    return `创建时间 createTime ${raw.slice(-14)} = ${y}-${mo}-${d} ${h}:${mi}:${sec}` +
      "（网关的时间，未注明时区 the gateway's clock, no zone given）";
  }

  enhance(form, {
    check: validation(form),
    after(answer, sent, area) {
      if (!answer || !answer.operated) return;
      const notes = [createTimeNote(answer.body)];
      const orderId = orderIdOf(answer.body);
      if (orderId) {
        rememberOrderId({ merchantId: sent.merchantId, partnerId: sent.partnerId, requestId: sent.requestId }, orderId);
        recent = showRecent();
        choose("0");
        if (!hasOrderId) {
          notes.unshift(`已记下网关订单号 ${visible(orderId)}，“生成凭证”页会自动填入。` +
            " The gateway's orderId is kept; the voucher page fills it in.");
        }
      }
      const text = notes.filter(Boolean).join(" ");
      if (text) area.note(text);
    },
  });
}
