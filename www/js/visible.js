// Text that came from elsewhere (the gateway, the journal, another page) as
// the pages show it, the way the console lines show it: control characters
// and Unicode's format characters (class Cf: bidirectional marks,
// embeddings, overrides and isolates, zero-width characters, the byte-order
// mark) as visible escapes. They are invisible, and a bidirectional one
// reorders what follows: "\u202E00.0001" would read as "1000.00".
const HIDDEN = /[\p{Cc}\p{Cf}]/gu;

function escape(ch) {
  if (ch === "\n") return "\\n";
  if (ch === "\r") return "\\r";
  if (ch === "\t") return "\\t";
  const c = ch.codePointAt(0);
  const hex = (n, width) => n.toString(16).padStart(width, "0");
  if (c < 0x20 || c === 0x7f) return "\\x" + hex(c, 2);
  return c > 0xffff ? "\\U" + hex(c, 8) : "\\u" + hex(c, 4);
}

// One line: every such character escaped, line breaks too.
export function visible(text) {
  return text == null ? "" : String(text).replace(HIDDEN, escape);
}

// A block (an answer, a voucher, the errors): its line breaks and tabs stay.
export function visibleBlock(text) {
  return text == null ? "" : String(text).replace(HIDDEN, (ch) => (ch === "\n" || ch === "\t" ? ch : escape(ch)));
}

// A table cell of `tr` showing the text as visible() does; its class, and
// the label a phone's card shows before it.
export function cell(tr, text, cls, label) {
  const td = document.createElement("td");
  td.textContent = visible(text);
  if (cls) td.className = cls;
  if (label) td.dataset.label = label;
  tr.append(td);
  return td;
}
