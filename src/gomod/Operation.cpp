#include "gomod/Operation.h"

#include <filesystem>
#include <string>

#include "models/record_json.h"
#include "utils/HttpClient.h"
#include "utils/JsonUtils.h"
#include "utils/RSAEncryptCert.h"
#include "utils/console.h"
#include "web/waits.h"

namespace gomod {

namespace {

using boost::asio::awaitable;

// The path made absolute against the working directory; on failure the
// label and the error go to the console and the operation goes on with "".
std::string absolute_path(const char* relative, const char* label) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(relative, ec);
    if (ec) {
        utils::console_line(label, ec.message());
        return "";
    }
    return p.string();
}

void print_error(const char* label, const utils::Error& err) {
    if (err) utils::console_line(label, *err);
}

template <class Record>
awaitable<void> run(web::ResponseWriter& w, const Settings& settings, Record record, const char* gateway_path) {
    // Each file is read once, before anything leaves, and every later step
    // uses those bytes: nothing after the gateway has acted needs a descriptor
    // or a file that may have gone.
    const utils::KeyFile pfx = utils::ReadKeyFile(absolute_path(kKeyStoreFile, "pfxerr:"));
    const utils::KeyFile cer = utils::ReadKeyFile(absolute_path(kCertificateFile, "cererr:"));
    const std::string session_key = utils::GetRandomString(16);
    const std::string& password = settings.keystore_password;

    const std::string sign_string = utils::GetMapSortJson(models::ToJson(record));
    utils::console_line("排序：", sign_string);

    // Signing and sealing are one piece of CPU work: one trip to the pool.
    struct Sealed {
        std::string plaintext;
        utils::TextResult key, body;
    };
    Sealed sealed = co_await web::on_cpu_pool([&] {
        utils::TextResult signature = utils::Sign(utils::Sha1(sign_string), pfx, password);
        print_error("err:", signature.err);
        record.Hmac = signature.value;
        Sealed out;
        out.plaintext = models::ToJson(record);
        utils::console_line("提交订单信息：", out.plaintext);
        out.key = utils::PublicEncrypt(session_key, cer);
        print_error("err:", out.key.err);
        out.body = utils::AesECBEncrypt(out.plaintext, session_key);
        print_error("err:", out.body.err);
        return out;
    });

    utils::TextResult answer = co_await utils::Post(settings.gateway_url + gateway_path, sealed.key.value,
                                                    record.MerchantId, record.RequestId, record.PartnerId,
                                                    sealed.body.value, utils::KeyFile(pfx), password);
    print_error("rperr:", answer.err);
    const std::string& text = answer.value;

    const models::OrderResponse response = models::ReadOrderResponse(text);
    if (response.Hmac.empty()) {
        utils::console_line("返回数据:", text);
        w.write("错误信息\n" + text);
        co_return;
    }
    utils::Error verified = co_await web::on_cpu_pool(
        [&] { return utils::VerifySign(utils::Sha1(utils::GetDelJson(text, "hmac")), cer, response.Hmac); });
    if (verified) {
        utils::console_line("verr:", *verified);
        co_return;  // the browser's answer stays empty
    }
    if (response.Status == "SUCCESS") {
        w.write("订单状态成功\n" + text);
        utils::console_line("订单成功:", text);
    } else {
        w.write("订单状态异常\n" + text);
        utils::console_line("订单异常:", text);
    }
}

}  // namespace

awaitable<void> RunOperation(web::ResponseWriter& w, const Settings& settings, models::PayOrder order,
                             const char* gateway_path) {
    co_await run(w, settings, std::move(order), gateway_path);
}

awaitable<void> RunOperation(web::ResponseWriter& w, const Settings& settings, models::PayQuery query,
                             const char* gateway_path) {
    co_await run(w, settings, std::move(query), gateway_path);
}

}  // namespace gomod
