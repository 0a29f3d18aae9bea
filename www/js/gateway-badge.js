// Every page's header names the gateway the console uses (its host, and
// "demo" for the demo gateway) and links the status page. The host comes
// from /status/state; a client that may not read it sees the link alone.
import { visible } from "./visible.js";

export async function gatewayBadge() {
  const bar = document.querySelector(".bar-inner");
  if (!bar || bar.querySelector(".gateway")) return;
  const badge = document.createElement("a");
  badge.className = "gateway";
  badge.href = "/status";
  badge.id = "gateway-badge";
  badge.textContent = "网关 gateway: …";
  bar.append(badge);
  try {
    const res = await fetch("/status/state", { credentials: "same-origin", cache: "no-store" });
    if (res.status !== 200) throw new Error("HTTP " + res.status);
    const state = await res.json();
    badge.textContent = "网关 gateway: " + visible(state.gateway.host);
    if (state.gateway.demo) {
      const demo = document.createElement("span");
      demo.className = "demo";
      demo.textContent = "demo";
      badge.append(" ", demo);
    }
    const problems = state.check.findings.filter((f) => f.level === "problem").length;
    if (problems > 0) {
      badge.classList.add("problem");
      badge.title = problems + " problem(s) in the check: see the status page";
    }
  } catch {
    badge.textContent = "网关 gateway: ? · 状态 status";
  }
}
