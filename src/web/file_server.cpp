#include "web/file_server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/abandon.h"
#include "platform/file_info.h"
#include "platform/platform.h"
#include "text/ascii.h"
#include "web/clean_path.h"
#include "web/file_memory.h"
#include "web/http_time.h"
#include "web/kept_heads.h"
#include "web/mime_types.h"
#include "web/sniff.h"
#include "web/thread_spares.h"
#include "web/url.h"

// Symbolic links inside the served directory are followed: the operator owns
// that directory and whatever it links to is meant to be served.

namespace web {

namespace {

using std::uint64_t;

constexpr size_t kPiece = 64 * 1024;

std::string number(uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
}

void plain_error(ResponseWriter& w, int status, std::string_view text, std::string_view content_range = {}) {
    Fields& h = w.header();
    h.del("Last-Modified");
    h.del("Accept-Ranges");
    h.del("Content-Length");
    if (!content_range.empty()) h.set("Content-Range", content_range);
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.write_header(status);
    w.write(text);
}

void not_found(ResponseWriter& w) { plain_error(w, 404, "404 page not found\n"); }

void reply_for_error(ResponseWriter& w, int err) {
    if (err == ENOENT || err == ENOTDIR) not_found(w);
    else if (err == EACCES || err == EPERM) plain_error(w, 403, "403 Forbidden\n");
    else plain_error(w, 500, "500 Internal Server Error\n");
}

// Redirects relative to the request's own URL, so the prefix never needs to be known.
void local_redirect(ResponseWriter& w, const Request& r, std::string location) {
    if (!r.raw_query.empty()) location.append("?").append(r.raw_query);
    w.header().set("Location", location);
    w.write_header(301);
}

std::string_view base_name(std::string_view p) {
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view extension(std::string_view name) {
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool is_get_or_head(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// ---- conditional requests -------------------------------------------------
// We send no ETag, so of the entity tags only "*" can ever match.

enum class Cond { none, yes, no };

// The elements of a list header over all its lines.
template <typename F>
void for_each_element(const Request& r, std::string_view name, F f) {
    for (std::string_view v : r.headers.values(name)) {
        ascii::CommaList elements(v);
        for (std::string_view e; elements.next(e);)
            if (!e.empty()) f(e);
    }
}

// An entity-tag precondition (If-Match, If-None-Match): none when absent;
// otherwise whether it names every entity ("*"), the only tag a file of ours
// can match, as it has none of its own.
Cond tag_condition(const Request& r, const char* name, Cond star, Cond other) {
    bool present = false, any = false;
    for_each_element(r, name, [&](std::string_view e) {
        present = true;
        if (e == "*") any = true;
    });
    if (!present) return Cond::none;
    return any ? star : other;
}

// A date precondition (If-Unmodified-Since, If-Modified-Since): none when
// absent, unreadable or the file's time is unknown; otherwise `unchanged`
// when the file is no newer than the date, else the opposite.
Cond date_condition(const Request& r, const char* name, int64_t mtime, Cond unchanged) {
    const std::string* v = r.headers.get(name);
    if (!v || v->empty() || mtime == 0) return Cond::none;
    auto t = parse_http_date(ascii::trim(*v));
    if (!t) return Cond::none;
    return mtime <= *t ? unchanged : (unchanged == Cond::yes ? Cond::no : Cond::yes);
}

Cond check_if_match(const Request& r) { return tag_condition(r, "If-Match", Cond::yes, Cond::no); }
Cond check_if_none_match(const Request& r) { return tag_condition(r, "If-None-Match", Cond::no, Cond::yes); }
Cond check_if_unmodified_since(const Request& r, int64_t mtime) {
    return date_condition(r, "If-Unmodified-Since", mtime, Cond::yes);
}
Cond check_if_modified_since(const Request& r, int64_t mtime) {
    if (!is_get_or_head(r)) return Cond::none;
    return date_condition(r, "If-Modified-Since", mtime, Cond::no);
}

// Whether a Range header may be honoured: only for a date naming exactly the
// file's second; an entity tag can never match.
bool if_range_allows(const Request& r, int64_t mtime) {
    const std::string* v = r.headers.get("If-Range");
    if (!v) return true;
    std::string_view s = ascii::trim(*v);
    if (s.empty()) return true;
    if (s.front() == '"' || s.substr(0, 2) == "W/") return false;
    if (mtime == 0) return false;
    auto t = parse_http_date(s);
    return t && *t == mtime;
}

void not_modified(ResponseWriter& w) {
    w.header().del("Content-Type");
    w.header().del("Content-Length");
    w.write_header(304);
}

// True when the preconditions decided the answer (304 or 412).
bool answer_preconditions(ResponseWriter& w, const Request& r, int64_t mtime) {
    Cond c = check_if_match(r);
    if (c == Cond::none) c = check_if_unmodified_since(r, mtime);
    if (c == Cond::no) {
        w.write_header(412);
        return true;
    }
    switch (check_if_none_match(r)) {
        case Cond::no:
            if (is_get_or_head(r)) not_modified(w);
            else w.write_header(412);
            return true;
        case Cond::none:
            if (check_if_modified_since(r, mtime) == Cond::no) {
                not_modified(w);
                return true;
            }
            break;
        case Cond::yes: break;
    }
    return false;
}

// ---- byte ranges ------------------------------------------------------------

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

enum class RangeResult { ok, malformed, unsatisfiable };

// Decimal digits only; values beyond 64 bits saturate (they lie past any file's end).
bool parse_pos(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
        v = v > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max() : v * 10 + d;
    }
    out = v;
    return true;
}

// "bytes=a-b, c-, -n": the satisfiable ranges in the order given; the
// unsatisfiable ones are dropped, and "unsatisfiable" only when none is left.
RangeResult parse_ranges(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
    std::string_view s = ascii::trim(header);
    constexpr std::string_view unit = "bytes=";
    if (s.size() < unit.size() || !ascii::iequals(s.substr(0, unit.size()), unit)) return RangeResult::malformed;
    s.remove_prefix(unit.size());
    bool any = false;
    ascii::CommaList items(s);
    for (std::string_view item; items.next(item);) {
        if (item.empty()) continue;
        any = true;
        size_t dash = item.find('-');
        if (dash == std::string_view::npos) return RangeResult::malformed;
        std::string_view first = ascii::trim(item.substr(0, dash)), last = ascii::trim(item.substr(dash + 1));
        if (first.empty()) {
            // The last n bytes; a zero-length suffix selects nothing.
            uint64_t n = 0;
            if (!parse_pos(last, n)) return RangeResult::malformed;
            if (n == 0 || size == 0) continue;
            n = std::min(n, size);
            out.push_back({size - n, n});
            continue;
        }
        uint64_t a = 0, b = 0;
        if (!parse_pos(first, a)) return RangeResult::malformed;
        const bool open_ended = last.empty();
        if (!open_ended && (!parse_pos(last, b) || b < a)) return RangeResult::malformed;
        if (a >= size) continue;
        if (open_ended || b >= size) b = size - 1;
        out.push_back({a, b - a + 1});
    }
    if (!any) return RangeResult::malformed;
    return out.empty() ? RangeResult::unsatisfiable : RangeResult::ok;
}

std::string content_range(const ByteRange& br, uint64_t size) {
    return "bytes " + number(br.start) + "-" + number(br.start + br.length - 1) + "/" + number(size);
}

std::string make_boundary() {
    unsigned char raw[30];
    if (!platform::random_bytes(raw, sizeof raw)) base::abandon("multipart boundary: the random generator failed");
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(ascii::kHexLower[c >> 4]);
        out.push_back(ascii::kHexLower[c & 15]);
    }
    return out;
}

// ---- sending ------------------------------------------------------------------

// What an answer's body comes from: an open file, or the bytes of one
// remembered unchanged (then nothing is open).
struct Content {
    platform::InputFile* file = nullptr;
    std::shared_ptr<const FileMemory::Entry> kept;
    uint64_t size = 0;
    int64_t mtime = 0;  // seconds
};

// Sends [offset, offset+length) of the content. The header is already
// promised by then, so a failure part-way abandons the request.
//
// Remembered bytes are referenced, not copied, and go out after the header
// in one gathered write; a slow reader holds a reference to the one copy in
// memory, no copy of its own. Where the writer has a socket behind it on
// Linux, a file's bytes go from the file to the socket through sendfile, and
// a slow reader holds no memory of ours. The 64 KiB pieces remain for what
// sendfile cannot serve: an answer captured with no socket behind it,
// Windows (see InputFile::send_to), and a file the kernel will not send from
// (sendfile refuses it before any byte left). Each piece is sent before the next is read, so a slow reader
// holds one piece of memory and no thread.
//
// Remembered bytes need no wait, so they are written here, with no coroutine
// of their own; copy_range() is for the bytes of an open file.
void copy_kept(ResponseWriter& w, const Content& c, uint64_t offset, uint64_t length) {
    // Referenced, not copied: the bytes leave from memory after the header block.
    w.write_shared(c.kept,
                   std::string_view(c.kept->bytes).substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
}

boost::asio::awaitable<void> copy_range(ResponseWriter& w, Content& c, const std::string& path, uint64_t offset,
                                        uint64_t length, std::string& buf) {
    platform::InputFile& f = *c.file;
    const FileSendResult direct = co_await w.send_file(f, offset, length);
    switch (direct.outcome) {
        case FileSendResult::sent:
        case FileSendResult::peer_gone: co_return;
        case FileSendResult::read_failed: base::abandon("reading " + path + ": " + platform::os_reason(direct.err));
        case FileSendResult::file_shorter:
            base::abandon("reading " + path + ": the file became shorter while it was served");
        case FileSendResult::unsupported: break;
    }
    while (length > 0 && !w.failed()) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length, kPiece));
        if (buf.size() < want) buf.resize(want);
        long long got = f.read_at(offset, buf.data(), want);
        if (got < 0) base::abandon("reading " + path + ": " + platform::os_reason(f.err()));
        if (got == 0) base::abandon("reading " + path + ": the file became shorter while it was served");
        w.write(std::string_view(buf.data(), static_cast<size_t>(got)));
        offset += static_cast<uint64_t>(got);
        length -= static_cast<uint64_t>(got);
        co_await w.drain();
    }
}

Content opened(platform::InputFile& f) { return Content{&f, nullptr, f.info().size, f.info().mtime}; }

// Reads a small file whole from its open descriptor and remembers it under
// the identity the descriptor had when it was opened; the answer then comes
// from those bytes too. An edit after the open gives the file a new identity,
// so what is remembered is never asked for again; a file that reads shorter
// or fails is not remembered and is served from the descriptor as before.
void remember(FileMemory& memory, const std::string& path, Content& c) {
    const platform::FileInfo& info = c.file->info();
    if (!memory.may_keep(info)) return;
    auto entry = std::make_shared<FileMemory::Entry>();
    entry->identity = info.identity;
    entry->bytes.resize(static_cast<size_t>(info.size));
    size_t have = 0;
    while (have < entry->bytes.size()) {
        long long got = c.file->read_at(have, entry->bytes.data() + have, entry->bytes.size() - have);
        if (got <= 0) return;
        have += static_cast<size_t>(got);
    }
    memory.keep(FileMemory::Kind::file, path, entry);
    c.kept = std::move(entry);
}

// The first bytes of the content, for sniffing its type; false (with the
// error answered) when the file cannot be read.
bool sniff_bytes(ResponseWriter& w, Content& c, std::string& buf, std::string_view& out) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(c.size, kSniffLength));
    if (c.kept) {
        out = std::string_view(c.kept->bytes).substr(0, want);
        return true;
    }
    buf.resize(want);
    size_t have = 0;
    while (have < buf.size()) {
        long long got = c.file->read_at(have, buf.data() + have, buf.size() - have);
        if (got < 0) {
            reply_for_error(w, c.file->err());
            return false;
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    out = std::string_view(buf.data(), have);
    return true;
}

// The content's type: by the name's extension, else sniffed from its first
// bytes; empty (with the error answered) when those cannot be read.
std::string_view content_type(ResponseWriter& w, Content& c, std::string_view name, std::string& buf) {
    std::string_view ctype = type_by_extension(extension(name));
    if (!ctype.empty()) return ctype;
    std::string_view first;
    if (!sniff_bytes(w, c, buf, first)) return {};
    return sniff_content_type(first);
}

// The byte ranges the request asks for and may have; none for the whole
// file. False (with the 416 answered) when its Range cannot be served.
bool wanted_ranges(ResponseWriter& w, const Request& r, uint64_t size, int64_t mtime, std::vector<ByteRange>& ranges) {
    const std::string* range = r.headers.get("Range");
    // Ranges are defined for GET only; HEAD answers as GET would.
    if (!range || !is_get_or_head(r) || !if_range_allows(r, mtime)) return true;
    switch (parse_ranges(*range, size, ranges)) {
        case RangeResult::malformed: plain_error(w, 416, "invalid range\n"); return false;
        case RangeResult::unsatisfiable:
            plain_error(w, 416, "invalid range: failed to overlap\n", "bytes */" + number(size));
            return false;
        case RangeResult::ok: break;
    }
    // Ranges that add up to more than the file are answered with the whole file.
    uint64_t sum = 0;
    for (const auto& br : ranges) {
        sum += br.length;
        if (sum > size) {
            ranges.clear();
            break;
        }
    }
    return true;
}

// Several ranges: multipart/byteranges, its exact length worked out first.
boost::asio::awaitable<void> send_parts(ResponseWriter& w, const Request& r, Content& c, const std::string& path,
                                        std::string_view ctype, const std::vector<ByteRange>& ranges,
                                        std::string& buf) {
    const std::string boundary = make_boundary();
    std::vector<std::string> part_heads;
    part_heads.reserve(ranges.size());
    uint64_t total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        std::string head = i == 0 ? "" : "\r\n";
        head.append("--").append(boundary).append("\r\n");
        head.append("Content-Range: ").append(content_range(ranges[i], c.size)).append("\r\n");
        head.append("Content-Type: ").append(ctype).append("\r\n\r\n");
        total += head.size() + ranges[i].length;
        part_heads.push_back(std::move(head));
    }
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    total += closing.size();
    Fields& h = w.header();
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.set("Content-Length", number(total));
    w.write_header(206);
    if (r.is_head()) co_return;
    for (size_t i = 0; i < ranges.size(); ++i) {
        w.write(part_heads[i]);
        if (c.kept) copy_kept(w, c, ranges[i].start, ranges[i].length);
        else co_await copy_range(w, c, path, ranges[i].start, ranges[i].length, buf);
    }
    w.write(closing);
}

