// One HTTP/1.1 connection of the local sharing server on its thread's context: wait for a
// request (idle time-out), parse its head with Beast's parser (deadline, size limit), discard
// any body, answer, repeat. The reply head is written straight to the socket, held back with
// MSG_MORE so that it leaves in one segment with the first file bytes sendfile sends.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <memory>

#include "local_share/live_connection.h"
#include "local_share/live_http1_request.h"

namespace local_share {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kReadSize = 4096;

// A request body that is read and dropped.
struct SinkBody {
  struct value_type {};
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

using Parser = http::request_parser<SinkBody>;

// Whether the head frames the request as HTTP/1.1 requires: a body's length comes from a
// final chunked coding or from Content-Length alone, so that no body can be read as a request
// of its own; and an HTTP/1.1 request names one Host, any request at most one.
bool framed_soundly(const Parser& parser) {
  const auto& request = parser.get();
  if (request.count(http::field::transfer_encoding) > 0 && !parser.chunked()) return false;
  const std::size_t hosts = request.count(http::field::host);
  return hosts == 1 || (hosts == 0 && request.version() < 11);
}

// An HTTP/1.0 request with a transfer coding may have been framed otherwise by whoever sent
// it on: its connection ends after the answer.
bool framing_suspect(const http::request_header<>& request) {
  return request.version() < 11 && request.count(http::field::transfer_encoding) > 0;
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The status line and fields of a reply, as Beast's serializer would write them.
void append_head(std::string& out, unsigned version, const LiveReply& reply, bool keep_alive) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  append_number(out, reply.status);
  out.push_back(' ');
  const auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& [name, value] : reply.headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (reply.content_length) {
    out.append("Content-Length: ");
    append_number(out, *reply.content_length);
    out.append("\r\n");
  }
  if (version == 10 && keep_alive) out.append("Connection: keep-alive\r\n");
  if (version != 10 && !keep_alive) out.append("Connection: close\r\n");
  out.append("\r\n");
}

// A file kept open is sent from copies of this size, read just before they go: the socket
// then holds only bytes of one version, however late the peer reads them (pages sendfile
// queued would still show a later save). The last copy goes only once the file is seen
// unchanged after reading it: a file rewritten meanwhile ends the connection short.
constexpr std::size_t kFileChunk = 64 * 1024;
// A slice of a copy up to this size goes out with the head in one sendmsg; a larger one
// with sendfile, which spares the socket a copy of it.
constexpr std::uint64_t kSentWithTheHead = 32 * 1024;

class Http1Connection : public LiveConnection<Http1Connection> {
 public:
  Http1Connection(std::shared_ptr<ServerCore> core, Socket socket, ConnectionSlots slot)
      : LiveConnection(std::move(core), std::move(socket), std::move(slot)) {}

  void start() {
    deadline_.on_expire(weak_from_this(), [this] { close(); });
    enroll_and_drain();
    boost::system::error_code ec;
    socket_.native_non_blocking(true, ec);  // the head and the file are sent directly
    if (ec) return close();
    wait_for_request();
  }

 private:
  friend LiveConnection<Http1Connection>;

  void on_ask(Ask ask) {
    if (ask == Ask::Evict) return close();
    draining_ = true;
    // Between exchanges there is nothing to finish.
    boost::system::error_code ignored;
    if (idle_) socket_.cancel(ignored);
  }

  // Reads more into the buffer, under the deadline the caller set, then goes on with `then`.
  template <typename Then>
  void read_more(Then then) {
    socket_.async_read_some(
        buffer_.prepare(kReadSize),
        [self = shared_from_this(), then](boost::system::error_code ec, std::size_t n) {
          if (ec) return self->close();
          self->buffer_.commit(n);
          self->mark_->progress(LazyDeadline::Clock::now());
          (self.get()->*then)();
        });
  }

  // The head deadline runs from the first byte of a request (or of the HTTP/2 preface).
  void start_head_clock() {
    head_due_ = LazyDeadline::Clock::now() + core_->options.limits.head_deadline;
  }

  void wait_for_request() {
    if (draining_) return close();
    if (buffer_.size() > 0) {
      start_head_clock();
      return read_head();
    }
    idle_ = true;
    deadline_.expire_after(core_->options.limits.idle_timeout);
    socket_.async_read_some(
        buffer_.prepare(kReadSize),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          self->idle_ = false;
          if (ec) return self->close();
          self->buffer_.commit(n);
          self->start_head_clock();
          self->on_first_bytes();
        });
  }

