#include "journal/settle.h"

#include <optional>
#include <string>
#include <vector>

#include "journal/db.h"
#include "models/record_json.h"
#include "utils/JsonUtils.h"

namespace journal {

namespace {

struct SettlingAnswer {
    std::string merchant_id, request_id, status, code, order_id;  // as the answer names them
    std::string asked_merchant_id, asked_request_id;              // the query's own
    std::string outcome;                                          // what it says of the order (kSettledOutcomes)
};

// A top-level text member of the answer, "" when absent or not text.
std::string member(const utils::JsonObject& top, const char* name) {
    auto it = top.find(name);
    return it != top.end() && it->second.kind == utils::JsonKind::String ? it->second.string : "";
}

// What a verified query's answer says of the order, "" when it says nothing
// for certain: the gateway has it ("SUCCESS", its order status, when named,
// "SUCCESS" too), or it has no order with those ids ("FAIL",
// "ORDER_NOT_FOUND"). A refused query (any other code) says nothing.
std::string outcome_of(const SettlingAnswer& a, const std::string& order_status) {
    if (a.status == "SUCCESS" && (order_status.empty() || order_status == "SUCCESS")) return "success";
    if (a.status == "FAIL" && a.code == "ORDER_NOT_FOUND") return "not placed";
    return "";
}

// The query row's verified answer, or the reason it has none.
std::optional<SettlingAnswer> settling_answer(db::Session& db, std::int64_t query_row, SettleRefusal& refusal) {
    const db::Reply q =
        db.run("SELECT kind, state, verified, answer, merchant_id, request_id FROM operations WHERE id = $1",
               {db::Value::Integer(query_row)});
    if (!q.ok() || q.rows() == 0) {
        refusal.why = q.ok() ? "no query in row " + std::to_string(query_row) : q.error;
        return std::nullopt;
    }
    if (q.text(0, 0) != "query" || q.text(0, 1) != "answered" || q.integer(0, 2) != 1) {
        refusal.why = "row " + std::to_string(query_row) + " is no query with a verified answer";
        return std::nullopt;
    }
    SettlingAnswer a;
    try {
        const std::string answer = q.text(0, 3);
        const models::OrderResponse r = models::ReadOrderResponse(answer);
        const utils::JsonObject top = utils::getMapFromJson(answer);
        a = {r.MerchantId, r.RequestId, r.Status, r.Code, member(top, "orderId"), q.text(0, 4), q.text(0, 5), ""};
        a.outcome = outcome_of(a, member(top, "orderStatus"));
    } catch (const std::exception& e) {
        refusal.why = std::string("the query's answer cannot be read: ") + e.what();
        return std::nullopt;
    }
    if (a.status.empty()) {
        refusal.why = "the query's answer names no status";
        return std::nullopt;
    }
    return a;
}

// Why the answer settles nothing, "" when it says how the order ended.
std::string uncertain(const SettlingAnswer& a) {
    if (!a.outcome.empty()) return "";
    return "the query's answer (status " + a.status + ", code " + a.code +
           ") does not say for certain how the order ended: it stays unknown";
}

// Why the order row may not be settled by that answer, "" when it may.
std::string settle_refusal(db::Session& db, std::int64_t order_row, const SettlingAnswer& a) {
    // Read for update: on a shared journal another console's settlement waits for this one's commit.
    const std::string lock = db.shared() ? " FOR UPDATE" : "";
    const db::Reply o =
        db.run("SELECT kind, state, settled_by, merchant_id, request_id FROM operations WHERE id = $1" + lock,
               {db::Value::Integer(order_row)});
    const std::string row = "row " + std::to_string(order_row);
    if (!o.ok()) return o.error;
    if (o.rows() == 0 || o.text(0, 0) != "order") return "no order in " + row;
    if (o.text(0, 1) != "unknown")
        return row + " is " + o.text(0, 1) + ": only an order whose outcome is unknown can be settled";
    if (!o.is_null(0, 2)) return row + " was settled already, by query #" + o.text(0, 2);
    if (a.merchant_id != o.text(0, 3) || a.request_id != o.text(0, 4))
        return "the query's answer names merchant " + a.merchant_id + " and request " + a.request_id + ", not " + row +
               "'s merchant " + o.text(0, 3) + " and request " + o.text(0, 4);
    return "";
}

}  // namespace

SettleRefusal settle(db::Session& db, std::int64_t order_row, std::int64_t query_row) {
    SettleRefusal refusal;
    std::optional<SettlingAnswer> a = settling_answer(db, query_row, refusal);
    if (!a) return refusal;
    // The check and the change in one write transaction: a second settlement cannot come between.
    if (auto err = db.begin()) return {*err};
    refusal.why = settle_refusal(db, order_row, *a);
    if (refusal.why.empty()) refusal.why = uncertain(*a);
    if (refusal.why.empty()) {
        // The gateway's order id goes onto the order's row, so that a voucher can be asked for with it.
        using db::Value;
        const Value values[] = {Value::Integer(order_row),     Value::Text(a->status),  Value::Integer(query_row),
                                Value::Text(now_utc()),        Value::Text(a->outcome), Value::TextOrNull(a->code),
                                Value::TextOrNull(a->order_id)};
        const db::Reply st = db.run(
            "UPDATE operations SET settled_status = $2, settled_by = $3, settled_at = $4, settled_outcome = $5,"
            " settled_code = $6, gateway_order_id = COALESCE($7, gateway_order_id) WHERE id = $1",
            values);
        if (!st.ok()) refusal.why = st.error;
    }
    if (refusal.why.empty())
        if (auto err = db.commit()) refusal.why = *err;
    if (!refusal.why.empty()) db.rollback();
    return refusal;
}

int settle_from_query(db::Session& db, std::int64_t query_row, SettleRefusal& refusal) {
    std::optional<SettlingAnswer> a = settling_answer(db, query_row, refusal);
    if (!a) return 0;
    if (a->merchant_id != a->asked_merchant_id || a->request_id != a->asked_request_id) {
        refusal.why = "the query's answer names merchant " + a->merchant_id + " and request " + a->request_id +
                      ", not the ones it asked about (" + a->asked_merchant_id + ", " + a->asked_request_id + ")";
        return 0;
    }
    refusal.why = uncertain(*a);
    if (!refusal.why.empty()) return 0;
    const db::Reply orders = db.run(
        "SELECT id FROM operations WHERE kind = 'order' AND state = 'unknown' AND settled_by IS NULL AND"
        " merchant_id = $1 AND request_id = $2 ORDER BY id",
        {db::Value::Text(a->merchant_id), db::Value::Text(a->request_id)});
    if (!orders.ok()) {
        refusal.why = orders.error;
        return 0;
    }
    int settled = 0;
    for (int i = 0; i < orders.rows(); ++i) {
        const std::int64_t id = orders.integer(i, 0);
        SettleRefusal one = settle(db, id, query_row);
        if (one.why.empty()) ++settled;
        else refusal.why = one.why;
    }
    return settled;
}

}  // namespace journal
