// 转账操作台的表单增强。
// 没有脚本时，表单以普通 POST 提交，浏览器直接显示服务器的答复文本；
// 有脚本时，改用 fetch() 以 URL 编码的表单提交到同一路由，答复显示在本页结果区。
(function () {
  "use strict";

  // 答复的第一行是结论，其后是网关答复的原文（原样显示，不做解析）。
  var VERDICTS = {
    "订单状态成功": "ok",
    "订单状态异常": "warn",
    "错误信息": "error"
  };

  function render(area, verdict, kind, detail) {
    var v = area.querySelector(".verdict");
    var pre = area.querySelector(".answer");
    v.textContent = verdict;
    v.className = "verdict " + kind;
    pre.textContent = detail;
    pre.hidden = detail === "";
    area.hidden = false;
  }

  function show(area, status, text) {
    if (status !== 200) {
      render(area, "HTTP " + status, "error", text);
      return;
    }
    // 空答复：网关答复的签名未通过验证，服务器什么也不写。
    if (text === "") {
      render(area, "空答复：网关答复的签名未通过验证", "error", "");
      return;
    }
    var nl = text.indexOf("\n");
    var head = nl < 0 ? text : text.slice(0, nl);
    var kind = VERDICTS[head];
    if (kind) {
      render(area, head, kind, nl < 0 ? "" : text.slice(nl + 1));
    } else {
      render(area, "无法识别的答复", "error", text);
    }
  }

  function enhance(form) {
    var area = form.parentNode.querySelector(".result");
    var button = form.querySelector("button[type=submit]");
    var busy = false;

    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      if (busy) return; // 上一笔尚未答复，不重复提交
      var question = form.getAttribute("data-confirm");
      if (question && !window.confirm(question)) return;

      busy = true;
      button.disabled = true;
      render(area, "已提交，等待网关答复……", "pending", "");
      // URLSearchParams 作为请求体：Content-Type 为 application/x-www-form-urlencoded。
      fetch(form.getAttribute("action"), {
        method: "POST",
        body: new URLSearchParams(new FormData(form)),
        credentials: "same-origin",
        cache: "no-store"
      }).then(function (res) {
        return res.text().then(function (text) { show(area, res.status, text); });
      }).catch(function (err) {
        render(area, "请求未完成：" + err.message, "error", "");
      }).then(function () {
        busy = false;
        button.disabled = false;
      });
    });
  }

  var forms = document.querySelectorAll("form[data-enhance]");
  for (var i = 0; i < forms.length; i++) enhance(forms[i]);
})();
