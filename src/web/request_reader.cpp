#include "web/request_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "web/request_target.h"
#include "web/response_writer.h"
#include "web/thread_spares.h"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {
constexpr size_t kBodyReserve = 4096;  // room made for a body before it arrives

// The strings and fields of requests done on a thread, for the next requests
// on that thread to read into (see thread_spares.h). They are given back as
// the next request starts and taken when its first bytes are parsed, so a
// connection waiting for a request holds none of them.
struct RequestParts {
    std::string target, raw_path, path;
    Fields headers;
};
constexpr size_t kSpareRequests = 8;
constexpr size_t kKeptRequestBytes = 4096;  // only an ordinary request's parts are kept

void give_back(Request& req) {
    std::vector<RequestParts>& spares = thread_spares<RequestParts>();
    if (spares.size() >= kSpareRequests ||
        req.target.capacity() + req.raw_path.capacity() + req.path.capacity() + req.headers.held_bytes() >
            kKeptRequestBytes)
        return;
    req.target.clear();
    req.raw_path.clear();
    req.path.clear();
    req.headers.clear();
    spares.push_back({std::move(req.target), std::move(req.raw_path), std::move(req.path), std::move(req.headers)});
}

void take_spare(Request& req) {
    std::vector<RequestParts>& spares = thread_spares<RequestParts>();
    if (spares.empty()) return;
    RequestParts& p = spares.back();
    req.target = std::move(p.target);
    req.raw_path = std::move(p.raw_path);
    req.path = std::move(p.path);
    req.headers = std::move(p.headers);
    spares.pop_back();
}
}  // namespace

// Beast's own field container caps a value at 64 KiB; the fields go straight
// into the request instead, so only the limit on the whole head counts.
struct RequestReader::Parser : http::basic_parser<true> {
    Request* req = nullptr;
    beast::flat_buffer in;
    size_t declared = 0;  // the body's declared length, when it is within the limit

    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         beast::error_code&) override {
        take_spare(*req);
        req->method.assign(method.data(), method.size());
        req->target.assign(target.data(), target.size());
        req->version = version == 10 ? 10 : 11;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
        req->headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
        declared = length && *length <= kMaxFormBodyBytes ? static_cast<size_t>(*length) : 0;
        req->body.reserve(std::min(declared, kBodyReserve));
    }
    // The body's room grows with what has arrived (doubling, never past the
    // declared length), not with what was declared: a client that declares
    // 10 MiB and trickles holds little more than it sent.
    size_t take(beast::string_view piece, beast::error_code& ec) {
        const size_t need = req->body.size() + piece.size();
        if (need > kMaxFormBodyBytes) {
            ec = http::error::body_limit;
            return 0;
        }
        if (need > req->body.capacity()) {
            size_t room = std::max(need, 2 * req->body.capacity());
            if (declared >= need) room = std::min(room, declared);
            req->body.reserve(room);
        }
        req->body.append(piece.data(), piece.size());
        return piece.size();
    }
    size_t on_body_impl(beast::string_view piece, beast::error_code& ec) override { return take(piece, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, beast::error_code& ec) override {
        return take(piece, ec);
    }
    void on_finish_impl(beast::error_code&) override {}
};

namespace {

// A chunk-size line or trailer block the parser is still waiting on after this
// many bytes will not end well: the body is dropped rather than buffered on.
constexpr size_t kMaxBodyLine = 65536;

// "GET / HTTP/2.0" is a well-formed request line of a version we do not speak:
// method, one space, target, one space, "HTTP/" digits "." digits.
bool request_line_names_other_version(std::string_view bytes) {
    size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view line = bytes.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == 0 || sp2 <= sp1 + 1) return false;
    if (line.substr(sp1 + 1, sp2 - sp1 - 1).find(' ') != std::string_view::npos) return false;
    std::string_view v = line.substr(sp2 + 1);
    if (v.size() < 8 || v.substr(0, 5) != "HTTP/" || v == "HTTP/1.0" || v == "HTTP/1.1") return false;
    v.remove_prefix(5);
    size_t dot = v.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == v.size()) return false;
    for (size_t i = 0; i < v.size(); ++i)
        if (i != dot && (v[i] < '0' || v[i] > '9')) return false;
    return true;
}

bool is_chunked_only(std::string_view te) { return iequals(ascii::trim(te), "chunked"); }

std::string_view view(const beast::flat_buffer& b) { return {static_cast<const char*>(b.data().data()), b.size()}; }

}  // namespace

RequestReader::RequestReader() : parser_(std::make_unique<Parser>()) {}
RequestReader::~RequestReader() = default;

