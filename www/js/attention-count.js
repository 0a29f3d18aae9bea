// The index page's link to the orders that need a query, with their count
// (the history's list of unknown orders, its total). The link is made here,
// after the operations: the index page itself stays within one write.
function link() {
  const ops = document.querySelector("main .ops");
  if (!ops) return null;
  const p = document.createElement("p");
  p.className = "attention";
  const a = document.createElement("a");
  a.id = "attention";
  a.href = "/history?view=attention";
  const en = document.createElement("span");
  en.lang = "en";
  en.textContent = "Orders that need a query";
  const count = document.createElement("strong");
  count.id = "attention-count";
  a.append("需要查询的订单 ", en, ": ", count);
  p.append(a);
  ops.after(p);
  return a;
}

async function showCount(a) {
  const res = await fetch("/history/api/operations?kind=order&outcome=unknown&limit=1", {
    credentials: "same-origin", cache: "no-store",
  });
  if (!res.ok) return; // no journal: the link stays without a count
  // A count past the server's bound comes as the bound, said to be one: shown as "10000+".
  const { total, total_capped: capped } = await res.json();
  const shown = capped ? `${total}+` : String(total);
  document.getElementById("attention-count").textContent = total === 0 ? "没有订单需要查询 · no order needs a query"
    : `${shown} 笔订单需要查询 · ${shown} ${total === 1 && !capped ? "order needs" : "orders need"} a query`;
  a.classList.toggle("has-work", total > 0);
}

const a = link();
if (a) showCount(a).catch(() => {});