// A file's answer in three steps: its preconditions (304, 412), the ranges
// asked for (416), then the body: whole, one range, or several.
boost::asio::awaitable<void> serve_content(ResponseWriter& w, const Request& r, Content& c, const std::string& path,
                                           std::string_view name) {
    std::string buf;
    const std::string_view ctype = content_type(w, c, name, buf);
    if (ctype.empty()) co_return;

    Fields& h = w.header();
    if (c.mtime != 0) h.set("Last-Modified", http_date(c.mtime));
    if (answer_preconditions(w, r, c.mtime)) co_return;

    std::vector<ByteRange> ranges;
    if (!wanted_ranges(w, r, c.size, c.mtime, ranges)) co_return;

    h.set("Accept-Ranges", "bytes");
    if (ranges.size() > 1) {
        co_await send_parts(w, r, c, path, ctype, ranges, buf);
        co_return;
    }
    const ByteRange whole{0, c.size};
    const ByteRange& part = ranges.empty() ? whole : ranges[0];
    h.set("Content-Type", ctype);
    if (!ranges.empty()) h.set("Content-Range", content_range(part, c.size));
    h.set("Content-Length", number(part.length));
    w.write_header(ranges.empty() ? 200 : 206);
    if (r.is_head()) co_return;
    if (c.kept) copy_kept(w, c, part.start, part.length);
    else co_await copy_range(w, c, path, part.start, part.length, buf);
}

