// Sending an operation form with fetch() and showing the answer under it.
import { readAnswer, showable } from "./answer.js";
import { showSummary } from "./answer-summary.js";
import { outcomeBadge } from "./outcome-look.js";
import { reasonText } from "./reasons.js";
import { visibleBlock } from "./visible.js";

// The form's named fields as URL-encoded text: the body the browser itself
// would post without script.
export function formBody(form) {
  return new URLSearchParams(new FormData(form));
}

// The journal's row as the history gives it, or null when it cannot be read.
export async function journalRow(id) {
  try {
    const res = await fetch("/history/api/operations/" + encodeURIComponent(id), { credentials: "same-origin", cache: "no-store" });
    return res.ok ? await res.json() : null;
  } catch {
    return null;
  }
}

// One answer of an operation route (a fetch() response) as { status, text,
// row, reason }; for a gateway that answered with an HTTP error, also its
// status (httpStatus) and the row's state, which the journal row keeps.
export async function readOutcome(res) {
  const outcome = {
    status: res.status,
    text: await res.text(),
    row: res.headers.get("X-Journal-Row") || "",
    reason: res.headers.get("X-Journal-Reason") || "",
  };
  if (outcome.reason === "http error" && outcome.row) {
    const row = await journalRow(outcome.row);
    if (row) {
      outcome.httpStatus = row.http_status || "";
      outcome.state = row.state || "";
    }
  }
  return outcome;
}

// Posts the form to its own route. Resolves to readOutcome's record, or to
// { unreachable: message } when the server could not be reached at all.
export async function postForm(form) {
  try {
    const res = await fetch(form.getAttribute("action"), {
      method: "POST",
      body: formBody(form), // sent as application/x-www-form-urlencoded;charset=UTF-8
      credentials: "same-origin",
      cache: "no-store",
    });
    return await readOutcome(res);
  } catch (err) {
    return { unreachable: String((err && err.message) || err) };
  }
}

// The outcome a verdict line's kind stands for, so that it takes that
// outcome's colour, icon and word (outcome-look.js) as the history shows them.
// An "error" is a request that never went; show() names the other errors, the
// answers that came back unverified, as unknown.
const KIND_OUTCOMES = {
  ok: "success", warn: "failed", unknown: "unknown", bad: "unknown", none: "unknown",
  error: "not sent", grey: "not placed", pending: "sending",
};

function setVerdict(el, kind, zh, en, outcome = KIND_OUTCOMES[kind]) {
  el.className = "verdict " + kind;
  el.replaceChildren();
  if (outcome) {
    el.dataset.outcome = outcome;
    el.append(outcomeBadge(outcome), " ");
  } else {
    delete el.dataset.outcome;
  }
  el.append(zh);
  const line = document.createElement("span");
  line.className = "en";
  line.lang = "en";
  line.textContent = en;
  el.append(line);
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Without clipboard access, select the text so the operator can copy it.
    const pre = document.getElementById("answer");
    getSelection().selectAllChildren(pre);
    return document.execCommand && document.execCommand("copy");
  }
}

