#include "journal/settle.h"

#include <optional>
#include <string>
#include <vector>

#include "journal/sqlite.h"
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
std::optional<SettlingAnswer> settling_answer(sqlite3* db, std::int64_t query_row, SettleRefusal& refusal) {
    sql::Statement q(db, "SELECT kind, state, verified, answer, merchant_id, request_id FROM operations WHERE id = ?1");
    q.integer(1, query_row);
    const int rc = q.step();
    if (rc != SQLITE_ROW) {
        refusal.why = rc == SQLITE_DONE ? "no query in row " + std::to_string(query_row) : q.error();
        return std::nullopt;
    }
    if (q.column_text(0) != "query" || q.column_text(1) != "answered" || q.column_int(2) != 1) {
        refusal.why = "row " + std::to_string(query_row) + " is no query with a verified answer";
        return std::nullopt;
    }
    SettlingAnswer a;
    try {
        const std::string answer = q.column_text(3);
        const models::OrderResponse r = models::ReadOrderResponse(answer);
        const utils::JsonObject top = utils::getMapFromJson(answer);
        a = {r.MerchantId,           r.RequestId,      r.Status,         r.Code,
             member(top, "orderId"), q.column_text(4), q.column_text(5), ""};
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
std::string settle_refusal(sqlite3* db, std::int64_t order_row, const SettlingAnswer& a) {
    sql::Statement o(db, "SELECT kind, state, settled_by, merchant_id, request_id FROM operations WHERE id = ?1");
    o.integer(1, order_row);
    const int rc = o.step();
    const std::string row = "row " + std::to_string(order_row);
    if (rc == SQLITE_DONE || (rc == SQLITE_ROW && o.column_text(0) != "order")) return "no order in " + row;
    if (rc != SQLITE_ROW) return o.error();
    if (o.column_text(1) != "unknown")
        return row + " is " + o.column_text(1) + ": only an order whose outcome is unknown can be settled";
    if (!o.column_is_null(2)) return row + " was settled already, by query #" + o.column_text(2);
    if (a.merchant_id != o.column_text(3) || a.request_id != o.column_text(4))
        return "the query's answer names merchant " + a.merchant_id + " and request " + a.request_id + ", not " + row +
               "'s merchant " + o.column_text(3) + " and request " + o.column_text(4);
    return "";
}

}  // namespace

SettleRefusal settle(sqlite3* db, std::int64_t order_row, std::int64_t query_row) {
    SettleRefusal refusal;
    std::optional<SettlingAnswer> a = settling_answer(db, query_row, refusal);
    if (!a) return refusal;
    // The check and the change in one write transaction: a second settlement cannot come between.
    if (auto err = sql::exec(db, "BEGIN IMMEDIATE")) return {*err};
    refusal.why = settle_refusal(db, order_row, *a);
    if (refusal.why.empty()) refusal.why = uncertain(*a);
    if (refusal.why.empty()) {
        // The gateway's order id goes onto the order's row, so that a voucher can be asked for with it.
        sql::Statement st(db,
                          "UPDATE operations SET settled_status = ?2, settled_by = ?3, settled_at = ?4, "
                          "settled_outcome = ?5, settled_code = ?6, "
                          "gateway_order_id = COALESCE(?7, gateway_order_id) WHERE id = ?1");
        st.integer(1, order_row).text(2, a->status).integer(3, query_row).text(4, now_utc());
        st.text(5, a->outcome).text_or_null(6, a->code.empty() ? std::nullopt : std::optional<std::string>(a->code));
        st.text_or_null(7, a->order_id.empty() ? std::nullopt : std::optional<std::string>(a->order_id));
        if (auto err = st.run()) refusal.why = *err;
    }
    if (refusal.why.empty())
        if (auto err = sql::exec(db, "COMMIT")) refusal.why = *err;
    if (!refusal.why.empty()) sql::exec(db, "ROLLBACK");
    return refusal;
}

int settle_from_query(sqlite3* db, std::int64_t query_row, SettleRefusal& refusal) {
    std::optional<SettlingAnswer> a = settling_answer(db, query_row, refusal);
    if (!a) return 0;
    if (a->merchant_id != a->asked_merchant_id || a->request_id != a->asked_request_id) {
        refusal.why = "the query's answer names merchant " + a->merchant_id + " and request " + a->request_id +
                      ", not the ones it asked about (" + a->asked_merchant_id + ", " + a->asked_request_id + ")";
        return 0;
    }
    refusal.why = uncertain(*a);
    if (!refusal.why.empty()) return 0;
    sql::Statement orders(db,
                          "SELECT id FROM operations WHERE kind = 'order' AND state = 'unknown' AND "
                          "settled_by IS NULL AND merchant_id = ?1 AND request_id = ?2 ORDER BY id");
    orders.text(1, a->merchant_id).text(2, a->request_id);
    std::vector<std::int64_t> ids;
    int rc;
    while ((rc = orders.step()) == SQLITE_ROW) ids.push_back(orders.column_int(0));
    if (rc != SQLITE_DONE) {
        refusal.why = orders.error();
        return 0;
    }
    int settled = 0;
    for (std::int64_t id : ids) {
        SettleRefusal one = settle(db, id, query_row);
        if (one.why.empty()) ++settled;
        else refusal.why = one.why;
    }
    return settled;
}

}  // namespace journal