void list_directory(ResponseWriter& w, const Request& r, const std::string& dir, int64_t mtime) {
    if (check_if_modified_since(r, mtime) == Cond::no) return not_modified(w);
    std::vector<platform::DirEntry> entries;
    if (int err = platform::list_directory(dir, entries); err != 0) return reply_for_error(w, err);
    std::sort(entries.begin(), entries.end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : entries) {
        std::string suffix = e.is_dir ? "/" : "";
        body.append("<a href=\"").append(escape_segment(e.name)).append(suffix).append("\">");
        body.append(html_escape(e.name)).append(suffix).append("</a>\n");
    }
    body.append("</pre>\n");
    Fields& h = w.header();
    if (mtime != 0) h.set("Last-Modified", http_date(mtime));
    h.set("Content-Type", "text/html; charset=utf-8");
    h.set("Content-Length", number(body.size()));
    w.write_header(200);
    if (!r.is_head()) w.write(body);
}

// Cleans the part after the prefix and refuses what could leave the directory.
// The router has cleaned the path already; this does not rely on it.
bool safe_name(std::string_view rest, std::string& cleaned) {
    if (rest.find('\0') != std::string_view::npos || rest.find('\\') != std::string_view::npos) return false;
#ifdef _WIN32
    // Drive letters and alternate data streams.
    if (rest.find(':') != std::string_view::npos) return false;
#endif
    std::string rooted = "/";
    rooted.append(rest);
    cleaned = is_clean_path(rooted) ? std::move(rooted) : clean_path(rooted);
    size_t i = 0;
    while (i < cleaned.size()) {
        size_t j = cleaned.find('/', i);
        if (j == std::string::npos) j = cleaned.size();
        if (std::string_view(cleaned).substr(i, j - i) == "..") return false;
        i = j + 1;
    }
    return true;
}