// The answer area of the page: the verdict line, the answer text and its copy button.
export function answerArea() {
  const verdict = document.getElementById("verdict");
  const section = document.getElementById("result");
  const pre = document.getElementById("answer");
  const copy = document.getElementById("copyAnswer");
  const note = document.getElementById("afterNote");
  const title = document.getElementById("result-title");
  const head = section.querySelector(".result-head");
  // Pages that show what was sent and what may follow beside the verdict.
  const extras = ["sentSummary", "verdictActions"].map((id) => document.getElementById(id)).filter(Boolean);
  // The verdict at the top of the window, what follows it under it (a page
  // with an #outcome block keeps a window's height below the verdict for that).
  const outcome = document.getElementById("outcome");
  const bringVerdict = () => {
    if (outcome) outcome.classList.add("shown");
    verdict.scrollIntoView({ block: "start" });
  };
  const copyLabel = Array.from(copy.childNodes, (n) => n.cloneNode(true));
  let raw = "";

  copy.addEventListener("click", async () => {
    const ok = await copyText(raw);
    copy.textContent = ok ? "已复制 Copied" : "已选中，请按 Ctrl+C · selected";
    setTimeout(() => copy.replaceChildren(...copyLabel.map((n) => n.cloneNode(true))), 2000);
  });

  return {
    pending() {
      setVerdict(verdict, "pending", "已提交，等待网关答复……", "Sent; waiting for the gateway…");
      // Nothing of the last answer stays in sight while this one is on its way.
      section.hidden = true;
      note.hidden = true;
      for (const el of extras) el.hidden = true;
      bringVerdict();
      raw = "";
      pre.textContent = "";
      showSummary(pre, null);
    },
    // Shows an outcome of postForm; returns the read answer (null when unreachable).
    show(outcome) {
      if (outcome.unreachable !== undefined) {
        setVerdict(verdict, "error", "无法连接转账操作台服务：" + outcome.unreachable,
          "Could not reach the console server; the request was not answered");
        bringVerdict();
        section.hidden = true;
        showSummary(pre, null);
        return null;
      }
      const answer = readAnswer(outcome.status, outcome.text);
      // The journal names what happened where the body alone cannot.
      const reason = outcome.reason && outcome.reason !== "verified"
        ? reasonText(outcome.reason, outcome.httpStatus, outcome.state) : null;
      if (reason) setVerdict(verdict, reason.kind, reason.zh, reason.en);
      else if (answer.kind === "error" && answer.operated) {
        // The gateway answered, but nothing in the answer is verified.
        setVerdict(verdict, answer.kind, answer.zh, answer.en, "unknown");
      } else if (answer.kind === "warn" && answer.code === "ORDER_NOT_FOUND") {
        // A query's verified answer that the gateway holds no such order: it was never placed.
        setVerdict(verdict, answer.kind, answer.zh, answer.en, "not placed");
      } else setVerdict(verdict, answer.kind, answer.zh, answer.en);
      if (outcome.row) {
        const link = document.createElement("a");
        link.href = "/history?row=" + encodeURIComponent(outcome.row);
        link.className = "journal-link";
        link.textContent = `记录 #${outcome.row} · history`;
        verdict.append(" ", link);
      }
      answer.reason = outcome.reason || "";
      answer.row = outcome.row || "";
      title.firstChild.textContent = answer.operated ? "网关答复 " : "服务器答复 ";
      title.lastChild.textContent = answer.operated ? "Gateway answer" : "Server answer";
      if (reason) answer.verdictKind = reason.kind;
      raw = answer.body;
      showSummary(pre, answer);
      pre.textContent = visibleBlock(showable(answer.body));
      // No answer text, no answer box: only a note may still stand there.
      section.hidden = answer.body === "";
      head.hidden = pre.hidden = answer.body === "";
      bringVerdict();
      return answer;
    },
    // Replaces the verdict line, keeping its link to the journal row.
    say(kind, zh, en, outcome) {
      const link = verdict.querySelector("a.journal-link");
      setVerdict(verdict, kind, zh, en, outcome);
      if (link) verdict.append(" ", link);
      bringVerdict();
    },
    note(text) {
      note.textContent = text;
      note.hidden = text === "";
      if (text && section.contains(note)) section.hidden = false;
    },
    bringVerdict,
  };
}

// Wires a form: check() decides whether it may go, before(send, decline) may
// ask first and calls send() to go on or decline() to drop it, after(answer,
// sentBody) sees what came back. One operation at a time: from the submit
// that asks until its answer is shown or it is declined, another submit does
// nothing, and each submit sends at most once however often send() is called.
export function enhance(form, { check, before = (send) => send(), after = () => {} }) {
  const area = answerArea();
  const button = form.querySelector("button[type=submit]");
  let busy = false;
  const release = () => {
    busy = false;
    button.disabled = false;
    form.removeAttribute("aria-busy");
  };

  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    if (busy || !check()) return;
    busy = true;
    let went = false;
    const send = async () => {
      if (went) return;
      went = true;
      button.disabled = true;
      form.setAttribute("aria-busy", "true");
      const sent = Object.fromEntries(formBody(form));
      area.pending();
      const outcome = await postForm(form);
      const answer = area.show(outcome);
      release();
      after(answer, sent, area);
    };
    const decline = () => {
      if (!went) release();
    };
    before(send, decline);
  });
  return area;
}
