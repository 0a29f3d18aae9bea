#pragma once
// The answer writer every handler writes through. Output gathers in a 2,048-byte
// buffer: an answer that fits is sent whole with a Content-Length; a longer one
// goes out while it is produced, chunked on HTTP/1.1 and close-delimited on
// HTTP/1.0. The content type, when no handler set one, is sniffed from the
// first bytes; every answer carries a Date.
//
// The writer never touches a socket: it hands wire bytes to its sink, or
// writes them into the connection's wire buffer, and the session sends what
// was gathered in one write when the handler is done, or earlier when the
// handler drains; a file's bytes it can hand to a file sender, which sends
// them from the file itself. A writer into a connection's wire buffer takes
// its body buffer and fields from those its thread's finished answers left
// (a few, of ordinary size), so that an answer costs no allocation for them
// and an idle connection holds none of them.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/file_info.h"
#include "web/fields.h"
#include "web/file_send.h"
#include "web/request.h"

namespace web {

class ResponseWriter {
public:
    static constexpr size_t kBufferSize = 2048;
    // Receives wire bytes; returns false once the peer is gone.
    using Sink = std::function<bool(std::string_view)>;
    // Sends what the sink gathered so far; false once the peer is gone.
    using Drain = std::function<boost::asio::awaitable<bool>()>;

    ResponseWriter(const Request& req, Sink sink);
    // Writes the wire bytes straight into the connection's wire buffer,
    // which it keeps from answer to answer (header block and body, sent in
    // one write where they fit).
    ResponseWriter(const Request& req, std::string& wire);
    ~ResponseWriter();
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;

    // Fields to send; set them before write_header() or the first write().
    Fields& header() { return header_; }
    // Sets the status; only the first call counts.
    void write_header(int status);
    // Appends body bytes (status 200 if none was set).
    void write(std::string_view data);
    // Ends the answer: sends what is still held and the end of a chunked body.
    void finish();

    // Appends body bytes that stay as they are while owner lives (a file's
    // or a page's bytes in memory). Where they can go out as they are (a
    // connection's wire buffer, not HEAD; a promised length with room for
    // them, or a body past the buffer that goes out chunked or to the end of
    // the connection) the writer keeps only a reference: they leave after
    // the wire buffer in the same gathered write (attached(), then
    // attached_tail(): a chunk's end, the last chunk), and no copy of them
    // is made or held by the connection. Otherwise they are written as
    // write() would.
    void write_shared(std::shared_ptr<const void> owner, std::string_view data);
    // The bytes attached by write_shared(), to go out right after the wire
    // buffer, and what follows them.
    std::string_view attached() const { return attached_; }
    std::string_view attached_tail() const { return after_attached_; }

    // Replaces an answer of which no byte has been handed to the sink with a
    // one-line plain text under the status, and closes the connection after
    // it; the fields already set (security headers among them) stay. False,
    // doing nothing, once the answer has started.
    bool replace_unstarted(int status, std::string_view text);

    // Lets a handler that produces a long body send what it has so far
    // before it goes on; without a drain set (a captured answer) it does nothing.
    void set_drain(Drain drain) { drain_ = std::move(drain); }
    boost::asio::awaitable<void> drain();
    // Lets body bytes that are a range of a file go out from the file itself.
    void set_file_sender(FileSender sender) { file_sender_ = std::move(sender); }
    // Sends [offset, offset+length) of the file as body bytes, after what is
    // held so far. Only where they go out as they are (a promised length with
    // room for them, a file sender set): otherwise "unsupported" with nothing
    // sent, and the caller writes them itself.
    boost::asio::awaitable<FileSendResult> send_file(platform::InputFile& f, std::uint64_t offset,
                                                     std::uint64_t length);
    // True once the peer is gone: further output is dropped.
    bool failed() const { return failed_; }
    // The status set so far (0 before any).
    int status() const { return status_; }

    // The header block as it went into the connection's wire buffer, while
    // nothing has followed it there; empty otherwise (or with a sink).
    std::string_view sent_head() const;
    // Starts a 200 answer of a promised length with a header block made
    // earlier by this writer's own rules for the same fields, request and
    // Date (see kept_heads.h): the block goes into the wire buffer as
    // send_header() would have written it, and close says whether that
    // answer closed the connection. Only on an answer not yet started, with
    // a wire buffer; false, doing nothing, otherwise.
    bool send_head_block(std::string_view block, std::uint64_t length, bool close);

    // True when the connection must be closed after this answer.
    bool must_close() const { return close_ || failed_; }
    // Asks for the connection to be closed after this answer.
    void close_after() { close_ = true; }

private:
    enum class Framing { length, chunked, close_delimited, none };

    bool body_allowed() const;
    void send_header(bool final_flush);
    void send_body(std::string_view data);
    bool emit(std::string_view bytes);

    const Request& req_;
    Sink sink_;
    std::string* wire_ = nullptr;
    std::shared_ptr<const void> attached_owner_;
    std::string_view attached_;
    std::string after_attached_;
    void flush_attached();
    Drain drain_;
    FileSender file_sender_;
    Fields header_;
    int status_ = 0;
    bool header_sent_ = false;
    bool close_ = false;
    bool failed_ = false;
    bool finished_ = false;
    Framing framing_ = Framing::length;
    long long declared_length_ = -1;  // a Content-Length the handler set
    size_t written_ = 0;
    size_t head_at_ = 0, head_size_ = 0;  // where send_header() put the block in the wire buffer
    std::string buf_;
};

// The reason phrase of a status code ("OK", "Not Found").
std::string_view status_text(int status);

}  // namespace web
