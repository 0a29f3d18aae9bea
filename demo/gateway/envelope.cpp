#include "envelope.h"

#include "base/abandon.h"
#include "models/record_json.h"
#include "utils/JsonUtils.h"
#include "utils/RSAEncryptCert.h"
#include "utils/crypto/ossl.h"

namespace demo_gateway {

namespace {

constexpr std::size_t kSessionKeyLength = 16;

Refusal cannotOpen(std::string errorMsg, std::string error = "") {
    return {"DECRYPT_ERROR", "request cannot be opened", std::move(error), std::move(errorMsg)};
}

Refusal badRequest(std::string errorMsg) { return {"INVALID_REQUEST", "invalid request", "", std::move(errorMsg)}; }

Refusal badSignature(std::string errorMsg, std::string error = "") {
    return {"SIGN_ERROR", "signature check failed", std::move(error), std::move(errorMsg)};
}

void openAndCheck(const std::optional<std::string>& encryptKey, std::string_view body, const GatewayKeys& keys,
                  OpenedRequest& out) {
    if (!encryptKey || encryptKey->empty()) {
        out.refusal = cannotOpen("the request has no Encryptkey header");
        return;
    }
    base::TextResult sessionKey = utils::PrivateDecrypt(*encryptKey, utils::ReadKeyFile(keys.keyStore), keys.password);
    utils::ossl::SecretString key(sessionKey.value);
    utils::ossl::cleanse(sessionKey.value);
    if (sessionKey.err) {
        out.refusal = cannotOpen("the Encryptkey header does not open with the gateway's key", *sessionKey.err);
        return;
    }
    if (key.size() != kSessionKeyLength) {
        out.refusal = cannotOpen("the session key in the Encryptkey header is " + std::to_string(key.size()) +
                                 " bytes long, not 16");
        return;
    }
    base::TextResult plain = utils::AesECBDecrypt(body, key.str());
    if (plain.err) {
        out.refusal = cannotOpen("the body does not open under the session key", *plain.err);
        return;
    }
    out.json = std::move(plain.value);

    std::optional<utils::JsonNode> root = utils::read_json(out.json);
    if (!root || root->kind != utils::JsonKind::Object) {
        out.refusal = badRequest("the opened body is not a JSON object");
        return;
    }
    for (const auto& [name, node] : *root->object) {
        if (node.kind != utils::JsonKind::String) {
            out.refusal = badRequest("member \"" + name + "\" is not a string");
            return;
        }
        out.members[name] = node.string;
    }
    const std::string& hmac = out.members["hmac"];
    if (hmac.empty()) {
        out.refusal = badSignature("the request has no hmac");
        return;
    }
    const std::string signString = utils::GetDelJson(out.json, "hmac");
    if (base::Error err = utils::VerifySign(utils::Sha1(signString), utils::ReadKeyFile(keys.merchantCert), hmac)) {
        out.refusal = badSignature("the request's hmac does not verify with the merchant's certificate", *err);
        return;
    }
}

}  // namespace

OpenedRequest OpenRequest(const std::optional<std::string>& encryptKey, std::string_view body,
                          const GatewayKeys& keys) {
    OpenedRequest out;
    try {
        openAndCheck(encryptKey, body, keys, out);
    } catch (const base::RequestAbandoned& e) {
        // The toolkit gives up on inputs it cannot take (a body that is not
        // whole AES blocks, unusable key files); for the gateway that is one
        // more reason to refuse the request.
        out.refusal = cannotOpen("the request could not be opened", e.what());
    }
    return out;
}

std::string WriteMembers(const Members& members) {
    std::string out = "{";
    for (const auto& [name, value] : members) {
        if (out.size() > 1) out.push_back(',');
        models::append_json_string(out, name);
        out.push_back(':');
        models::append_json_string(out, value);
    }
    out.push_back('}');
    return out;
}

base::TextResult SignAnswer(Members members, Signing signing, const GatewayKeys& keys) {
    if (signing == Signing::Unsigned) return {WriteMembers(members), std::nullopt};
    try {
        std::string signString = utils::GetMapSortJson(WriteMembers(members));
        // A signature over another text has the right length and alphabet but
        // does not verify.
        if (signing == Signing::BadSignature) signString += "tampered#";
        base::TextResult hmac = utils::Sign(utils::Sha1(signString), utils::ReadKeyFile(keys.keyStore), keys.password);
        if (hmac.err) return {"", hmac.err};
        members.emplace_back("hmac", std::move(hmac.value));
        return {WriteMembers(members), std::nullopt};
    } catch (const base::RequestAbandoned& e) {
        return {"", std::string(e.what())};
    }
}

SealedAnswer SealAnswer(std::string_view json, const GatewayKeys& keys) {
    try {
        utils::ossl::SecretString sessionKey(utils::GetRandomString(kSessionKeyLength));
        base::TextResult sealedKey = utils::PublicEncrypt(sessionKey.str(), utils::ReadKeyFile(keys.merchantCert));
        if (sealedKey.err) return {"", "", sealedKey.err};
        base::TextResult data = utils::AesECBEncrypt(json, sessionKey.str());
        if (data.err) return {"", "", data.err};
        std::string body = "{\"data\":";
        models::append_json_string(body, data.value);
        body.push_back('}');
        return {std::move(sealedKey.value), std::move(body), std::nullopt};
    } catch (const base::RequestAbandoned& e) {
        return {"", "", std::string(e.what())};
    }
}

}  // namespace demo_gateway
