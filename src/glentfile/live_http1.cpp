// One HTTP/1.1 connection of the local sharing server on its own strand: wait for a request
// (idle time-out), read its head (deadline, size limit), discard any body, answer, repeat.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "glentfile/live_connection.h"

namespace glentfile {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// This is the 24-byte client preface of HTTP/2, checked only against the first bytes of a
// connection.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Each file body reads through a 64 KiB buffer, allocated on first use.
constexpr std::size_t kChunk = 64 * 1024;

// A request body that is read and dropped.
struct SinkBody {
  struct value_type {};
  // The reader reports every buffer as consumed and keeps nothing, so the parser walks through any
  // body without storing it.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// A reply body: a fixed text, or a slice of an open file read chunk by chunk as the socket
// takes it (Beast's file body can't start at an offset).
struct SliceBody {
  struct value_type {
    std::shared_ptr<OpenedFile> file;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    std::string_view text;
  };

  // A file slice's size is the part still unsent, and a text's size is its length.
  static std::uint64_t size(const value_type& body) {
    return body.file ? body.remaining : body.text.size();
  }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }

    // A text is handed out once and then cleared, so the next call ends the body. A file slice is
    // read up to 64 KiB per call, and the flag asks for more while bytes remain, e.g. 100 000
    // bytes give 65 536 with true, then 34 464 with false.
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (!body_.file) {
        if (body_.text.empty()) return boost::none;
        const net::const_buffer text(body_.text.data(), body_.text.size());
        body_.text = {};
        return std::make_pair(text, false);
      }
      if (body_.remaining == 0) return boost::none;
      // The returned buffer points into this chunk, so it stays valid only until the next call
      // overwrites it.
      if (!chunk_) chunk_.reset(new char[kChunk]);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, body_.remaining));
      const auto got = read_at(body_.file->fd, body_.offset, {chunk_.get(), want});
      if (!got || *got == 0) {
        // Unreadable or shorter than announced: the reply can only be cut off.
        ec = beast::errc::make_error_code(beast::errc::io_error);
        return boost::none;
      }
      body_.offset += *got;
      body_.remaining -= *got;
      return std::make_pair(net::const_buffer(chunk_.get(), *got), body_.remaining > 0);
    }

   private:
    value_type& body_;
    std::unique_ptr<char[]> chunk_;
  };
};

using Parser = http::request_parser<SinkBody>;
using Response = http::response<SliceBody>;
using Serializer = http::response_serializer<SliceBody>;

