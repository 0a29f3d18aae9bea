#include "gomod/Operation.h"

#include <filesystem>
#include <string>

#include "base/console.h"
#include "base/waits.h"
#include "journal/journal.h"
#include "models/record_json.h"
#include "utils/HttpClient.h"
#include "utils/JsonUtils.h"
#include "utils/RSAEncryptCert.h"
#include "utils/json/json_tree.h"
#include "web/error_log.h"

namespace gomod {

namespace {

using boost::asio::awaitable;

// The path made absolute against the working directory; on failure the
// label and the error go to the console and the operation goes on with "".
std::string absolute_path(const char* relative, const char* label, std::string& errors) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(relative, ec);
    if (ec) {
        utils::console_line(label, ec.message());
        errors.append(label).append(" ").append(ec.message()).append("\n");
        return "";
    }
    return p.string();
}

// The console's error lines of one operation, kept for its journal row too.
struct ErrorLines {
    std::string text;
    void print(const char* label, const utils::Error& err) {
        if (!err) return;
        utils::console_line(label, *err);
        keep(label, err);
    }
    // A line a step printed itself, kept for the journal.
    void keep(const char* label, const utils::Error& err) {
        if (err) text.append(label).append(" ").append(*err).append("\n");
    }
};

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
    std::optional<utils::JsonNode> tree = utils::read_json(text);
    if (!tree || tree->kind != utils::JsonKind::Object) return "";
    auto it = tree->object->find(name);
    return it != tree->object->end() && it->second.kind == utils::JsonKind::String ? it->second.string : "";
}

// Where an exchange stands once the gateway's reply is in, before the answer
// is read: the state and reason it leaves when no verified answer follows.
void classify(const utils::GatewayReply& reply, journal::Ending& end) {
    end.http_status = reply.status;
    if (!reply.err) {
        end.state = "unknown";
        end.reason = reply.status >= 300 ? "http error" : "";
        return;
    }
    end.state = reply.sent ? "unknown" : "not sent";
    end.reason = reply.trust_failed ? "tls trust failed" : reply.sent ? "transport lost" : "could not connect";
}

void name_row(web::ResponseWriter& w, std::int64_t row, const journal::Ending& end) {
    if (row <= 0) return;
    w.header().set(kJournalRowHeader, std::to_string(row));
    w.header().set(kJournalReasonHeader, end.reason);
}

// Ends the row; a failure leaves it "sending", which the next start turns
// into "unknown", and goes to the error log.
awaitable<void> end_row(journal::Journal* journal, std::int64_t row, const journal::Ending& end) {
    if (journal == nullptr || row <= 0) co_return;
    if (utils::Error err = co_await journal->End(row, end))
        web::log_error("journal: row " + std::to_string(row) + " could not be ended: " + *err);
}

}  // namespace

