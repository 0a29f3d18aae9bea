// The index page's link to the orders that need a query, with their count
// (the history's list of unknown orders, its total).
const link = document.getElementById("attention");
const count = document.getElementById("attention-count");

async function showCount() {
  const res = await fetch("/history/api/operations?kind=order&outcome=unknown&limit=1", {
    credentials: "same-origin", cache: "no-store",
  });
  if (!res.ok) return; // no journal: the link stays without a count
  const { total } = await res.json();
  count.textContent = total === 0 ? "没有订单需要查询 · no order needs a query"
    : `${total} 笔订单需要查询 · ${total} ${total === 1 ? "order needs" : "orders need"} a query`;
  link.classList.toggle("has-work", total > 0);
}

if (link && count) showCount().catch(() => {});
