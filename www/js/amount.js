// Amounts are kept as text from first to last: no floating point touches them.

// Full-width digits, full stop and comma, as a Chinese input method types them.
const FULL_WIDTH = /[\uFF10-\uFF19\uFF0E\uFF0C]/g;
const fromFullWidth = (c) => (c === "\uFF0E" ? "." : c === "\uFF0C" ? "," : String(c.charCodeAt(0) - 0xff10));

// The amount as plain digits: trimmed, full-width characters made ASCII, and
// thousands separators taken out where they stand in groups of three
// ("1,000.00" -> "1000.00"); null when the text is no plain decimal then.
// The console reads an amount by the same rule before it signs it.
export function plainAmount(text) {
  const t = String(text).trim().replace(FULL_WIDTH, fromFullWidth);
  const ungrouped = /^[0-9]{1,3}(,[0-9]{3})+(\.[0-9]*)?$/.test(t) ? t.replaceAll(",", "") : t;
  return /^[0-9]+(\.[0-9]*)?$/.test(ungrouped) ? ungrouped : null;
}

// "12" -> "12.00", "012.5" -> "12.50", "１２．５" -> "12.50", "1,000" -> "1000.00";
// anything that is not a decimal with at most two places comes back trimmed
// but otherwise as typed, for the form's check to refuse.
export function normaliseAmount(text) {
  const plain = plainAmount(text);
  const m = plain === null ? null : /^([0-9]+)(?:\.([0-9]{0,2}))?$/.exec(plain);
  if (!m) return String(text).trim();
  const whole = m[1].replace(/^0+(?=[0-9])/, "");
  return whole + "." + (m[2] || "").padEnd(2, "0");
}

// True when a normalised amount is above zero.
export function isPositive(amount) {
  return /[1-9]/.test(amount);
}

// "1000000000.00" -> "1,000,000,000.00"; text that is not a decimal comes back as it is.
export function groupedAmount(amount) {
  const m = /^([0-9]+)(\.[0-9]*)?$/.exec(amount);
  if (!m) return amount;
  return m[1].replace(/\B(?=([0-9]{3})+$)/g, ",") + (m[2] || "");
}

// Compares two normalised amounts by their digits: -1, 0 or 1.
export function compareAmounts(a, b) {
  const parts = (x) => {
    const [whole, cents = ""] = x.split(".");
    return [whole.replace(/^0+(?=[0-9])/, ""), cents.padEnd(2, "0")];
  };
  const [aw, ac] = parts(a);
  const [bw, bc] = parts(b);
  if (aw.length !== bw.length) return aw.length < bw.length ? -1 : 1;
  const x = aw + ac;
  const y = bw + bc;
  return x === y ? 0 : x < y ? -1 : 1;
}

const DIGITS = "零壹贰叁肆伍陆柒捌玖";
const SMALL_UNITS = ["", "拾", "佰", "仟"];

// Four digits or fewer ("0" to "9999") in capitals, with 零 for the zeros
// inside them: "1001" -> "壹仟零壹", "1010" -> "壹仟零壹拾", "0" -> "".
function fourDigits(digits) {
  let words = "";
  let pendingZero = false;
  for (let i = 0; i < digits.length; i++) {
    const d = Number(digits[i]);
    if (d === 0) {
      pendingZero = words !== "";
      continue;
    }
    if (pendingZero) words += "零";
    pendingZero = false;
    words += DIGITS[d] + SMALL_UNITS[digits.length - 1 - i];
  }
  return words;
}

// Whole yuan in capitals, split at 亿 and then at 万, each part written on its
// own; a lower part that does not fill its place begins with 零
// ("100010000" -> "壹亿零壹万"). No leading zeros; "0" gives "".
function wholeYuan(whole) {
  if (whole.length <= 4) return fourDigits(whole);
  const width = whole.length <= 8 ? 4 : 8;
  const high = whole.slice(0, whole.length - width);
  return joined(wholeYuan(high), width === 4 ? "万" : "亿", whole.slice(-width), width);
}

function joined(highWords, unitWord, low, width) {
  const lowDigits = low.replace(/^0+/, "");
  if (lowDigits === "") return highWords + unitWord;
  const gap = lowDigits.length < width ? "零" : "";
  return highWords + unitWord + gap + wholeYuan(lowDigits);
}

// The amount in capital Chinese numerals as written on Chinese payment forms,
// e.g. "1004.05" -> "壹仟零肆元零伍分", "100000.00" -> "壹拾万元整",
// "9999999999999.99" -> "玖万玖仟玖佰玖拾玖亿玖仟玖佰玖拾玖万玖仟玖佰玖拾玖元玖角玖分".
// Every amount the order form accepts (up to 13 whole digits) has its words;
// anything else (not a normalised amount, or longer) gives "".
export function amountInWords(amount) {
  const m = /^([0-9]{1,13})\.([0-9])([0-9])$/.exec(amount);
  if (!m) return "";
  const whole = m[1].replace(/^0+(?=[0-9])/, "");
  const jiao = Number(m[2]);
  const fen = Number(m[3]);
  let words = whole === "0" ? "" : wholeYuan(whole) + "元";
  if (jiao === 0 && fen === 0) return whole === "0" ? "零元整" : words + "整";
  if (jiao > 0) words += DIGITS[jiao] + "角";
  else if (words) words += "零";
  if (fen > 0) words += DIGITS[fen] + "分";
  return words;
}