template <class Record>
awaitable<void> RunOperation(web::ResponseWriter& w, const Settings& settings, const Services& services, Record record,
                             const char* gateway_path, std::int64_t settles) {
    // Each file is read once, before anything leaves, and every later step
    // uses those bytes: nothing after the gateway has acted needs a descriptor
    // or a file that may have gone.
    ErrorLines errors;
    const utils::KeyFile pfx = utils::ReadKeyFile(absolute_path(kKeyStoreFile, "pfxerr:", errors.text));
    const utils::KeyFile cer = utils::ReadKeyFile(absolute_path(kCertificateFile, "cererr:", errors.text));
    const std::string session_key = utils::GetRandomString(16);
    const std::string& password = settings.keystore_password;
    journal::Journal* const journal = services.journal;

    const std::string sign_string = utils::GetMapSortJson(models::ToJson(record));
    utils::console_line("排序：", sign_string);
    journal::Entry entry = entry_of(record);
    entry.kind = kind_of(gateway_path);
    entry.sign_string = sign_string;
    entry.settles = settles;

    // Signing and sealing are one piece of CPU work: one trip to the pool.
    struct Sealed {
        std::string plaintext;
        utils::TextResult key, body;
    };
    std::optional<Sealed> sealed;
    std::exception_ptr failure;
    try {
        sealed = co_await base::on_cpu_pool([&] {
            utils::TextResult signature = utils::Sign(utils::Sha1(sign_string), pfx, password);
            errors.print("err:", signature.err);
            record.Hmac = signature.value;
            Sealed out;
            out.plaintext = models::ToJson(record);
            utils::console_line("提交订单信息：", out.plaintext);
            // PublicEncrypt prints its own "perr:" and "cherr:" lines.
            errors.keep("perr:", cer.read.error);
            out.key = utils::PublicEncrypt(session_key, cer);
            errors.keep("cherr:", out.key.err);
            errors.print("err:", out.key.err);
            out.body = utils::AesECBEncrypt(out.plaintext, session_key);
            errors.print("err:", out.body.err);
            return out;
        });
    } catch (const std::exception& e) {
        failure = std::current_exception();
        errors.text.append(e.what()).append("\n");
    }
    journal::Ending end;
    if (failure) {
        // Abandoned before anything could leave: the row says so, in one piece.
        end.state = "not sent";
        end.reason = "abandoned";
        end.errors = errors.text;
        if (journal) {
            journal::Begun row = co_await journal->Record(entry, end);
            if (row.err) web::log_error("journal: an abandoned operation could not be recorded: " + *row.err);
        }
        std::rethrow_exception(failure);
    }
    entry.request_record = sealed->plaintext;

    utils::Error unsendable;
    utils::GatewayRequest request =
        utils::BuildPostRequest(settings.gateway_url + gateway_path, sealed->key.value, record.MerchantId,
                                record.RequestId, record.PartnerId, sealed->body.value, unsendable);
    std::int64_t row = 0;
    std::string text;
    if (unsendable) {
        errors.print("rperr:", unsendable);
        end.state = "not sent";
        end.reason = "not sendable";
    } else {
        if (journal) {
            // Durable before the first byte leaves; without it the order does not leave at all.
            journal::Begun begun = co_await journal->Begin(entry);
            if (begun.err) {
                web::log_error("journal: the " + entry.kind + " was not sent, its row could not be written: " +
                               *begun.err);
                w.header().set("Content-Type", "text/plain; charset=utf-8");
                w.write_header(503);
                w.write("503 Service Unavailable: not sent: the journal could not record this operation, so "
                        "nothing went to the gateway\n");
                co_return;
            }
            row = begun.id;
        }
        utils::GatewayReply reply = co_await utils::Exchange(*services.gateway, std::move(request));
        classify(reply, end);
        if (reply.err) {
            errors.print("rperr:", reply.err);
        } else {
            utils::TextResult opened;
            try {
                opened = co_await base::on_cpu_pool([&] { return utils::OpenAnswer(reply, pfx, password); });
            } catch (const std::exception& e) {
                failure = std::current_exception();
                errors.text.append(e.what()).append("\n");
            }
            // What came back is kept whenever it did not open into an answer
            // (an empty key header gives "NO Data").
            if (failure || opened.err || opened.value == "NO Data") end.raw_answer = reply.body;
            if ((failure || opened.err) && end.reason.empty()) end.reason = failure ? "abandoned" : "answer not opened";
            if (failure) {
                co_await end_row(journal, row, end);
                std::rethrow_exception(failure);
            }
            errors.print("rperr:", opened.err);
            text = std::move(opened.value);
        }
    }
    // A row for an operation that never left; nothing waits on it but this answer.
    auto record_unsent = [&]() -> awaitable<void> {
        if (!journal || row > 0 || !unsendable) co_return;
        journal::Begun r = co_await journal->Record(entry, end);
        if (r.err) web::log_error("journal: an unsent operation could not be recorded: " + *r.err);
        else row = r.id;
    };

    // A hard failure once the gateway may have acted still ends the row, with
    // what is known (its outcome unknown), before the request is abandoned.
    auto end_abandoned = [&]() -> awaitable<void> {
        if (end.reason.empty()) end.reason = "abandoned";
        end.errors = errors.text;
        co_await record_unsent();
        co_await end_row(journal, row, end);
    };

    models::OrderResponse response;
    try {
        response = models::ReadOrderResponse(text);
        if (!text.empty()) {
            end.answer = text;
            end.gateway_order_id = answer_member(text, "orderId");
            end.gateway_status = response.Status;
        }
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await end_abandoned();
        std::rethrow_exception(failure);
    }
    if (response.Hmac.empty()) {
        utils::console_line("返回数据:", text);
        if (end.reason.empty()) end.reason = "no signed answer";
        end.verdict = "error";
        end.errors = errors.text;
        co_await record_unsent();
        co_await end_row(journal, row, end);
        name_row(w, row, end);
        w.write("错误信息\n" + text);
        co_return;
    }
    utils::Error verified;
    try {
        verified = co_await base::on_cpu_pool(
            [&] { return utils::VerifySign(utils::Sha1(utils::GetDelJson(text, "hmac")), cer, response.Hmac); });
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await end_abandoned();
        std::rethrow_exception(failure);
    }
    if (verified) {
        utils::console_line("verr:", *verified);
        errors.text.append("verr: ").append(*verified).append("\n");
        end.verified = false;
        end.reason = "bad signature";
        end.verdict = "empty";
        end.errors = errors.text;
        co_await end_row(journal, row, end);
        name_row(w, row, end);
        co_return;  // the browser's answer stays empty
    }
    end.state = "answered";
    end.reason = "verified";
    end.verified = true;
    end.errors = errors.text;
    const bool success = response.Status == "SUCCESS";
    end.verdict = success ? "success" : "anomaly";
    co_await end_row(journal, row, end);
    if (journal && settles > 0 && !response.Status.empty() && response.RequestId == record.RequestId) {
        // A verified answer about that very order settles its unknown outcome.
        if (utils::Error err = co_await journal->Settle(settles, response.Status, row))
            web::log_error("journal: order row " + std::to_string(settles) + " could not be settled: " + *err);
    }
    name_row(w, row, end);
    if (success) {
        w.write("订单状态成功\n" + text);
        utils::console_line("订单成功:", text);
    } else {
        w.write("订单状态异常\n" + text);
        utils::console_line("订单异常:", text);
    }
}

template awaitable<void> RunOperation(web::ResponseWriter&, const Settings&, const Services&, models::PayOrder,
                                      const char*, std::int64_t);
template awaitable<void> RunOperation(web::ResponseWriter&, const Settings&, const Services&, models::PayQuery,
                                      const char*, std::int64_t);

}  // namespace gomod
