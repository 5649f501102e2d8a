// One HTTP/2 connection of the local sharing server on its thread's context: bytes move between
// the socket and the nghttp2 session; requests get the same answers as over HTTP/1.1. Output,
// with the file bytes read straight into it, is sent directly on the non-blocking socket.
#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <cstring>
#include <memory>

#include "local_share/live_connection.h"
#include "platform/http2/server_session.h"

namespace local_share {

namespace {

// Output goes to the socket in sends of about this size, a few per turn on the thread. On
// loopback these measured fastest: sends past the peer's first receive window (128 KiB on
// Linux), or long runs of them, cost far more per byte.
constexpr std::size_t kOutputBudget = 96 * 1024;
constexpr int kTurnsBeforeYield = 4;

using Clock = LazyDeadline::Clock;

// The body of a file reply: bytes in memory are copied; bytes of a file kept open are read,
// and the last frame goes only once the file is seen unchanged, else the stream is reset.
http2::BodySource file_body(std::shared_ptr<const OpenedFile> file, FileSlice slice) {
  http2::BodySource body;
  if (slice.length == 0) return body;
  body.length = slice.length;
  body.read = [file = std::move(file), start = slice.offset, length = slice.length](
                  std::uint64_t offset, std::span<std::uint8_t> into) {
    const std::span<char> chars(reinterpret_cast<char*>(into.data()), into.size());
    if (file->in_memory()) {
      std::memcpy(chars.data(), file->copy.bytes().data() + start + offset, chars.size());
      return true;
    }
    if (!read_all_at(file->fd, start + offset, chars)) return false;
    return offset + into.size() < length || unchanged(*file);
  };
  return body;
}

// A fixed text, which lives as long as the program.
http2::BodySource text_body(std::string_view text) {
  http2::BodySource body;
  if (text.empty()) return body;
  body.length = text.size();
  body.read = [text](std::uint64_t offset, std::span<std::uint8_t> into) {
    std::memcpy(into.data(), text.data() + offset, into.size());
    return true;
  };
  return body;
}

class Http2Connection : public LiveConnection<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<ServerCore> core, Socket socket, ConnectionSlots slot)
      : LiveConnection(std::move(core), std::move(socket), std::move(slot)) {}

  void start(std::string received) {
    const auto& limits = core_->options.limits;
    http2::SessionLimits session_limits;
    session_limits.max_concurrent_streams = limits.http2_max_streams;
    session_limits.max_header_list = limits.header_limit;
    session_limits.reset_burst = limits.http2_reset_burst;
    session_limits.resets_per_second = limits.http2_resets_per_second;
    session_limits.head_deadline = limits.head_deadline;
    session_limits.body_deadline = limits.body_deadline;
    session_limits.stall_timeout = limits.write_timeout;
    session_limits.body_limit = limits.body_limit;
    try {
      session_.emplace(session_limits, [this](std::int32_t stream, const http2::Request& r) {
        on_request(stream, r);
      });
    } catch (const std::exception&) {
      return close();
    }
    deadline_.on_expire(weak_from_this(), [this] { on_deadline(); });
    boost::system::error_code ec;
    socket_.native_non_blocking(true, ec);  // output is sent directly
    if (ec) return close();
    enroll_and_drain();
    on_bytes(received);
    read();
  }

 private:
  friend LiveConnection<Http2Connection>;

  void on_request(std::int32_t stream, const http2::Request& request) {
    if (request.refused != 0) {
      const std::string date = http_date(seconds_now());
      const http2::Field date_field{"date", date};
      session_->respond(stream, {request.refused, std::span(&date_field, 1)}, {});
      return;
    }
    const LiveRequest live =
        live_request(request.method, request.path,
                     [&request](std::string_view name) -> std::optional<std::string_view> {
                       const std::string* value = request.find(name);
                       if (value == nullptr) return std::nullopt;
                       return *value;
                     });
    Answer answer = answer_request(*core_, live);

    // Views into the answer, which outlives respond().
    boost::container::small_vector<http2::Field, 8> fields;
    for (const auto& [name, value] : answer.reply.headers) fields.push_back({name, value});
    char length[24];
    if (answer.reply.content_length) {
      const auto end =
          std::to_chars(length, length + sizeof length, *answer.reply.content_length).ptr;
      fields.push_back({"content-length", {length, static_cast<std::size_t>(end - length)}});
    }
    http2::BodySource body;
    if (answer.reply.send_body) {
      if (const auto* slice = std::get_if<FileSlice>(&answer.reply.body)) {
        body = file_body(std::move(answer.file), *slice);
      } else {
        body = text_body(std::get<TextBody>(answer.reply.body).text);
      }
    }
    session_->respond(stream, {answer.reply.status, fields}, std::move(body));
  }