// A request's file-system path, in storage that earlier requests on this
// thread left (see thread_spares.h): a path costs no allocation once one as
// long has been served here.
struct SparePath {
    static constexpr size_t kKept = 8, kLongest = 4096;
    struct Spare {
        std::string path;
    };
    std::string path;
    SparePath() {
        std::vector<Spare>& spares = thread_spares<Spare>();
        if (spares.empty()) return;
        path = std::move(spares.back().path);
        spares.pop_back();
        path.clear();
    }
    ~SparePath() {
        std::vector<Spare>& spares = thread_spares<Spare>();
        if (spares.size() < kKept && path.capacity() <= kLongest) spares.push_back({std::move(path)});
    }
    SparePath(const SparePath&) = delete;
    SparePath& operator=(const SparePath&) = delete;
};

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Everything but an answer from memory: the file opened (and remembered
// when it is small), a directory's index or listing, the redirects. A
// coroutine of its own, so that the open files and stats it holds are not
// part of every request's frame.
boost::asio::awaitable<void> serve_from_disk(ResponseWriter& w, const Request& r, const std::string& fs_path,
                                             std::string_view name, bool slash, bool small, FileMemory& memory) {
    if (!slash) {
        platform::InputFile f;
        if (f.open_reusing(fs_path) == 0) {
            Content c = opened(f);
            if (small) remember(memory, fs_path, c);
            co_await serve_content(w, r, c, fs_path, base_name(name));
            co_return;
        }
    }

    platform::FileInfo info = platform::file_info(fs_path);
    if (info.err != 0) {
        reply_for_error(w, info.err);
        co_return;
    }

    if (info.is_dir) {
        if (name != "/" && !slash) {
            local_redirect(w, r, escape_segment(base_name(name)) + "/");
            co_return;
        }
        std::string index = fs_path + "/index.html";
        platform::InputFile f;
        if (f.open(index) == 0) {
            Content c = opened(f);
            co_await serve_content(w, r, c, index, "index.html");
            co_return;
        }
        list_directory(w, r, fs_path, info.mtime);
        co_return;
    }
    // A FIFO, socket or device is nothing to read from.
    if (!info.is_regular) {
        reply_for_error(w, EACCES);
        co_return;
    }
    if (slash) {
        local_redirect(w, r, "../" + escape_segment(base_name(name)));
        co_return;
    }

    platform::InputFile f;
    if (int err = f.open(fs_path); err != 0) {
        reply_for_error(w, err);
        co_return;
    }
    Content c = opened(f);
    co_await serve_content(w, r, c, fs_path, base_name(name));
}

}  // namespace

