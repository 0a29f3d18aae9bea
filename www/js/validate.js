// Checks a form before it is sent: the browser's own constraint validation
// (required, pattern, type) plus the page's extra rules, with a message under
// each field at fault and the focus on the first of them.

const MESSAGES = {
  valueMissing: "必填 · required",
  typeMismatch: "格式不对，请填写完整的网址，如 https://example.com/notify · not a full URL",
  tooLong: "太长了 · too long",
};

function messageFor(input) {
  const v = input.validity;
  if (v.customError) return input.validationMessage;
  if (v.valueMissing) return MESSAGES.valueMissing;
  if (v.patternMismatch) return input.title || "格式不对 · wrong format";
  if (v.typeMismatch) return MESSAGES.typeMismatch;
  if (v.tooLong) return MESSAGES.tooLong;
  return input.validationMessage;
}

function errorElement(input) {
  const id = input.id + "-error";
  let p = document.getElementById(id);
  if (!p) {
    p = document.createElement("p");
    p.className = "field-error";
    p.id = id;
    p.hidden = true;
    input.closest(".field").append(p);
    const described = input.getAttribute("aria-describedby");
    input.setAttribute("aria-describedby", described ? described + " " + id : id);
  }
  return p;
}

function showState(input) {
  const p = errorElement(input);
  if (input.validity.valid) {
    input.removeAttribute("aria-invalid");
    p.hidden = true;
    p.textContent = "";
  } else {
    input.setAttribute("aria-invalid", "true");
    p.textContent = messageFor(input);
    p.hidden = false;
  }
}

// rules: { fieldName: (value) => "" or a message }. Returns check(), which
// marks every field and answers whether the form may be sent.
export function validation(form, rules = {}) {
  form.noValidate = true; // the script shows the messages itself
  const inputs = Array.from(form.elements).filter((el) => el.name && el.willValidate);
  const problem = document.createElement("p");
  problem.className = "form-problem";
  problem.hidden = true;
  problem.setAttribute("role", "alert");
  form.querySelector(".actions").before(problem);

  const applyRule = (input) => {
    const rule = rules[input.name];
    input.setCustomValidity("");
    if (rule && input.value !== "" && input.validity.valid) input.setCustomValidity(rule(input.value));
  };

  for (const input of inputs) {
    // Once a field has been marked, its message follows what is typed.
    input.addEventListener("input", () => {
      applyRule(input);
      if (input.hasAttribute("aria-invalid")) showState(input);
    });
    input.addEventListener("change", () => {
      applyRule(input);
      if (input.hasAttribute("aria-invalid")) showState(input);
    });
  }

  return function check() {
    let first = null;
    let count = 0;
    for (const input of inputs) {
      applyRule(input);
      showState(input);
      if (!input.validity.valid) {
        count++;
        first = first || input;
      }
    }
    problem.hidden = count === 0;
    problem.textContent = count === 0 ? "" : `有 ${count} 项需要修改，见各栏下方的说明。 ${count} field(s) need attention.`;
    if (first) first.focus();
    return count === 0;
  };
}
