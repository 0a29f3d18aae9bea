#include "handler.h"

#include <string_view>

#include "gzip.h"
#include "operations.h"
#include "text/ascii.h"

namespace demo_gateway {

namespace {

enum class Operation { None, Order, Query, Voucher };

// The base address may carry a path of its own, so only the end counts.
Operation operationFor(std::string_view path) {
    auto endsWith = [&](std::string_view suffix) {
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    if (endsWith("/transferAccount/order")) return Operation::Order;
    if (endsWith("/transferAccount/query")) return Operation::Query;
    if (endsWith("/transferAccount/generateTransferVoucher")) return Operation::Voucher;
    return Operation::None;
}

const char* operationName(Operation op) {
    switch (op) {
        case Operation::Order: return "order";
        case Operation::Query: return "query";
        case Operation::Voucher: return "voucher";
        default: return "";
    }
}

enum class Shape { Normal, Fail, Unsigned, BadSignature, NoData, ServerError, Redirect, Gzip, Slow, Lost, Unknown };

struct DemoChoice {
    Shape shape = Shape::Normal;
    std::string word;  // after "demo:", up to the first space
};

DemoChoice demoChoice(const std::string& remark) {
    constexpr std::string_view prefix = "demo:";
    if (remark.rfind(prefix, 0) != 0) return {};
    std::string word = remark.substr(prefix.size(), remark.find(' ') - prefix.size());
    static const std::pair<const char*, Shape> table[] = {
        {"fail", Shape::Fail},     {"unsigned", Shape::Unsigned}, {"badsig", Shape::BadSignature},
        {"nodata", Shape::NoData}, {"500", Shape::ServerError},   {"redirect", Shape::Redirect},
        {"gzip", Shape::Gzip},     {"slow", Shape::Slow},         {"lost", Shape::Lost},
    };
    for (const auto& [name, shape] : table)
        if (word == name) return {shape, word};
    return {Shape::Unknown, word};
}

bool hasQueryParam(std::string_view query, std::string_view param) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        if (query.substr(0, amp) == param) return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

bool sameMediaType(std::string_view contentType, std::string_view expected) {
    contentType = contentType.substr(0, contentType.find(';'));
    while (!contentType.empty() && contentType.back() == ' ') contentType.remove_suffix(1);
    return ascii::iequals(contentType, expected);
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

GatewayReply plain(unsigned status, std::string body, std::string outcome) {
    GatewayReply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(body);
    r.outcome = std::move(outcome);
    return r;
}

GatewayReply serverErrorPage(std::string outcome) {
    GatewayReply r;
    r.status = 500;
    r.contentType = "text/html; charset=utf-8";
    r.body =
        "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n"
        "<body><h1>500 Internal Server Error</h1><p>demo-gateway</p></body></html>\n";
    r.outcome = std::move(outcome);
    return r;
}

std::string refusalOutcome(const Refusal& refusal) {
    std::string s = "FAIL " + refusal.code + ": " + refusal.errorMsg;
    if (!refusal.error.empty()) s += " (" + refusal.error + ")";
    return s;
}

// The signed, sealed answer, shaped as the order's remark asks.
GatewayReply sealed(const Members& answer, Shape shape, const GatewayRequest& request, const GatewayKeys& keys,
                    std::string outcome) {
    const Signing signing = shape == Shape::Unsigned       ? Signing::Unsigned
                            : shape == Shape::BadSignature ? Signing::BadSignature
                                                           : Signing::Signed;
    base::TextResult json = SignAnswer(answer, signing, keys);
    if (json.err) return serverErrorPage("500 the answer could not be signed: " + *json.err);
    SealedAnswer envelope = SealAnswer(json.value, keys);
    if (envelope.err) return serverErrorPage("500 the answer could not be sealed: " + *envelope.err);

    GatewayReply r;
    r.contentType = "application/json; charset=utf-8";
    r.encryptKey = std::move(envelope.encryptKey);
    r.body = std::move(envelope.body);
    r.outcome = std::move(outcome);
    if (shape == Shape::Gzip) {
        if (!AcceptsGzip(request.acceptEncoding)) {
            r.outcome += " (client does not accept gzip: sent plain)";
        } else if (auto packed = GzipCompress(r.body)) {
            r.body = std::move(*packed);
            r.gzip = true;
        }
    }
    r.held = shape == Shape::Slow;
    return r;
}

}  // namespace

GatewayReply Handle(const GatewayRequest& request, OrderBook& book, const GatewayKeys& keys) {
    const std::string_view target = request.target;
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

    GatewayReply reply;
    const Operation op = operationFor(path);
    if (op == Operation::None) reply = plain(404, "404 page not found\n", "404 not found");
    else if (request.method != "POST") {
        reply = plain(405, "405 method not allowed\n", "405 method " + request.method + " not allowed");
        reply.allow = "POST";
    }
    if (reply.status != 200) {
        reply.merchantId = orDash(request.merchantId);
        reply.requestId = orDash(request.requestId);
        return reply;
    }

    // Until the body opens, the identifiers come from the headers.
    RequestMembers ids = {
        {"merchantId", request.merchantId}, {"requestId", request.requestId}, {"partnerId", request.partnerId}};
    auto finish = [&](GatewayReply r, const RequestMembers& from) {
        r.merchantId = orDash(from.at("merchantId"));
        r.requestId = orDash(from.at("requestId"));
        return r;
    };

    if (!sameMediaType(request.contentType, kContentType)) {
        Refusal refusal{"INVALID_REQUEST", "invalid request", "",
                        "Content-Type must be " + std::string(kContentType) + ", not \"" + request.contentType + "\""};
        return finish(sealed(RefusalAnswer(ids, refusal), Shape::Normal, request, keys, refusalOutcome(refusal)), ids);
    }
    OpenedRequest opened = OpenRequest(request.encryptKey, request.body, keys);
    if (opened.refusal)
        return finish(
            sealed(RefusalAnswer(ids, *opened.refusal), Shape::Normal, request, keys, refusalOutcome(*opened.refusal)),
            ids);
    RequestMembers& members = opened.members;
    for (const char* name : {"merchantId", "requestId", "partnerId"}) members.try_emplace(name);
    struct HeaderCheck {
        const std::string* value;
        const char* header;
        const char* member;
    };
    for (const HeaderCheck& c : {HeaderCheck{&request.merchantId, "Merchantid", "merchantId"},
                                 HeaderCheck{&request.requestId, "Requestid", "requestId"}}) {
        if (*c.value != members.at(c.member)) {
            Refusal refusal{"INVALID_REQUEST", "invalid request", "",
                            std::string("the ") + c.header + " header \"" + *c.value + "\" differs from the body's " +
                                c.member + " \"" + members.at(c.member) + "\""};
            return finish(
                sealed(RefusalAnswer(members, refusal), Shape::Normal, request, keys, refusalOutcome(refusal)),
                members);
        }
    }

    DemoChoice demo;
    if (op == Operation::Order) demo = demoChoice(members["remark"]);
    const std::string demoTag = demo.shape == Shape::Normal ? "" : " [demo:" + demo.word + "]";
    switch (demo.shape) {
        case Shape::Unknown: {
            Refusal refusal{"INVALID_REQUEST", "unknown demo remark", "",
                            "remark demo:" + demo.word +
                                " is not one of demo:fail, demo:unsigned, demo:badsig, demo:nodata, demo:500, "
                                "demo:redirect, demo:gzip, demo:slow, demo:lost"};
            return finish(
                sealed(RefusalAnswer(members, refusal), Shape::Normal, request, keys, refusalOutcome(refusal)),
                members);
        }
        case Shape::Fail: {
            Refusal refusal{"DEMO_FAIL", "failure asked for", "", "the order's remark demo:fail asks for a failure"};
            return finish(sealed(RefusalAnswer(members, refusal), Shape::Normal, request, keys,
                                 refusalOutcome(refusal) + demoTag),
                          members);
        }
        case Shape::ServerError: return finish(serverErrorPage("500" + demoTag), members);
        case Shape::NoData: {
            GatewayReply r;
            r.contentType = "application/json; charset=utf-8";
            r.encryptKey = "";
            r.body = "{\"data\":\"\"}";
            r.outcome = "NO DATA" + demoTag;
            return finish(std::move(r), members);
        }
        case Shape::Redirect:
            if (!hasQueryParam(query, kRedirectMarker)) {
                GatewayReply r;
                r.status = 307;
                r.location = std::string(path) + "?" + kRedirectMarker;
                r.outcome = "307 to " + r.location + demoTag;
                return finish(std::move(r), members);
            }
            break;
        default: break;
    }

    OperationResult result = op == Operation::Order   ? PlaceOrder(members, book)
                             : op == Operation::Query ? QueryOrder(members, book)
                                                      : IssueVoucher(members, book);
    std::string outcome;
    if (result.success) {
        outcome = std::string("SUCCESS ") + operationName(op) + " " + result.orderId;
    } else {
        auto text = [&](const char* name) {
            for (const auto& [n, v] : result.answer)
                if (n == name) return v;
            return std::string();
        };
        outcome = "FAIL " + text("code") + ": " + text("errorMsg");
    }
    GatewayReply answered = finish(sealed(result.answer, demo.shape, request, keys, outcome + demoTag), members);
    if (demo.shape == Shape::Lost) {
        answered.reset = true;  // placed, but the console never hears so
        answered.outcome += " (connection reset, no answer)";
    }
    return answered;
}

}  // namespace demo_gateway
