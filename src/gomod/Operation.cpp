#include "gomod/Operation.h"

#include <filesystem>
#include <string>

#include "base/console.h"
#include "base/error_log.h"
#include "base/waits.h"
#include "gomod/operation_row.h"
#include "journal/journal.h"
#include "models/record_json.h"
#include "utils/HttpClient.h"
#include "utils/JsonUtils.h"
#include "utils/RSAEncryptCert.h"

namespace gomod {

namespace {

using boost::asio::awaitable;

// The console's error lines of one operation, kept for its journal row too.
struct ErrorLines {
    std::string text;
    void line(std::string_view label, std::string_view value) {
        base::console_line(label, value);
        text.append(label).append(" ").append(value).append("\n");
    }
    void print(const char* label, const base::Error& err) {
        if (err) line(label, *err);
    }
    // For a toolkit call that prints its own error lines: each is kept as it goes out.
    base::LineSink sink() {
        return [this](std::string_view label, std::string_view value) { line(label, value); };
    }
};

// The path made absolute against the working directory; on failure the
// label and the error go to the console and the operation goes on with "".
std::string absolute_path(const char* relative, const char* label, ErrorLines& errors) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(relative, ec);
    if (ec) {
        errors.line(label, ec.message());
        return "";
    }
    return p.string();
}

const char* kind_of(std::string_view gateway_path) {
    if (gateway_path.ends_with("/order")) return "order";
    if (gateway_path.ends_with("/query")) return "query";
    return "voucher";
}

journal::Entry entry_of(const models::PayOrder& o) {
    journal::Entry e;
    e.merchant_id = o.MerchantId;
    e.partner_id = o.PartnerId;
    e.request_id = o.RequestId;
    e.receiver_id = o.ReceiverId;
    e.amount = o.Amount;
    e.currency = o.Currency;
    return e;
}

journal::Entry entry_of(const models::PayQuery& q) {
    journal::Entry e;
    e.merchant_id = q.MerchantId;
    e.partner_id = q.PartnerId;
    e.request_id = q.RequestId;
    return e;
}

// A top-level text member of the answer, "" when absent or not text.
std::string answer_member(const std::string& text, const char* name) {
    const utils::JsonObject top = utils::getMapFromJson(text);
    auto it = top.find(name);
    return it != top.end() && it->second.kind == utils::JsonKind::String ? it->second.string : "";
}

// Where an exchange stands once the gateway's reply is in, before the answer
// is read: the state and reason it leaves when no verified answer follows.
void classify(const utils::GatewayReply& reply, journal::Ending& end) {
    using journal::Reason, journal::State;
    end.http_status = reply.status;
    if (!reply.err) {
        end.state = State::unknown;
        end.reason = reply.status >= 300 ? Reason::http_error : Reason::none;
        return;
    }
    end.state = reply.sent ? State::unknown : State::not_sent;
    end.reason = reply.trust_failed ? Reason::tls_trust_failed
                 : reply.sent       ? Reason::transport_lost
                                    : Reason::could_not_connect;
}

void name_row(web::ResponseWriter& w, const OperationRow& row) {
    if (row.id() <= 0) return;
    w.header().set(kJournalRowHeader, std::to_string(row.id()));
    w.header().set(kJournalReasonHeader, journal::to_string(row.ending().reason));
}

// What the operation works from, read before anything leaves.
struct Prepared {
    // Each file is read once and every later step uses those bytes: nothing
    // after the gateway has acted needs a descriptor or a file that may have gone.
    utils::KeyFile pfx, cer;
    std::string session_key;
    journal::Entry entry;  // with the sign string
};

// The form's record to its sign string (on the console) and its row's entry.
template <class Record>
Prepared prepare(const Record& record, const char* gateway_path, std::int64_t settles, ErrorLines& errors) {
    Prepared p;
    p.pfx = utils::ReadKeyFile(absolute_path(kKeyStoreFile, "pfxerr:", errors));
    p.cer = utils::ReadKeyFile(absolute_path(kCertificateFile, "cererr:", errors));
    p.session_key = utils::GetRandomString(16);
    const std::string sign_string = utils::GetMapSortJson(models::ToJson(record));
    base::console_line("排序：", sign_string);
    p.entry = entry_of(record);
    p.entry.kind = kind_of(gateway_path);
    p.entry.sign_string = sign_string;
    p.entry.settles = settles;
    return p;
}

// The request as it leaves: the signed record, the wrapped session key and
// the encrypted body.
struct Sealed {
    std::string plaintext;
    base::TextResult key, body;
};

// Signs the record (its Hmac) and seals it: one piece of CPU work, one trip to the pool.
template <class Record>
awaitable<Sealed> seal(Record& record, const Prepared& p, const std::string& password, ErrorLines& errors) {
    co_return co_await base::on_cpu_pool([&] {
        base::TextResult signature = utils::Sign(utils::Sha1(p.entry.sign_string), p.pfx, password);
        errors.print("err:", signature.err);
        record.Hmac = signature.value;
        Sealed out;
        out.plaintext = models::ToJson(record);
        base::console_line("提交订单信息：", out.plaintext);
        out.key = utils::PublicEncrypt(p.session_key, p.cer, errors.sink());  // its "perr:" and "cherr:" lines
        errors.print("err:", out.key.err);
        out.body = utils::AesECBEncrypt(out.plaintext, p.session_key);
        errors.print("err:", out.body.err);
        return out;
    });
}

// What sending came to.
struct Exchanged {
    bool refused = false;                      // the journal could not record it: nothing left
    std::int64_t held_by = 0;                  // refused: the row still sending the same order
    std::string held_by_desk;                  // and the desk sending it, when it names one
    std::optional<utils::GatewayReply> reply;  // none when nothing could be sent
};

// The row made durable, then the exchange; the ending says where it stands.
template <class Record>
awaitable<Exchanged> send(const std::string& url, const Record& record, const Sealed& sealed,
                          utils::GatewayTransport& gateway, OperationRow& row, ErrorLines& errors) {
    row.entry().request_record = sealed.plaintext;
    base::Error unsendable;
    utils::GatewayRequest request = utils::BuildPostRequest(url, sealed.key.value, record.MerchantId, record.RequestId,
                                                            record.PartnerId, sealed.body.value, unsendable);
    Exchanged out;
    if (unsendable) {
        errors.print("rperr:", unsendable);
        row.ending().state = journal::State::not_sent;
        row.ending().reason = journal::Reason::not_sendable;
        co_return out;
    }
    if (!co_await row.begin()) {
        out.refused = true;
        out.held_by = row.held_by();
        out.held_by_desk = row.held_by_desk();
        co_return out;
    }
    out.reply = co_await utils::Exchange(gateway, std::move(request));
    classify(*out.reply, row.ending());
    errors.print("rperr:", out.reply->err);
    co_return out;
}

// The gateway's answer as opened, read and checked.
struct Opened {
    std::string text;  // the answer's JSON ("" when there is none)
    models::OrderResponse response;
    base::Error bad_signature;  // only when the answer carried a signature
};

// Unwraps the answer's key, decrypts it, reads it and verifies its signature;
// the ending keeps what came back.
awaitable<Opened> open_and_verify(const std::optional<utils::GatewayReply>& reply, const Prepared& p,
                                  const std::string& password, journal::Ending& end, ErrorLines& errors) {
    Opened out;
    if (reply && !reply->err) {
        // What came back is kept unless it opens into an answer (an empty key header gives "NO Data").
        end.raw_answer = reply->body;
        base::TextResult opened =
            co_await base::on_cpu_pool([&] { return utils::OpenAnswer(*reply, p.pfx, password); });
        if (!opened.err && opened.value != "NO Data") end.raw_answer.clear();
        if (opened.err && end.reason == journal::Reason::none) end.reason = journal::Reason::answer_not_opened;
        errors.print("rperr:", opened.err);
        out.text = std::move(opened.value);
    }
    out.response = models::ReadOrderResponse(out.text);
    if (!out.text.empty()) {
        end.answer = out.text;
        end.gateway_order_id = answer_member(out.text, "orderId");
        end.gateway_status = out.response.Status;
    }
    if (out.response.Hmac.empty()) co_return out;
    out.bad_signature = co_await base::on_cpu_pool(
        [&] { return utils::VerifySign(utils::Sha1(utils::GetDelJson(out.text, "hmac")), p.cer, out.response.Hmac); });
    co_return out;
}

// A verified answer settles: the order it was run for, when it names that
// order's merchant and request ids; from the query page, the unknown orders
// with the ids it asked about (the journal checks the answer names them).
awaitable<void> settle(journal::Journal* journal, const Opened& o, const journal::Entry& asked, std::int64_t row) {
    if (journal == nullptr || o.response.Status.empty()) co_return;
    if (asked.settles <= 0) {
        if (asked.kind == "query") co_await journal->SettleFromQuery(row);  // it logs why it settled nothing
        co_return;
    }
    const std::string order = "journal: order row " + std::to_string(asked.settles);
    if (o.response.MerchantId != asked.merchant_id || o.response.RequestId != asked.request_id) {
        base::log_error(order + " was not settled: the answer names merchant " + o.response.MerchantId +
                        " and request " + o.response.RequestId + ", not " + asked.merchant_id + " and " +
                        asked.request_id);
        co_return;
    }
    if (base::Error err = co_await journal->Settle(asked.settles, row))
        base::log_error(order + " could not be settled: " + *err);
}

// The verdict: the row ended, then the browser's answer and the console's line.
awaitable<void> answer(web::ResponseWriter& w, const Opened& o, OperationRow& row, ErrorLines& errors,
                       journal::Journal* journal) {
    journal::Ending& end = row.ending();
    if (o.response.Hmac.empty()) {
        base::console_line("返回数据:", o.text);
        if (end.reason == journal::Reason::none) end.reason = journal::Reason::no_signed_answer;
        end.verdict = "error";
        co_await row.end(errors.text);
        name_row(w, row);
        w.write("错误信息\n" + o.text);
        co_return;
    }
    if (o.bad_signature) {
        errors.line("verr:", *o.bad_signature);
        end.verified = false;
        end.reason = journal::Reason::bad_signature;
        end.verdict = "empty";
        co_await row.end(errors.text);
        name_row(w, row);
        co_return;  // the browser's answer stays empty
    }
    const bool success = o.response.Status == "SUCCESS";
    end.state = journal::State::answered;
    end.reason = journal::Reason::verified;
    end.verified = true;
    end.verdict = success ? "success" : "anomaly";
    co_await row.end(errors.text);
    co_await settle(journal, o, row.entry(), row.id());
    name_row(w, row);
    w.write((success ? "订单状态成功\n" : "订单状态异常\n") + o.text);
    base::console_line(success ? "订单成功:" : "订单异常:", o.text);
}

// The 503 of an operation its journal could not record.
void refuse_unrecorded(web::ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(503);
    w.write(
        "503 Service Unavailable: not sent: the journal could not record this operation, so nothing went to the "
        "gateway\n");
}

// The 409 of an order still being sent in the row that holds its ids (by
// another desk's console, on a shared journal, when the row names its desk).
void refuse_in_flight(web::ResponseWriter& w, const journal::Entry& e, std::int64_t held_by, const std::string& desk) {
    const std::string row = std::to_string(held_by);
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set(kJournalRowHeader, row);
    w.write_header(409);
    const std::string at_desk_zh = desk.empty() ? "" : "，台席 " + desk;
    const std::string at_desk = desk.empty() ? "" : " by desk " + desk;
    w.write("409 Conflict: 未发送：商户 " + e.merchant_id + " 的订单 " + e.request_id + " 仍在发送中（记录 #" + row +
            at_desk_zh + "），请等它的答复或先查询。 not sent: order " + e.merchant_id + "/" + e.request_id +
            " is still being sent in journal row " + row + at_desk + "; wait for its answer or query it\n");
}

}  // namespace

