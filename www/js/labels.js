// A term of a definition list in the pages' two languages: the Chinese word,
// then the English one in the muted style.
export function bilingualTerm(zh, en) {
  const dt = document.createElement("dt");
  dt.append(zh + " ");
  const span = document.createElement("span");
  span.className = "en";
  span.lang = "en";
  span.textContent = en;
  dt.append(span);
  return dt;
}
