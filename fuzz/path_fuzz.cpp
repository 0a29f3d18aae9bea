// Path cleaning and request-target parsing: web::clean_path and
// web::split_request_target. The input is used both as a path and as a
// request-target.
//
// Properties of clean_path(p):
// - rooted, with no "//", no "/./", no "/../" and no final "/." or "/..";
// - idempotent;
// - equal to the result of a plain segment stack;
// - ends with '/' exactly when p does (unless it is "/").
// Properties of split_request_target:
// - it accepts exactly the targets a plain reading of its rules accepts;
// - raw_path is rooted and holds no '?'; together with raw_query it is the
//   end of the target; path is raw_path percent-decoded, and escaping it
//   again decodes back to it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "web/clean_path.h"
#include "web/request_target.h"
#include "web/url.h"

namespace {

std::string reference_clean(std::string_view p) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t slash = p.find('/', start);
        if (slash == std::string_view::npos) slash = p.size();
        const std::string_view seg = p.substr(start, slash - start);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        start = slash + 1;
    }
    std::string out;
    for (std::string_view seg : segments) out.append("/").append(seg);
    if (out.empty()) return "/";
    if (p.back() == '/') out.push_back('/');
    return out;
}

void check_clean(std::string_view p) {
    const std::string c = web::clean_path(p);
    FUZZ_CHECK(!c.empty() && c.front() == '/');
    FUZZ_CHECK(c.find("//") == std::string::npos);
    FUZZ_CHECK(c.find("/./") == std::string::npos);
    FUZZ_CHECK(c.find("/../") == std::string::npos);
    FUZZ_CHECK(!c.ends_with("/.") && !c.ends_with("/.."));
    FUZZ_CHECK(c == "/" || c.ends_with('/') == p.ends_with('/'));
    FUZZ_CHECK(c.size() <= p.size() + 1);
    FUZZ_CHECK(web::clean_path(c) == c);
    FUZZ_CHECK(c == reference_clean(p));
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

bool escapes_well_formed(std::string_view s) {
    for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
        if (s.size() - i < 3 ||
            s.substr(i + 1, 2).find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return false;
    }
    return true;
}

// The part of the target that holds the path and the query, or nullopt when
// the target is refused; "*" stands for itself.
std::optional<std::string_view> reference_origin_part(std::string_view t) {
    if (t == "*") return t;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!starts_with_ci(t, scheme)) continue;
        const std::string_view rest = t.substr(scheme.size());
        const std::size_t at = rest.find_first_of("/?");
        if (at == std::string_view::npos) return std::string_view("/");
        t = rest.substr(at);
        if (t.front() == '?') return std::nullopt;
        break;
    }
    if (t.empty() || t.front() != '/') return std::nullopt;
    if (!escapes_well_formed(t.substr(0, t.find('?')))) return std::nullopt;
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check_clean(text);

    web::Request req;
    req.target = std::string(text);
    const bool ok = web::split_request_target(req);
    const std::optional<std::string_view> expected = reference_origin_part(text);
    FUZZ_CHECK(ok == expected.has_value());
    if (!ok) return 0;
    FUZZ_CHECK(req.target == text);
    if (text == "*") {
        FUZZ_CHECK(req.path == "*" && req.raw_path == "*");
        return 0;
    }

    const std::string_view part = *expected;
    const std::size_t q = part.find('?');
    FUZZ_CHECK(req.raw_path == part.substr(0, q));
    FUZZ_CHECK(req.raw_query == (q == std::string_view::npos ? std::string_view{} : part.substr(q + 1)));
    FUZZ_CHECK(!req.raw_path.empty() && req.raw_path.front() == '/');
    FUZZ_CHECK(req.raw_path.find('?') == std::string::npos);

    const std::optional<std::string> decoded = web::unescape_path(req.raw_path);
    FUZZ_CHECK(decoded && *decoded == req.path);
    FUZZ_CHECK(req.path.size() <= req.raw_path.size());
    FUZZ_CHECK(web::unescape_path(web::escape_path(req.path)) == req.path);
    check_clean(req.path);
    return 0;
}