boost::asio::awaitable<void> serve_files(ResponseWriter& w, const Request& r, std::string root_dir,
                                         std::string_view strip_prefix, FileMemory& memory) {
    std::string_view path = r.path;
    if (path.substr(0, strip_prefix.size()) != strip_prefix) {
        not_found(w);
        co_return;
    }
    std::string cleaned;  // rooted, its trailing slash kept
    if (!safe_name(path.substr(strip_prefix.size()), cleaned)) {
        not_found(w);
        co_return;
    }

    if (ends_with(cleaned, "/index.html")) {
        local_redirect(w, r, "./");
        co_return;
    }

    const bool slash = cleaned.size() > 1 && cleaned.back() == '/';
    std::string_view name = slash ? std::string_view(cleaned).substr(0, cleaned.size() - 1) : std::string_view(cleaned);
    SparePath spare;
    std::string& fs_path = spare.path;
    fs_path.append(root_dir);
    if (name != "/") fs_path.append(name);

    bool small = false;
    if (!slash) {
        // The common case, a plain file. One stat: a small file unchanged
        // since it was last read is answered from memory, with no open.
        const platform::FileInfo now = platform::file_info(fs_path);
        small = memory.may_serve(now);
        if (small) {
            if (auto kept = memory.find(FileMemory::Kind::file, fs_path, now.identity)) {
                // The whole file with no condition: its header block as
                // this thread last made it, when there is one.
                const bool plain = KeptHeads::plain_get(r);
                if (plain && KeptHeads::of_this_thread().answer(w, r, kept, http_date_now())) co_return;
                KeptHeads::Start start = plain ? KeptHeads::start_of(w) : KeptHeads::Start{};
                Content c{nullptr, kept, now.size, now.mtime};
                co_await serve_content(w, r, c, fs_path, base_name(name));
                if (plain) KeptHeads::of_this_thread().keep(w, r, kept, std::move(start));
                co_return;
            }
        }
    }
    co_await serve_from_disk(w, r, fs_path, name, slash, small, memory);
}

}  // namespace web