  void on_first_bytes() {
    if (first_exchange_) {
      const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const std::size_t compared = std::min(seen.size(), kHttp2Preface.size());
      if (seen.substr(0, compared) == kHttp2Preface.substr(0, compared)) {
        // Could still be the preface: read on, under the one deadline for all of it.
        if (compared < kHttp2Preface.size()) {
          deadline_.expire_at(head_due_);
          return read_more(&Http1Connection::on_first_bytes);
        }
        std::string received(seen);
        deadline_.cancel();
        return start_http2_connection(core_, std::move(socket_), std::move(slot_),
                                      std::move(received));
      }
    }
    read_head();
  }

  // Parses what has arrived; reads on, under one deadline for the whole head, while the
  // head is incomplete.
  void read_head() {
    first_exchange_ = false;
    if (!parser_) {
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(core_->options.limits.header_limit));
      parser_->body_limit(core_->options.limits.body_limit);  // bodies are read and dropped
    }
    while (!parser_->is_header_done()) {
      beast::error_code ec;
      if (buffer_.size() > 0) {
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec == http::error::header_limit) return refuse(431);
        if (ec == http::error::body_limit) return refuse(413);
        if (ec && ec != http::error::need_more) return refuse(400);
        if (!ec) continue;
      }
      deadline_.expire_at(head_due_);
      return read_more(&Http1Connection::read_head);
    }
    on_head();
  }

  void on_head() {
    const auto now = LazyDeadline::Clock::now();
    if (!mark_->hold(now)) return close();  // the server has chosen it to make room
    if (!framed_soundly(*parser_)) return refuse(400);
    body_due_ = now + core_->options.limits.body_deadline;
    body_read_ = 0;
    const auto& request = parser_->get();
    if (request[http::field::expect] == "100-continue" && !parser_->is_done()) {
      out_.assign("HTTP/1.1 100 Continue\r\n\r\n");
      sent_ = 0;
      return send_out(false, &Http1Connection::read_body);
    }
    read_body();
  }

  // The body is dropped; it has a size limit, framing included, and one deadline for all of
  // it. What the parser leaves in the buffer is an unfinished chunk line or trailer section,
  // held to the size of a head.
  void read_body() {
    const auto& limits = core_->options.limits;
    parser_->eager(true);
    while (!parser_->is_done()) {
      beast::error_code ec;
      if (buffer_.size() > 0) {
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        body_read_ += used;
        if (ec == http::error::body_limit || body_read_ > limits.body_limit) return refuse(413);
        if (ec && ec != http::error::need_more) return refuse(400);
        if (!ec) continue;
      }
      if (buffer_.size() > limits.header_limit) return refuse(400);
      if (body_read_ + buffer_.size() > limits.body_limit) return refuse(413);
      deadline_.expire_at(body_due_);
      return read_more(&Http1Connection::read_body);
    }
    respond();
  }

  void respond() {
    const auto& request = parser_->get();
    Answer answer = answer_request(*core_, live_request_of(request));

    keep_alive_ = request.keep_alive() && !draining_ && !framing_suspect(request);
    out_.clear();
    sent_ = 0;
    append_head(out_, request.version() == 10 ? 10 : 11, answer.reply, keep_alive_);
    parser_.reset();
    if (answer.reply.send_body) {
      if (const auto* slice = std::get_if<FileSlice>(&answer.reply.body)) {
        if (slice->length > 0) {
          file_ = std::move(answer.file);
          if (file_->in_memory() && slice->length <= kSentWithTheHead) {
            // One send for head and body, from the copy's mapping.
            body_ = std::span<const char>(file_->copy.bytes())
                        .subspan(static_cast<std::size_t>(slice->offset),
                                 static_cast<std::size_t>(slice->length));
            return send_out(false, &Http1Connection::end_exchange);
          }
          file_offset_ = slice->offset;
          file_remaining_ = slice->length;
          return send_out(true, &Http1Connection::send_file);
        }
      } else {
        out_.append(std::get<TextBody>(answer.reply.body).text);
      }
    }
    send_out(false, &Http1Connection::end_exchange);
  }

  // Sends `out_` from `sent_` on, then `body_`; `more` holds the last bytes back for what
  // follows.
  void send_out(bool more, void (Http1Connection::*then)()) {
    const std::span<const char> head = std::span(out_).subspan(sent_);
    const SendOutcome outcome = send_part(socket_.native_handle(), head, body_, more);
    if (outcome.sent <= head.size()) {
      sent_ += outcome.sent;
    } else {
      sent_ = out_.size();
      body_ = body_.subspan(outcome.sent - head.size());
    }
    if (outcome.failed) return close();
    if (outcome.would_block) {
      return when_writable([more, then](Http1Connection& self) { self.send_out(more, then); });
    }
    body_ = {};
    (this->*then)();
  }

  // A copy goes out whole with sendfile (its pages never change); the file itself in copies.
  void send_file() {
    if (!file_->in_memory()) return send_file_copies();
    while (file_remaining_ > 0) {
      const SendOutcome outcome =
          send_file_part(socket_.native_handle(), file_->fd, file_offset_, file_remaining_);
      if (outcome.failed) return close();
      if (outcome.would_block) {
        return when_writable([](Http1Connection& self) { self.send_file(); });
      }
      file_offset_ += outcome.sent;
      file_remaining_ -= outcome.sent;
    }
    end_exchange();
  }

  void send_file_copies() {
    for (;;) {
      if (body_.empty()) {
        if (file_remaining_ == 0) return end_exchange();
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(file_remaining_, kFileChunk));
        chunk_.resize(count);
        if (!read_all_at(file_->fd, file_offset_, chunk_)) return close();
        file_offset_ += count;
        file_remaining_ -= count;
        if (file_remaining_ == 0 && !unchanged(*file_)) return close();
        body_ = chunk_;
      }
      const SendOutcome outcome =
          send_part(socket_.native_handle(), {}, body_, file_remaining_ > 0);
      body_ = body_.subspan(outcome.sent);
      if (outcome.failed) return close();
      if (outcome.would_block) {
        return when_writable([](Http1Connection& self) { self.send_file_copies(); });
      }
    }
  }

  void end_exchange() {
    file_.reset();
    if (!chunk_.empty()) std::string().swap(chunk_);
    deadline_.clear();
    if (!keep_alive_) return close();
    mark_->idle(LazyDeadline::Clock::now());
    wait_for_request();
  }

  // A bad or oversized request: answer with the status alone and end the connection.
  void refuse(unsigned status) {
    LiveReply reply;
    reply.status = status;
    reply.content_length = 0;
    reply.headers.emplace_back("Date", http_date(seconds_now()));
    keep_alive_ = false;
    parser_.reset();
    out_.clear();
    sent_ = 0;
    append_head(out_, 11, reply, false);
    send_out(false, &Http1Connection::end_exchange);
  }

  void close() { close_socket(); }

  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::string out_;  // the reply head (and a text body) being sent
  std::size_t sent_ = 0;
  std::span<const char> body_;  // after out_: a small slice of a copy, or what is left of chunk_
  std::shared_ptr<const OpenedFile> file_;
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_remaining_ = 0;
  std::string chunk_;                           // the copy of a file kept open being sent
  LazyDeadline::Clock::time_point head_due_{};  // of the head being read
  LazyDeadline::Clock::time_point body_due_{};  // of the body being dropped
  std::uint64_t body_read_ = 0;                 // bytes of it, framing included
  bool first_exchange_ = true;
  bool idle_ = false;
  bool draining_ = false;
  bool keep_alive_ = true;
};

}  // namespace

LiveRequest live_request_of(const http::request_header<>& request) {
  return live_request({request.method_string().data(), request.method_string().size()},
                      {request.target().data(), request.target().size()},
                      [&request](std::string_view name) -> std::optional<std::string_view> {
                        const auto found =
                            request.find(beast::string_view(name.data(), name.size()));
                        if (found == request.end()) return std::nullopt;
                        return std::string_view(found->value().data(), found->value().size());
                      });
}

void start_connection(std::shared_ptr<ServerCore> core, Socket socket, ConnectionSlots slot) {
  std::make_shared<Http1Connection>(std::move(core), std::move(socket), std::move(slot))->start();
}

}  // namespace local_share
