// The one script of the operation pages: sets up the order page or, for the
// query and voucher pages, the lookup page. Without it the forms still post
// as plain HTML forms.
import "./attention-count.js"; // the index's link to the orders that need a query
import { gatewayBadge } from "./gateway-badge.js";
import { lookupPage } from "./lookup-page.js";
import { orderPage } from "./order-page.js";

const form = document.getElementById("op");
if (form) {
  if (form.getAttribute("action") === "/transferAccountOrder") orderPage(form);
  else lookupPage(form);
}
gatewayBadge();
