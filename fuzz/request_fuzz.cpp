// The request reader from raw bytes: web::RequestReader, fed the input whole
// and then in pieces of every size the input's first byte picks.
//
// Properties:
// - the reader ends at the same step, with the same request, whichever way
//   the bytes arrive, once both ways reach an end (an incomplete head may be
//   rejected early one way and still be waited for the other);
// - a rejection is one of 400, 431, 501, 505, and its answer is a complete
//   plain-text message that closes the connection;
// - a finished request has a method, a target, a version of 10 or 11, and a
//   body no larger than the form limit; a dropped body is empty and closes
//   the connection afterwards;
// - pipelined requests are read one after another until the bytes run out.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "web/request_reader.h"

namespace {

using Step = web::RequestReader::Step;

struct Outcome {
    Step step = Step::need_more;
    int status = 0;
    std::string method, target, body;
    int version = 0;
    bool complete = true, close_after = false;
    size_t headers = 0;
};

Outcome take(web::RequestReader& r, Step s) {
    Outcome o;
    o.step = s;
    if (s == Step::rejected) o.status = r.rejection_status();
    if (s == Step::done) {
        const web::Request& q = r.request();
        o.method = q.method;
        o.target = q.target;
        o.body = q.body;
        o.version = q.version;
        o.complete = q.body_complete;
        o.close_after = r.close_after();
        o.headers = q.headers.items.size();
    }
    return o;
}

// Feeds the bytes `piece` at a time and reads one request.
Outcome read_in_pieces(std::string_view bytes, size_t piece) {
    web::RequestReader r;
    r.start("127.0.0.1:1");
    size_t at = 0;
    for (;;) {
        Step s = r.advance();
        if (s == Step::head) continue;
        if (s != Step::need_more) return take(r, s);
        if (at == bytes.size()) return take(r, r.end_of_input() ? Step::done : Step::need_more);
        const size_t n = std::min(piece, bytes.size() - at);
        std::memcpy(r.prepare(n), bytes.data() + at, n);
        r.commit(n);
        at += n;
    }
}

bool same(const Outcome& a, const Outcome& b) {
    return a.step == b.step && a.status == b.status && a.method == b.method && a.target == b.target &&
           a.body == b.body && a.version == b.version && a.complete == b.complete && a.close_after == b.close_after &&
           a.headers == b.headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 17;
    const std::string_view bytes = fuzz::as_text(data + 1, size - 1);

    web::RequestReader whole;
    const Outcome once = take(whole, web::read_request_from_bytes(whole, bytes));
    const Outcome pieces = read_in_pieces(bytes, piece);
    // Beast may judge the start of a head that is not yet complete when the
    // bytes come in one piece, and wait for the rest when they come in
    // pieces: a rejection on one side may be a wait on the other. Once both
    // sides reach an end, they must agree.
    const bool one_still_waits = (once.step == Step::rejected && pieces.step == Step::need_more) ||
                                 (pieces.step == Step::rejected && once.step == Step::need_more);
    FUZZ_CHECK(one_still_waits || same(once, pieces));

    if (once.step == Step::rejected) {
        FUZZ_CHECK(once.status == 400 || once.status == 431 || once.status == 501 || once.status == 505);
        const std::string answer = whole.rejection_answer();
        FUZZ_CHECK(answer.rfind("HTTP/1.1 " + std::to_string(once.status) + " ", 0) == 0);
        FUZZ_CHECK(answer.find("\r\nConnection: close\r\n") != std::string::npos);
        const size_t head_end = answer.find("\r\n\r\n");
        FUZZ_CHECK(head_end != std::string::npos);
        const size_t length_at = answer.find("Content-Length: ");
        FUZZ_CHECK(length_at != std::string::npos);
        FUZZ_CHECK(std::stoul(answer.substr(length_at + 16)) == answer.size() - head_end - 4);
    }
    if (once.step == Step::done) {
        FUZZ_CHECK(!once.method.empty() && !once.target.empty());
        FUZZ_CHECK(once.version == 10 || once.version == 11);
        FUZZ_CHECK(once.body.size() <= web::kMaxFormBodyBytes);
        if (!once.complete) FUZZ_CHECK(once.body.empty() && once.close_after);
        // What follows a finished request is read as the next one, and so on.
        web::RequestReader r;
        r.start("127.0.0.1:1");
        std::memcpy(r.prepare(bytes.size()), bytes.data(), bytes.size());
        r.commit(bytes.size());
        for (int requests = 0; requests < 64; ++requests) {
            Step s = r.advance();
            while (s == Step::head) s = r.advance();
            if (s != Step::done || r.close_after()) break;
            const size_t before = r.buffered();
            r.start("127.0.0.1:1");
            FUZZ_CHECK(r.buffered() == before);
            if (before == 0) break;
        }
    }
    return 0;
}
