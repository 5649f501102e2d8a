// One HTTP/2 connection of the local sharing server on its thread's context: bytes move between
// the socket and the nghttp2 session; requests get the same answers as over HTTP/1.1.
#include <array>
#include <memory>

#include "glentfile/live_connection.h"
#include "platform/http2/server_session.h"

namespace glentfile {

namespace {

// At most this many bytes are taken from the session for one socket write.
constexpr std::size_t kOutputBudget = 128 * 1024;

// The view points into the request's own string and is used only while on_request runs.
std::optional<std::string_view> field_of(const http2::Request& request, std::string_view name) {
  const std::string* value = request.find(name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// Lower-case names, as HTTP/2 requires.
std::string lower(std::string_view name) {
  // Only ASCII letters are folded, so "Content-Range" becomes "content-range" and other bytes stay
  // as they are.
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<ServerCore> core, Socket socket)
      : core_(std::move(core)), socket_(std::move(socket)), deadline_(socket_.get_executor()) {}

  // The session is built before enrolling, so a session that fails to build closes the connection
  // without ever being enrolled.
  void start(std::string received) {
    const auto& limits = core_->options.limits;
    http2::SessionLimits session_limits;
    session_limits.max_concurrent_streams = limits.http2_max_streams;
    session_limits.max_header_list = limits.header_limit;
    session_limits.reset_burst = limits.http2_reset_burst;
    session_limits.resets_per_second = limits.http2_resets_per_second;
    try {
      // The callback captures a raw `this`, which holds because the session is owned by this
      // connection.
      session_.emplace(session_limits, [this](std::int32_t stream, const http2::Request& r) {
        on_request(stream, r);
      });
    } catch (const std::exception&) {
      return close();
    }
    const std::weak_ptr<Http2Connection> weak = weak_from_this();
    const bool draining =
        core_->enroll({weak, [weak] {
                         if (auto self = weak.lock()) {
                           net::post(self->socket_.get_executor(), [self] { self->drain(); });
                         }
                       }});
    if (draining) drain();
    // The bytes read while looking for the preface reach the session before anything new is read
    // from the socket.
    feed(received);
    read();
  }

 private:
  void on_request(std::int32_t stream, const http2::Request& request) {
    LiveRequest live;
    live.method = request.method;
    live.target = request.path;
    live.if_match = field_of(request, "if-match");
    live.if_none_match = field_of(request, "if-none-match");
    live.if_modified_since = field_of(request, "if-modified-since");
    live.if_unmodified_since = field_of(request, "if-unmodified-since");
    live.if_range = field_of(request, "if-range");
    live.range = field_of(request, "range");
    Answer answer = answer_request(*core_, live);

    http2::Response response;
    response.status = answer.reply.status;
    for (const auto& [name, value] : answer.reply.headers) {
      response.headers.push_back({lower(name), value});
    }
    if (answer.reply.content_length) {
      response.headers.push_back({"content-length", std::to_string(*answer.reply.content_length)});
    }
    http2::BodySource body;
    // A file slice of length 0 gets no body source. Each call reads up to the session's buffer or
    // what remains, e.g. 20 000 bytes into 16 384-byte buffers give 16 384, then 3 616 with `end`
    // set.
    if (answer.reply.send_body && answer.reply.from_file && answer.reply.length > 0) {
      body = [file = std::move(answer.file), offset = answer.reply.offset,
              remaining = answer.reply.length](std::span<std::uint8_t> into,
                                               bool& end) mutable -> std::optional<std::size_t> {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remaining));
        const auto got = read_at(file->fd, offset, {reinterpret_cast<char*>(into.data()), want});
        // A read error or a file shorter than announced returns nullopt.
        if (!got || *got == 0) return std::nullopt;
        offset += *got;
        remaining -= *got;
        end = remaining == 0;
        return *got;
      };
    } else if (answer.reply.send_body && !answer.reply.text.empty()) {
      // The text is handed out in pieces as large as the session's buffer, and `end` is set when
      // it is used up.
      body = [text = answer.reply.text](std::span<std::uint8_t> into,
                                        bool& end) mutable -> std::optional<std::size_t> {
        const std::size_t n = std::min(into.size(), text.size());
        std::copy_n(text.data(), n, reinterpret_cast<char*>(into.data()));
        text.remove_prefix(n);
        end = text.empty();
        return n;
      };
    }
    session_->respond(stream, response, std::move(body));
  }

  void drain() {
    if (draining_ || closed_) return;
    // This runs once. The session is told to shut down, and flush() sends whatever that queued.
    draining_ = true;
    session_->shutdown();
    flush();
  }

  void feed(std::string_view bytes) {
    if (!bytes.empty() &&
        !session_->receive({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) {
      // A rejected input marks the connection failed, but flush() still sends what the session
      // queued. finish_if_done then closes.
      failed_ = true;
    }
    flush();
  }

  void read() {
    // No read starts once the connection is closed or failed, or while the session wants no input.
    if (closed_ || failed_ || !session_->wants_read()) return;
    reading_ = true;
    arm_deadline();
    socket_.async_read_some(net::buffer(input_), [self = shared_from_this()](
                                                     boost::system::error_code ec, std::size_t n) {
      self->reading_ = false;
      if (ec) return self->close();
      self->feed({self->input_.data(), n});
      self->read();
      // Reading and feeding may leave the session with nothing left to do, so the end is checked
      // after every read.
      self->finish_if_done();
    });
  }

  void flush() {
    // Only one write is ever in flight, so `output_` is refilled only when no write still holds
    // it.
    if (writing_ || closed_) return;
    output_.clear();
    if (!session_->collect_output(output_, kOutputBudget)) return close();
    // With nothing to send, this may be the moment the session is finished.
    if (output_.empty()) return finish_if_done();
    writing_ = true;
    arm_deadline();
    net::async_write(socket_, net::buffer(output_),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->close();
                       self->flush();
                       // read() may have returned earlier while the session wanted no input. After
                       // a write it is tried again, unless a read is already pending.
                       if (!self->reading_) self->read();
                     });
  }

  void finish_if_done() {
    if (closed_ || writing_) return;
    if (failed_ || (!session_->wants_read() && !session_->wants_write())) close();
  }

  // One deadline for the whole connection, renewed on every read or write: a write that
  // makes no progress, or a connection without streams that stays silent, ends.
  void arm_deadline() {
    const auto& limits = core_->options.limits;
    // Every call restarts the single timer, which cancels its previous wait. The time-out applies
    // while a write is in flight, and the idle time applies otherwise.
    deadline_.expires_after(writing_ ? limits.write_timeout : limits.idle_timeout);
    // The handler holds only a weak pointer, so a pending deadline never keeps a finished
    // connection alive.
    deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close();
    });
  }

  void close() {
    // `closed_` makes close idempotent, since several handlers may call it.
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    deadline_.cancel();
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  std::shared_ptr<ServerCore> core_;
  Socket socket_;
  net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                            net::io_context::executor_type>
      deadline_;
  std::optional<http2::ServerSession> session_;
  std::array<char, 16 * 1024> input_{};
  std::string output_;
  bool reading_ = false;
  bool writing_ = false;
  bool draining_ = false;
  bool failed_ = false;
  bool closed_ = false;
};

}  // namespace

void start_http2_connection(std::shared_ptr<ServerCore> core, Socket socket,
                            std::string received) {
  std::make_shared<Http2Connection>(std::move(core), std::move(socket))->start(std::move(received));
}

}  // namespace glentfile