void RequestReader::start(std::string remote_addr) {
    skip_line_ends_ = req_.method == "POST" ? 4 : 0;
    // A parser reads one message; the bytes that follow it stay in the buffer.
    // The next parser is made in the same place, so a request costs no
    // allocation for it.
    beast::flat_buffer kept = std::move(parser_->in);
    Parser* place = parser_.release();
    place->~Parser();
    parser_.reset(new (place) Parser());
    parser_->in = std::move(kept);
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(boost::none);  // the form limit is ours: a larger body is dropped, not refused
    give_back(req_);
    req_ = Request{};
    req_.remote_addr = std::move(remote_addr);
    parser_->req = &req_;
    header_taken_ = 0;
    fold_checked_ = 0;
    folded_ = false;
    version_pending_ = false;
    phase_ = Phase::head;
    wants_continue_ = false;
    close_after_ = false;
    reject_status_ = 0;
    reject_text_.clear();
}

char* RequestReader::prepare(size_t n) { return static_cast<char*>(parser_->in.prepare(n).data()); }
void RequestReader::commit(size_t n) { parser_->in.commit(n); }
size_t RequestReader::buffered() const { return parser_->in.size(); }
size_t RequestReader::held_bytes() const { return parser_->in.capacity() + header_taken_ + req_.body.capacity(); }

void RequestReader::release_idle_buffer() {
    if (parser_->in.size() == 0 && parser_->in.capacity() > 4096) parser_->in.shrink_to_fit();
}

void RequestReader::release_buffer() {
    if (parser_->in.size() == 0 && parser_->in.capacity() > 0) parser_->in.shrink_to_fit();
}

bool RequestReader::head_started() const { return phase_ == Phase::head && (header_taken_ > 0 || buffered() > 0); }

// A line of the head that begins with a space or a tab (obs-fold). The
// parser takes a field only once the next line's first byte is in, so every
// fold is in the buffer before it is taken; each byte is looked at once, and
// nothing past the head's blank line.
bool RequestReader::folded_line_ahead() {
    if (fold_checked_ == kHeadEndSeen) return false;
    const std::string_view rest = view(parser_->in);
    size_t i = fold_checked_;
    for (; i + 1 < rest.size(); ++i) {
        if (rest[i] != '\n') continue;
        const char next = rest[i + 1];
        if (next == ' ' || next == '\t') return true;
        if (next == '\r' && i + 2 >= rest.size()) break;  // a blank line, or not: the next byte says
        if (next == '\n' || (next == '\r' && rest[i + 2] == '\n')) {
            fold_checked_ = kHeadEndSeen;  // the head ends here: what follows is the body's
            return false;
        }
    }
    fold_checked_ = i;
    return false;
}

RequestReader::Step RequestReader::reject(int status, std::string text) {
    reject_status_ = status;
    reject_text_ = std::move(text);
    phase_ = Phase::finished;
    return Step::rejected;
}

void RequestReader::drop_body(bool cut_short) {
    req_.body.clear();
    req_.body.shrink_to_fit();
    req_.body_complete = false;
    req_.body_cut_short = cut_short;
    close_after_ = true;  // the rest of the body cannot be skipped safely
    phase_ = Phase::finished;
}

