// The last orders placed from this browser, newest first, so the query and
// voucher pages can offer their ids. Kept in localStorage; a browser that
// refuses storage simply has no list.

const KEY = "transferConsole.recentOrders";
const LIMIT = 10;
const TEXT_MEMBERS = ["merchantId", "partnerId", "requestId", "orderId", "amount", "currency", "receiverId", "verdict", "at"];

function clean(entry) {
  if (entry === null || typeof entry !== "object" || typeof entry.requestId !== "string") return null;
  const out = {};
  for (const k of TEXT_MEMBERS) out[k] = typeof entry[k] === "string" ? entry[k] : "";
  return out;
}

export function loadRecent() {
  try {
    const list = JSON.parse(localStorage.getItem(KEY) || "[]");
    return Array.isArray(list) ? list.map(clean).filter(Boolean) : [];
  } catch {
    return [];
  }
}

function save(list) {
  try {
    localStorage.setItem(KEY, JSON.stringify(list.slice(0, LIMIT)));
  } catch {
    // storage full or refused: the list is a convenience only
  }
}

const sameOrder = (a, b) =>
  a.merchantId === b.merchantId && a.partnerId === b.partnerId && a.requestId === b.requestId;

// Puts an order at the head of the list, replacing an entry with the same ids
// (keeping its orderId when the new entry has none).
export function rememberOrder(entry) {
  const now = clean({ at: new Date().toISOString(), ...entry });
  const list = loadRecent();
  const old = list.find((e) => sameOrder(e, now));
  if (old && !now.orderId) now.orderId = old.orderId;
  save([now, ...list.filter((e) => !sameOrder(e, now))]);
}

// Records the gateway's order id that an answer about these ids carried.
export function rememberOrderId(ids, orderId) {
  const old = loadRecent().find((e) => sameOrder(e, ids));
  rememberOrder({ ...(old || {}), ...ids, orderId });
}
