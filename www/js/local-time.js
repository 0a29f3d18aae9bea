// One way to show a time on every page: the browser's local time with its
// zone named, "2027-01-02 20:41:05 UTC+8" ("UTC" at offset 0, "UTC+5:30" for
// a half hour, "UTC-3" west of Greenwich). The journal keeps UTC in ISO 8601.
//
// An empty input gives ""; an input that is no time is given back as it
// stands, so nothing the journal holds is hidden.

const pad = (n) => String(n).padStart(2, "0");

function parsed(isoUtc) {
  if (isoUtc === undefined || isoUtc === null || isoUtc === "") return null;
  const d = new Date(String(isoUtc));
  return isNaN(d.getTime()) ? null : d;
}

// The zone of a local time: minutes east of UTC as "UTC", "UTC+8", "UTC+5:30", "UTC-3".
export function zoneText(minutesEast) {
  if (!minutesEast) return "UTC";
  const sign = minutesEast > 0 ? "+" : "-";
  const abs = Math.abs(minutesEast);
  const h = Math.floor(abs / 60);
  const m = abs % 60;
  return `UTC${sign}${h}${m ? ":" + pad(m) : ""}`;
}

function dayOf(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// "2027-01-02 20:41:05 UTC+8" for "2027-01-02T12:41:05.123Z".
export function localTime(isoUtc) {
  const d = parsed(isoUtc);
  if (!d) return isoUtc === undefined || isoUtc === null ? "" : String(isoUtc);
  const clock = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  return `${dayOf(d)} ${clock} ${zoneText(-d.getTimezoneOffset())}`;
}

// "2027-01-02": the local day of a UTC time.
export function localDay(isoUtc) {
  const d = parsed(isoUtc);
  if (!d) return isoUtc === undefined || isoUtc === null ? "" : String(isoUtc);
  return dayOf(d);
}

// Today's local day, as the date filter takes it.
export function today() {
  return dayOf(new Date());
}