// The view points into the parsed request, so it is valid only until `parser_` is reset in
// end_exchange.
std::optional<std::string_view> field_of(const Parser::value_type& request, http::field name) {
  const auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(std::shared_ptr<ServerCore> core, tcp::socket socket)
      : core_(std::move(core)),
        stream_(std::move(socket)),
        write_deadline_(stream_.get_executor()) {}

  // The drain callback holds only a weak pointer and posts to this connection's executor, so
  // drain() runs among the connection's own handlers and never on the acceptor's strand.
  void start() {
    const std::weak_ptr<Http1Connection> weak = weak_from_this();
    const bool draining =
        core_->enroll({weak, [weak] {
                         if (auto self = weak.lock()) {
                           net::post(self->stream_.get_executor(), [self] { self->drain(); });
                         }
                       }});
    // A connection accepted during the drain closes in wait_for_request without reading anything.
    if (draining) draining_ = true;
    wait_for_request();
  }

 private:
  void drain() {
    draining_ = true;
    // Between exchanges there is nothing to finish.
    boost::system::error_code ignored;
    // Cancelling the idle read ends the connection through on_first_bytes. During an exchange the
    // flag alone turns off keep-alive, and end_exchange then closes.
    if (idle_) stream_.socket().cancel(ignored);
  }

  void wait_for_request() {
    if (draining_) return close();
    // Bytes already buffered, such as a pipelined next request, go straight to the head parser
    // without waiting.
    if (buffer_.size() > 0) return read_head();
    idle_ = true;
    stream_.expires_after(core_->options.limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->on_first_bytes(ec, n);
                            });
  }

  void on_first_bytes(beast::error_code ec, std::size_t n) {
    idle_ = false;
    if (ec) return close();
    buffer_.commit(n);
    // Only a connection's first bytes can switch it to HTTP/2. Every later exchange skips this
    // test.
    if (first_exchange_) {
      const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const std::size_t compared = std::min(seen.size(), kHttp2Preface.size());
      // Only the part seen so far is compared. For example, 10 bytes matching "PRI * HTTP" read
      // on, while a mismatch at any byte falls back to HTTP/1.1.
      if (seen.substr(0, compared) == kHttp2Preface.substr(0, compared)) {
        if (compared < kHttp2Preface.size()) {
          // Could still be the preface: read on, under the head deadline.
          stream_.expires_after(core_->options.limits.head_deadline);
          stream_.async_read_some(buffer_.prepare(4096),
                                  [self = shared_from_this()](beast::error_code e, std::size_t m) {
                                    self->on_first_bytes(e, m);
                                  });
          return;
        }
        // `seen` covers the whole buffer, so bytes already read past the preface are handed over
        // too. The copy is taken before the stream gives up its socket.
        std::string received(seen);
        // The stream's timer is disarmed before the socket leaves. This object then has no pending
        // operations and goes once the last reference drops.
        stream_.expires_never();
        return start_http2_connection(core_, stream_.release_socket(), std::move(received));
      }
    }
    read_head();
  }

  void read_head() {
    first_exchange_ = false;
    // Each request gets a new parser, because a request_parser serves one message.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->options.limits.header_limit));
    parser_->body_limit(boost::none);  // bodies are dropped; the idle time-out bounds them
    stream_.expires_after(core_->options.limits.head_deadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    // An oversized head is answered with 431 and any other malformed head with 400. Time-outs, a
    // closing peer and a cancel from drain() close without an answer.
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      return close();
    }
    if (ec) return refuse(400);
    const auto& request = parser_->get();
    // The interim 100 Continue goes out only while a body is still to come. The body is read after
    // it has been written.
    if (request[http::field::expect] == "100-continue" && !parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(core_->options.limits.write_timeout);
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](beast::error_code e, std::size_t) {
                                if (e) return self->close();
                                self->read_body();
                              });
    }
    read_body();
  }

  void read_body() {
    // The body is read piece by piece and dropped. Each read renews the idle time-out, so a body
    // that keeps arriving is never cut off.
    if (parser_->is_done()) return respond();
    stream_.expires_after(core_->options.limits.idle_timeout);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->read_body();
                          });
  }

  void respond() {
    const auto& request = parser_->get();
    LiveRequest live;
    // These views point into the parser's request, which stays alive until end_exchange.
    // answer_request finishes with them before that.
    live.method = std::string_view(request.method_string().data(), request.method_string().size());
    live.target = std::string_view(request.target().data(), request.target().size());
    live.if_match = field_of(request, http::field::if_match);
    live.if_none_match = field_of(request, http::field::if_none_match);
    live.if_modified_since = field_of(request, http::field::if_modified_since);
    live.if_unmodified_since = field_of(request, http::field::if_unmodified_since);
    live.if_range = field_of(request, http::field::if_range);
    live.range = field_of(request, http::field::range);
    Answer answer = answer_request(*core_, live);

    response_.emplace();
    response_->version(request.version());
    response_->result(answer.reply.status);
    for (const auto& [name, value] : answer.reply.headers) {
      response_->set(beast::string_view(name.data(), name.size()), value);
    }
    if (answer.reply.content_length) response_->content_length(*answer.reply.content_length);
    // During a drain the answer announces close, and end_exchange then ends the connection.
    keep_alive_ = request.keep_alive() && !draining_;
    response_->keep_alive(keep_alive_);
    if (answer.reply.send_body) {
      if (answer.reply.from_file) {
        // The head goes through Beast, the slice straight from the file with sendfile.
        file_ = std::move(answer.file);
        file_offset_ = answer.reply.offset;
        file_remaining_ = answer.reply.length;
      } else {
        response_->body().text = answer.reply.text;
      }
    }
    // For a file reply the body holds no file and no text, so the serializer writes the head
    // alone. on_write then finds the file still pending and calls send_file.
    serializer_.emplace(*response_);
    write_some();
  }

  void send_file() {
    auto& socket = stream_.socket();
    boost::system::error_code ec;
    // sendfile must not block the thread, so the socket is switched to non-blocking mode once, the
    // first time a file is sent.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) return close();
    while (file_remaining_ > 0) {
      const SendOutcome outcome =
          send_file_part(socket.native_handle(), file_->fd, file_offset_, file_remaining_);
      if (outcome.failed) return close();
      if (outcome.would_block) {
        // Like every other write: a time-out for this wait only, renewed on progress.
        write_deadline_.expires_after(core_->options.limits.write_timeout);
        // If the socket does not become writable within the write time-out, the timer cancels the
        // socket's waits. The wait below then fails and closes.
        write_deadline_.async_wait([self = shared_from_this()](boost::system::error_code e) {
          boost::system::error_code ignored;
          if (!e) self->stream_.socket().cancel(ignored);
        });
        socket.async_wait(tcp::socket::wait_write,
                          [self = shared_from_this()](boost::system::error_code e) {
                            // The socket is writable or the wait failed, so the timer is stopped
                            // either way.
                            self->write_deadline_.cancel();
                            if (e) return self->close();
                            self->send_file();
                          });
        return;
      }
      file_offset_ += outcome.sent;
      file_remaining_ -= outcome.sent;
    }
    file_.reset();
    end_exchange();
  }

  // Each write gets its own time-out, so a slow download that keeps moving is never cut.
  void write_some() {
    stream_.expires_after(core_->options.limits.write_timeout);
    http::async_write_some(
        stream_, *serializer_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    if (ec) return close();
    if (!serializer_->is_done()) return write_some();
    // Only a file reply still has bytes after the head. A text or head-only reply ends the
    // exchange here.
    if (file_ && file_remaining_ > 0) return send_file();
    end_exchange();
  }

  void end_exchange() {
    // The serializer refers to the response, so it is dropped first.
    serializer_.reset();
    response_.reset();
    parser_.reset();
    file_.reset();
    if (!keep_alive_) return close();
    wait_for_request();
  }

  // A bad or oversized head: answer with the status alone and end the connection.
  void refuse(unsigned status) {
    response_.emplace();
    response_->version(11);
    response_->result(status);
    response_->content_length(0);
    response_->keep_alive(false);
    keep_alive_ = false;
    serializer_.emplace(*response_);
    write_some();
  }

  void close() {
    beast::error_code ignored;
    // Errors from shutdown and close are ignored. Pending operations complete with an error, and
    // each handler then closes again.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  std::shared_ptr<ServerCore> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<Response> response_;
  std::optional<Serializer> serializer_;
  net::steady_timer write_deadline_;
  std::shared_ptr<OpenedFile> file_;
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_remaining_ = 0;
  bool first_exchange_ = true;
  // This is true only while waiting for a request's first bytes, the one point where drain()
  // cancels the read.
  bool idle_ = false;
  bool draining_ = false;
  bool keep_alive_ = true;
};

}  // namespace

void start_connection(std::shared_ptr<ServerCore> core, tcp::socket socket) {
  std::make_shared<Http1Connection>(std::move(core), std::move(socket))->start();
}

}  // namespace glentfile
