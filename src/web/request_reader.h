#pragma once
// Reading one request off a connection's bytes, with no socket in sight: the
// session offers what has arrived and is told to read more, to send "100
// Continue", to handle the request, or to answer a rejection and close.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "web/request.h"

namespace web {

// Request limits the reader enforces.
inline constexpr size_t kMaxHeaderBytes = 1048576 + 4096;
inline constexpr size_t kMaxFormBodyBytes = 10485760;

class RequestReader {
public:
    enum class Step {
        need_more,  // offer more bytes (or call end_of_input())
        head,       // the head is in and a body follows: send "100 Continue" if asked, then go on
        done,       // request() is complete
        rejected,   // answer rejection() and close the connection
    };

    RequestReader();
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Starts the next request; bytes left over from the last one are kept.
    void start(std::string remote_addr);

    // Space for at most `n` more bytes, then how many arrived.
    char* prepare(size_t n);
    void commit(size_t n);
    // Bytes offered and not yet taken by the parser.
    size_t buffered() const;
    // What the request being read holds: its read buffer, the fields and the
    // body so far.
    size_t held_bytes() const;
    // Frees the read buffer while it holds nothing (an idle connection).
    void release_idle_buffer();
    // Frees all of the read buffer while it holds nothing, for a long wait
    // that reads nothing (a file answer on its way to a slow reader).
    void release_buffer();

    // Parses what is buffered.
    Step advance();
    // The peer stopped sending. Before the head: the connection simply ends
    // (false). In the body: the request goes on without it (true, done).
    bool end_of_input();

    // True from the first byte of a request until its head is complete.
    bool head_started() const;
    bool wants_continue() const { return wants_continue_; }
    // The connection must close after this request's answer (a dropped or
    // unreliable body).
    bool close_after() const { return close_after_; }

    Request& request() { return req_; }
    int rejection_status() const { return reject_status_; }
    // The whole bare answer to a rejected request, "Connection: close" included.
    std::string rejection_answer() const;

private:
    struct Parser;
    enum class Phase { head, body, finished };

    Step judge_head();
    Step judge_version();
    Step reject(int status, std::string text);
    bool folded_line_ahead();
    void drop_body(bool cut_short);

    std::unique_ptr<Parser> parser_;
    size_t header_taken_ = 0;
    size_t fold_checked_ = 0;  // bytes at the buffer's front already looked at for a folded line
    bool folded_ = false;      // a folded line was seen in this head
    static constexpr size_t kHeadEndSeen = static_cast<size_t>(-1);  // ... up to the head's blank line
    int skip_line_ends_ = 0;        // CR or LF bytes still to skip before the next request line
    bool version_pending_ = false;  // the parser refused the version; the line's end decides 505 or 400
    Phase phase_ = Phase::head;
    Request req_;
    bool wants_continue_ = false;
    bool close_after_ = false;
    int reject_status_ = 0;
    std::string reject_text_;
};

// Reads one request from the bytes (tests and fuzzing): the step it ends at,
// with the reader's state for inspection.
RequestReader::Step read_request_from_bytes(RequestReader& reader, std::string_view bytes);

}  // namespace web
