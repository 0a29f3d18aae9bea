#include "web/response_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "text/ascii.h"
#include "web/http_time.h"
#include "web/sniff.h"
#include "web/thread_spares.h"

namespace web {

namespace {

bool header_has_token(const Fields& f, std::string_view name, std::string_view token) {
    for (const auto& [k, v] : f.items)
        if (iequals(k, name) && ascii::list_has_token(v, token)) return true;
    return false;
}

void append_number(std::string& out, unsigned long long n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// Every byte of every field is looked at on every answer, so eight at a
// time: a word holds a CR or LF byte exactly when the word XOR a row of that
// byte holds a zero byte ((x - 0x01..) & ~x & 0x80.. is nonzero then and only
// then). A text of eight bytes or more ends with the word of its last eight
// (overlapping the one before); a shorter one is looked at byte by byte.
bool word_has_line_break(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    constexpr std::uint64_t crs = ones * '\r', lfs = ones * '\n';
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t cr = w ^ crs, lf = w ^ lfs;
    return (((cr - ones) & ~cr) | ((lf - ones) & ~lf)) & highs;
}

bool has_line_break(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    if (n < 8) {
        for (size_t i = 0; i < n; ++i)
            if (p[i] == '\r' || p[i] == '\n') return true;
        return false;
    }
    for (size_t i = 0; i + 8 <= n; i += 8)
        if (word_has_line_break(p + i)) return true;
    return n % 8 != 0 && word_has_line_break(p + n - 8);
}

// HTTP/1.1 keeps the connection unless the client says close; HTTP/1.0 only when asked.
bool asks_to_close(const Request& r) {
    return r.version >= 11 ? header_has_token(r.headers, "Connection", "close")
                           : !header_has_token(r.headers, "Connection", "keep-alive");
}

// The fields and body buffers of answers finished on a thread, for the next
// answers on that thread to take (see thread_spares.h).
struct SpareParts {
    std::string body;
    Fields header;
};
constexpr size_t kSpareParts = 8;
// Only an ordinary answer's parts are kept.
constexpr size_t kKeptFieldBytes = 4096;
constexpr size_t kKeptBody = 2 * ResponseWriter::kBufferSize;

}  // namespace

std::string_view status_text(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 416: return "Requested Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 505: return "HTTP Version Not Supported";
        default: return "status code";
    }
}

ResponseWriter::ResponseWriter(const Request& req, Sink sink)
    : req_(req), sink_(std::move(sink)), close_(asks_to_close(req)) {
    std::vector<SpareParts>& spares = thread_spares<SpareParts>();
    if (!spares.empty()) {
        header_ = std::move(spares.back().header);
        buf_ = std::move(spares.back().body);
        spares.pop_back();
    }
    buf_.reserve(kBufferSize);
}

ResponseWriter::ResponseWriter(const Request& req, std::string& wire) : ResponseWriter(req, Sink()) { wire_ = &wire; }

ResponseWriter::~ResponseWriter() {
    std::vector<SpareParts>& spares = thread_spares<SpareParts>();
    if (spares.size() >= kSpareParts || header_.held_bytes() > kKeptFieldBytes || buf_.capacity() > kKeptBody) return;
    header_.clear();
    buf_.clear();
    spares.push_back({std::move(buf_), std::move(header_)});
}

bool ResponseWriter::body_allowed() const {
    return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
}

void ResponseWriter::write_header(int status) {
    if (status_ != 0) return;
    status_ = status;
    if (const std::string* cl = header_.get("Content-Length")) {
        long long n = 0;
        auto r = std::from_chars(cl->data(), cl->data() + cl->size(), n);
        if (r.ec == std::errc() && r.ptr == cl->data() + cl->size() && n >= 0) declared_length_ = n;
        else header_.del("Content-Length");
    }
}

void ResponseWriter::write(std::string_view data) {
    if (status_ == 0) write_header(200);
    if (failed_ || finished_ || !body_allowed()) return;
    if (declared_length_ >= 0) {
        // Never send more than the length promised.
        long long room = declared_length_ - static_cast<long long>(written_);
        if (room <= 0) return;
        if (static_cast<long long>(data.size()) > room) data = data.substr(0, static_cast<size_t>(room));
    }
    written_ += data.size();
    if (buf_.size() + data.size() <= kBufferSize) {
        buf_.append(data);
        return;
    }
    // The buffer overflows: the answer goes out while it is produced.
    if (!header_sent_) {
        // The type is sniffed from the first bytes of what was held and what
        // comes now; the two then go out as one piece of body, as they would
        // had they come in one write.
        if (!header_.has("Content-Type") && !header_.has("Transfer-Encoding")) {
            char head[kSniffLength];
            std::string_view first;
            if (buf_.empty()) {
                first = data;
            } else {
                const size_t from_buf = std::min(buf_.size(), kSniffLength);
                const size_t from_data = std::min(data.size(), kSniffLength - from_buf);
                std::copy_n(buf_.data(), from_buf, head);
                std::copy_n(data.data(), from_data, head + from_buf);
                first = std::string_view(head, from_buf + from_data);
            }
            if (!first.empty()) header_.set("Content-Type", sniff_content_type(first));
        }
        if (buf_.empty()) {
            send_header(false);
            send_body(data);
            return;
        }
        buf_.append(data);
        send_header(false);
        send_body(buf_);
        buf_.clear();
        return;
    }
    send_body(buf_);
    buf_.clear();
    if (data.size() <= kBufferSize) buf_.append(data);
    else send_body(data);
}

void ResponseWriter::send_header(bool final_flush) {
    header_sent_ = true;
    const bool head = req_.is_head();
    if (!header_.has("Content-Type") && body_allowed() && !buf_.empty() && !header_.has("Transfer-Encoding"))
        header_.set("Content-Type", sniff_content_type(buf_));

    if (!body_allowed()) {
        framing_ = Framing::none;
    } else if (declared_length_ >= 0) {
        framing_ = Framing::length;
    } else if (final_flush && (!head || !buf_.empty())) {
        framing_ = Framing::length;
        declared_length_ = static_cast<long long>(buf_.size());
        std::string n;
        append_number(n, buf_.size());
        header_.set("Content-Length", n);
    } else if (head) {
        framing_ = Framing::none;
    } else if (req_.version >= 11) {
        framing_ = Framing::chunked;
        header_.set("Transfer-Encoding", "chunked");
    } else {
        // HTTP/1.0 without a length: the end of the body is the end of the connection.
        framing_ = Framing::close_delimited;
        close_ = true;
    }
    if (header_has_token(header_, "Connection", "close")) close_ = true;

    // The header block goes straight into the connection's wire buffer where
    // there is one; else it is gathered here and handed to the sink whole.
    std::string local;
    std::string& out = wire_ ? *wire_ : local;
    head_at_ = out.size();
    // Room for exactly what follows, made once: the buffer a connection keeps
    // is then no larger than its largest answer, as growth by doubling
    // would leave it.
    size_t need = 64 + 40 + 32;  // status line, Date, Connection
    for (const auto& [k, v] : header_.items) need += k.size() + v.size() + 4;
    if (final_flush && !head) need += buf_.size();
    out.reserve(out.size() + need);
    out.append("HTTP/1.1 ");
    append_number(out, static_cast<unsigned>(status_));
    out.push_back(' ');
    out.append(status_text(status_));
    out.append("\r\n");
    for (const auto& [k, v] : header_.items) {
        if (iequals(k, "Connection")) continue;
        // A line break inside a field would start a field of its own: never send one.
        if (has_line_break(k) || has_line_break(v)) continue;
        out.append(k).append(": ").append(v).append("\r\n");
    }
    if (!header_.has("Date")) out.append("Date: ").append(http_date_now()).append("\r\n");
    if (close_) {
        if (req_.version >= 11) out.append("Connection: close\r\n");
    } else if (req_.version < 11) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    head_size_ = out.size() - head_at_;
    if (final_flush && framing_ == Framing::length && !head) {
        out.append(buf_);
        buf_.clear();
    }
    if (!wire_) emit(out);
}

void ResponseWriter::send_body(std::string_view data) {
    if (data.empty() || req_.is_head() || framing_ == Framing::none) return;
    if (framing_ == Framing::chunked) {
        char size_line[24];
        auto r = std::to_chars(size_line, size_line + sizeof size_line - 2, data.size(), 16);
        *r.ptr++ = '\r';
        *r.ptr++ = '\n';
        if (wire_) {
            // Straight into the wire buffer, with no chunk of its own made first.
            flush_attached();
            wire_->append(size_line, r.ptr).append(data).append("\r\n");
            return;
        }
        std::string out;
        out.reserve(data.size() + 16);
        out.append(size_line, r.ptr).append(data).append("\r\n");
        emit(out);
    } else {
        emit(data);
    }
}

void ResponseWriter::finish() {
    if (finished_) return;
    if (status_ == 0) write_header(200);
    if (!header_sent_) {
        send_header(true);
    } else {
        send_body(buf_);
        buf_.clear();
        // After attached bytes, the last chunk follows them where they are.
        if (framing_ == Framing::chunked && !req_.is_head()) {
            if (!attached_.empty()) after_attached_.append("0\r\n\r\n");
            else emit("0\r\n\r\n");
        }
    }
    buf_.clear();
    // A body shorter than the length promised leaves the peer waiting: close instead.
    if (framing_ == Framing::length && !req_.is_head() && declared_length_ >= 0 &&
        static_cast<long long>(written_) < declared_length_)
        close_ = true;
    finished_ = true;
}

bool ResponseWriter::replace_unstarted(int status, std::string_view text) {
    if (header_sent_ || failed_) return false;
    buf_.clear();
    written_ = 0;
    status_ = 0;
    declared_length_ = -1;
    finished_ = false;
    header_.del("Content-Length");
    header_.del("Content-Encoding");
    header_.set("Content-Type", "text/plain; charset=utf-8");
    close_ = true;
    write_header(status);
    write(text);
    finish();
    return true;
}

void ResponseWriter::write_shared(std::shared_ptr<const void> owner, std::string_view data) {
    if (status_ == 0) write_header(200);
    const bool open =
        wire_ && !failed_ && !finished_ && body_allowed() && !req_.is_head() && attached_.empty() && !data.empty();
    const bool within_length = declared_length_ >= 0 && data.size() <= static_cast<size_t>(declared_length_) - written_;
    // With no length promised, only a body that overflows the buffer goes
    // out while it is produced; a short one keeps its Content-Length.
    const bool past_buffer = declared_length_ < 0 && (header_sent_ || buf_.size() + data.size() > kBufferSize);
    if (!open || (!within_length && !past_buffer)) {
        write(data);
        return;
    }
    if (!header_sent_) {
        if (!header_.has("Content-Type") && !header_.has("Transfer-Encoding")) {
            std::string first = buf_.substr(0, kSniffLength);
            first.append(data.substr(0, kSniffLength - first.size()));
            header_.set("Content-Type", sniff_content_type(first));
        }
        send_header(false);
    }
    send_body(buf_);
    buf_.clear();
    written_ += data.size();
    if (framing_ == Framing::chunked) {
        char size_line[24];
        auto r = std::to_chars(size_line, size_line + sizeof size_line - 2, data.size(), 16);
        *r.ptr++ = '\r';
        *r.ptr++ = '\n';
        flush_attached();
        wire_->append(size_line, r.ptr);
        after_attached_ = "\r\n";
    }
    attached_owner_ = std::move(owner);
    attached_ = data;
}

// Bytes written after attached ones, or a drain, keep their order: the
// attached bytes join the wire buffer first.
void ResponseWriter::flush_attached() {
    if (attached_.empty()) return;
    wire_->append(attached_).append(after_attached_);
    attached_ = {};
    after_attached_.clear();
    attached_owner_.reset();
}

boost::asio::awaitable<void> ResponseWriter::drain() {
    flush_attached();
    if (drain_ && !failed_) {
        const bool sent = co_await drain_();
        if (!sent) failed_ = true;
    }
    co_return;
}

boost::asio::awaitable<FileSendResult> ResponseWriter::send_file(platform::InputFile& f, std::uint64_t offset,
                                                                 std::uint64_t length) {
    if (status_ == 0) write_header(200);
    const bool as_they_are = file_sender_ && drain_ && !failed_ && !finished_ && body_allowed() && !req_.is_head() &&
                             declared_length_ >= 0 && length <= static_cast<std::uint64_t>(declared_length_) - written_;
    if (!as_they_are) co_return FileSendResult{FileSendResult::unsupported};
    // The header and what the buffer holds go first.
    if (!header_sent_) send_header(false);
    send_body(buf_);
    std::string().swap(buf_);  // nothing to hold while the file goes out, maybe for long
    co_await drain();
    if (failed_) co_return FileSendResult{FileSendResult::peer_gone};
    FileSendResult r = co_await file_sender_(f, offset, length);
    if (r.outcome == FileSendResult::sent) written_ += static_cast<size_t>(length);
    if (r.outcome == FileSendResult::peer_gone) failed_ = true;
    co_return r;
}

std::string_view ResponseWriter::sent_head() const {
    if (!wire_ || head_size_ == 0 || wire_->size() != head_at_ + head_size_) return {};
    return std::string_view(*wire_).substr(head_at_, head_size_);
}

bool ResponseWriter::send_head_block(std::string_view block, std::uint64_t length, bool close) {
    if (!wire_ || status_ != 0 || header_sent_ || failed_ || finished_ || written_ != 0 || !buf_.empty() ||
        block.empty() || length > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
        return false;
    status_ = 200;
    declared_length_ = static_cast<long long>(length);
    framing_ = Framing::length;
    close_ = close_ || close;
    header_sent_ = true;
    head_at_ = wire_->size();
    wire_->append(block);
    head_size_ = block.size();
    return true;
}

bool ResponseWriter::emit(std::string_view bytes) {
    if (failed_) return false;
    if (wire_) {
        flush_attached();
        wire_->append(bytes);
        return true;
    }
    if (!sink_(bytes)) failed_ = true;
    return !failed_;
}

}  // namespace web
