// Amounts are kept as text from first to last: no floating point touches them.

const FULL_WIDTH = /[\uFF10-\uFF19\uFF0E]/g;

// "12" -> "12.00", "012.5" -> "12.50", "１２．５" -> "12.50"; anything that is not
// a plain decimal with at most two places comes back trimmed but otherwise as typed.
export function normaliseAmount(text) {
  const t = text.trim().replace(FULL_WIDTH, (c) => (c === "\uFF0E" ? "." : String(c.charCodeAt(0) - 0xff10)));
  const m = /^([0-9]+)(?:\.([0-9]{0,2}))?$/.exec(t);
  if (!m) return t;
  const whole = m[1].replace(/^0+(?=[0-9])/, "");
  return whole + "." + (m[2] || "").padEnd(2, "0");
}

// True when a normalised amount is above zero.
export function isPositive(amount) {
  return /[1-9]/.test(amount);
}

const DIGITS = "零壹贰叁肆伍陆柒捌玖";
const SMALL_UNITS = ["", "拾", "佰", "仟"];
const GROUP_UNITS = ["", "万", "亿"];

// The amount in capital Chinese numerals as written on Chinese payment forms,
// e.g. "1004.05" -> "壹仟零肆元零伍分", "100000.00" -> "壹拾万元整".
// Returns "" for text that is not a normalised amount below one trillion.
export function amountInWords(amount) {
  const m = /^([0-9]{1,12})\.([0-9])([0-9])$/.exec(amount);
  if (!m) return "";
  const whole = m[1].replace(/^0+(?=[0-9])/, "");
  const jiao = Number(m[2]);
  const fen = Number(m[3]);
  let words = "";
  if (whole !== "0") {
    let pendingZero = false;
    for (let i = 0; i < whole.length; i++) {
      const d = Number(whole[i]);
      const pos = whole.length - 1 - i;
      const small = pos % 4;
      if (d === 0) {
        pendingZero = true;
      } else {
        if (pendingZero && words) words += "零";
        pendingZero = false;
        words += DIGITS[d] + SMALL_UNITS[small];
      }
      // The group's unit (万, 亿) follows its four digits unless all four are zero.
      if (small === 0 && pos > 0 && Number(whole.slice(Math.max(0, i - 3), i + 1)) !== 0) {
        words += GROUP_UNITS[pos / 4];
      }
    }
    words += "元";
  }
  if (jiao === 0 && fen === 0) return whole === "0" ? "零元整" : words + "整";
  if (jiao > 0) words += DIGITS[jiao] + "角";
  else if (words) words += "零";
  if (fen > 0) words += DIGITS[fen] + "分";
  return words;
}
