// A request id: the local date and time to the second, then six random digits,
// so ids sort by time and two orders in the same second still differ.
export function newRequestId(now = new Date()) {
  const two = (n) => String(n).padStart(2, "0");
  const stamp =
    now.getFullYear() + two(now.getMonth() + 1) + two(now.getDate()) +
    two(now.getHours()) + two(now.getMinutes()) + two(now.getSeconds());
  const r = new Uint32Array(1);
  crypto.getRandomValues(r);
  return stamp + String(r[0] % 1000000).padStart(6, "0");
}