  void on_ask(Ask ask) {
    if (closed_) return;
    if (ask == Ask::Evict) return close();
    if (draining_) return;
    draining_ = true;
    session_->shutdown();
    flush();
  }

  // Received bytes, as a moment of business: a connection the server chose to close for a
  // newer one goes; one that is still without streams afterwards stays idle since before.
  // Only what the session counts as progress keeps a busy one from looking stalled: a request
  // asked again and again on a window that stays shut does not.
  void on_bytes(std::string_view bytes) {
    const auto mark = mark_->hold(session_->last_progress());
    if (!mark) return close();
    if (!bytes.empty() &&
        !session_->receive({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) {
      failed_ = true;
    }
    mark_->progress(session_->last_progress());
    if (session_->open_streams() == 0) mark_->restore(*mark);
    flush();
  }

  void read() {
    if (closed_ || failed_ || reading_ || !session_->wants_read()) return;
    reading_ = true;
    socket_.async_read_some(net::buffer(input_), [self = shared_from_this()](
                                                     boost::system::error_code ec, std::size_t n) {
      self->reading_ = false;
      if (ec) return self->close();
      self->on_bytes({self->input_.data(), n});
      self->read();
      self->finish_if_done();
    });
  }

  // Collects and sends output while the session has some and the socket takes it; after a
  // few budgets the thread's other connections get their turn first.
  void flush() {
    if (writing_ || closed_) return;
    for (int turn = 0; turn < kTurnsBeforeYield; ++turn) {
      output_.clear();
      sent_ = 0;
      if (!session_->collect_output(output_, kOutputBudget)) return close();
      mark_->progress(session_->last_progress());
      if (output_.empty()) {
        became_quiet();
        return finish_if_done();
      }
      if (!send_output()) return;
    }
    writing_ = true;
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->resume_writing(); });
  }

  // Nothing more to send for now: an idle connection keeps no output room, and the deadline
  // moves to whatever is awaited next.
  void became_quiet() {
    if (session_->open_streams() == 0) {
      output_.release();
      mark_->idle(session_->last_activity());
    }
    arm_deadline();
  }

  void resume_writing() {
    writing_ = false;
    flush();
    read();
  }

  // Sends `output_` from `sent_` on; true once all of it went out.
  bool send_output() {
    const SendOutcome outcome =
        send_part(socket_.native_handle(),
                  {reinterpret_cast<const char*>(output_.data()) + sent_, output_.size() - sent_});
    sent_ += outcome.sent;
    if (outcome.failed) {
      close();
      return false;
    }
    if (outcome.would_block) {
      wait_writable();
      return false;
    }
    return true;
  }

  // Meanwhile the answers wait for the socket, not for the peer, so their own clocks start
  // again once it takes the output.
  void wait_writable() {
    writing_ = true;
    blocked_ = true;
    when_writable([](Http2Connection& self) {
      if (!self.send_output()) return;
      self.blocked_ = false;
      self.session_->count_progress(Clock::now());
      self.resume_writing();
    });
  }

  // While no output waits for the socket: the next stream due, and when none is awaited the
  // idle time-out from the last request or DATA frame.
  void arm_deadline() {
    if (blocked_ || closed_) return;
    Clock::time_point due = session_->next_stream_due();
    if (due == Clock::time_point::max()) {
      due = session_->last_activity() + core_->options.limits.idle_timeout;
    }
    deadline_.expire_at(due);
  }

  void on_deadline() {
    if (closed_) return;
    if (blocked_) return close();  // the socket took nothing for the write time-out
    const auto now = Clock::now();
    if (session_->expire_streams(now) == Clock::time_point::max() &&
        now >= session_->last_activity() + core_->options.limits.idle_timeout) {
      return close();
    }
    flush();  // the resets go out
    arm_deadline();
  }

  void finish_if_done() {
    if (closed_ || writing_) return;
    if (failed_ || (!session_->wants_read() && !session_->wants_write())) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    close_socket();
  }

  std::optional<http2::ServerSession> session_;
  std::array<char, 16 * 1024> input_{};
  http2::OutputBuffer output_;
  std::size_t sent_ = 0;  // of output_
  bool reading_ = false;
  bool writing_ = false;  // output_ waits for the socket, or for the next turn
  bool blocked_ = false;  // output_ waits for the socket
  bool draining_ = false;
  bool failed_ = false;
  bool closed_ = false;
};

}  // namespace

void start_http2_connection(std::shared_ptr<ServerCore> core, Socket socket, ConnectionSlots slot,
                            std::string received) {
  std::make_shared<Http2Connection>(std::move(core), std::move(socket), std::move(slot))
      ->start(std::move(received));
}

}  // namespace local_share