RequestReader::Step RequestReader::advance() {
    auto& in = parser_->in;
    if (phase_ == Phase::head) {
        // Old clients end a POST body with a line break the body did not count.
        while (skip_line_ends_ > 0 && in.size() > 0 && header_taken_ == 0) {
            const char c = *static_cast<const char*>(in.data().data());
            if (c != '\r' && c != '\n') break;
            in.consume(1);
            --skip_line_ends_;
        }
        if (in.size() == 0) return Step::need_more;
        if (version_pending_) return judge_version();
        // The parser would join a folded line to the field before it; a proxy
        // in front that read it otherwise would see other fields than we do.
        // Looked for before the parser takes the bytes, and answered once it
        // has judged the whole head, so that a fault it finds (a bad request
        // line) is answered as it would be whichever way the bytes came.
        if (!folded_) folded_ = folded_line_ahead();
        beast::error_code pe;
        size_t used = 0;
        try {
            used = parser_->put(in.data(), pe);
        } catch (const std::length_error&) {
            return reject(431, "Request Header Fields Too Large");
        }
        in.consume(used);
        if (fold_checked_ != kHeadEndSeen) fold_checked_ = used >= fold_checked_ ? 0 : fold_checked_ - used;
        std::string_view rest = view(in);
        // The parser takes complete fields as they come, so its own limit only
        // sees the part still buffered: count the whole head block here.
        header_taken_ += used;
        if (header_taken_ + (parser_->is_header_done() ? 0 : rest.size()) > kMaxHeaderBytes)
            return reject(431, "Request Header Fields Too Large");
        if (pe == http::error::header_limit) return reject(431, "Request Header Fields Too Large");
        // The blank line is in but the parser still waits: a line it cannot
        // finish reading ("GET / \r\n\r\n"); more bytes would not help.
        if (pe == http::error::need_more && !parser_->is_header_done() &&
            rest.find("\r\n\r\n") != std::string_view::npos)
            return reject(400, "Bad Request");
        if (pe == http::error::bad_version) {
            version_pending_ = true;
            return judge_version();
        }
        if (pe && pe != http::error::need_more) return reject(400, "Bad Request");
        if (!parser_->is_header_done()) return Step::need_more;
        if (folded_) return reject(400, "Bad Request: folded header line");
        return judge_head();
    }
    if (phase_ == Phase::body) {
        while (!parser_->is_done()) {
            if (in.size() == 0) return Step::need_more;
            beast::error_code pe;
            size_t used = parser_->put(in.data(), pe);
            in.consume(used);
            if ((pe && pe != http::error::need_more) || (used == 0 && in.size() >= kMaxBodyLine)) {
                // Over the form limit, or malformed: the request goes on without it.
                drop_body(pe != http::error::body_limit);
                return Step::done;
            }
            if (pe == http::error::need_more && !parser_->is_done()) return Step::need_more;
        }
        phase_ = Phase::finished;
        return Step::done;
    }
    return reject_status_ ? Step::rejected : Step::done;
}

// The parser stops at a version it does not speak before the request line
// has ended; whether the line is a well-formed one of another version (505)
// or no request line at all (400) is judged once the line is in.
RequestReader::Step RequestReader::judge_version() {
    std::string_view rest = view(parser_->in);
    if (rest.find('\n') == std::string_view::npos && rest.size() < kMaxHeaderBytes) return Step::need_more;
    return request_line_names_other_version(rest) ? reject(505, "unsupported protocol version")
                                                  : reject(400, "Bad Request");
}

RequestReader::Step RequestReader::judge_head() {
    auto te = req_.headers.values("Transfer-Encoding");
    if (!te.empty() && (te.size() > 1 || !is_chunked_only(te[0]))) return reject(501, "Unsupported transfer encoding");
    // HTTP/1.0 knows no transfer codings: where the body ends is anybody's
    // guess, so nothing after this request is read.
    if (!te.empty() && req_.version == 10) close_after_ = true;
    if (req_.version == 11 && req_.headers.count("Host") != 1)
        return reject(400, req_.headers.has("Host") ? "Bad Request: too many Host headers"
                                                    : "Bad Request: missing required Host header");
    if (!split_request_target(req_)) return reject(400, "Bad Request: malformed request target");

    auto length = parser_->content_length();
    const bool has_body = parser_->chunked() || (length && *length > 0);
    if (!has_body) {
        phase_ = Phase::finished;
        return Step::done;
    }
    if (length && *length > kMaxFormBodyBytes) {
        drop_body(false);  // judged by its declared length and left unread
        return Step::done;
    }
    const std::string* expect = req_.headers.get("Expect");
    wants_continue_ = expect && iequals(*expect, "100-continue") && req_.version == 11;
    parser_->eager(true);
    phase_ = Phase::body;
    return Step::head;
}

bool RequestReader::end_of_input() {
    if (phase_ != Phase::body) return false;
    drop_body(true);  // its reading failed before the end: the form uses the query only
    return true;
}

std::string RequestReader::rejection_answer() const {
    std::string body = std::to_string(reject_status_) + " " + reject_text_;
    std::string out =
        "HTTP/1.1 " + std::to_string(reject_status_) + " " + std::string(status_text(reject_status_)) + "\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Connection: close\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

RequestReader::Step read_request_from_bytes(RequestReader& reader, std::string_view bytes) {
    reader.start("127.0.0.1:1");
    if (!bytes.empty()) {
        std::memcpy(reader.prepare(bytes.size()), bytes.data(), bytes.size());
        reader.commit(bytes.size());
    }
    for (;;) {
        RequestReader::Step s = reader.advance();
        if (s == RequestReader::Step::head) continue;
        if (s == RequestReader::Step::need_more) return reader.end_of_input() ? RequestReader::Step::done : s;
        return s;
    }
}

}  // namespace web