template <class Record>
awaitable<void> RunOperation(web::ResponseWriter& w, const Settings& settings, const Services& services, Record record,
                             const char* gateway_path, std::int64_t settles, std::int64_t run_row) {
    ErrorLines errors;
    Prepared prepared = prepare(record, gateway_path, settles, errors);
    prepared.entry.run_row = run_row;
    OperationRow row(services.journal, prepared.entry);
    auto steps = [&]() -> awaitable<void> {
        const Sealed sealed = co_await seal(record, prepared, settings.keystore_password, errors);
        const Exchanged sent =
            co_await send(settings.gateway_url + gateway_path, record, sealed, *services.gateway, row, errors);
        if (sent.refused) {
            if (sent.held_by > 0) refuse_in_flight(w, row.entry(), sent.held_by, sent.held_by_desk);
            else refuse_unrecorded(w);
            co_return;
        }
        const Opened opened =
            co_await open_and_verify(sent.reply, prepared, settings.keystore_password, row.ending(), errors);
        co_await answer(w, opened, row, errors, services.journal);
    };
    // A failure's 500 names the row it ended, like every other answer.
    co_await row.guard(errors.text, steps, [&] { name_row(w, row); });
}

template awaitable<void> RunOperation(web::ResponseWriter&, const Settings&, const Services&, models::PayOrder,
                                      const char*, std::int64_t, std::int64_t);
template awaitable<void> RunOperation(web::ResponseWriter&, const Settings&, const Services&, models::PayQuery,
                                      const char*, std::int64_t, std::int64_t);

}  // namespace gomod
