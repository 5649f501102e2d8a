// The test HTTP/2 client: blocking sends, poll() for reading, windows opened by hand through
// nghttp2_session_consume so that a test can hold them.
#include "h2_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace test_support {

namespace {

// The header stores the session as void; this casts it back for each nghttp2 call.
nghttp2_session* raw(const std::unique_ptr<void, H2Client::SessionDeleter>& session) {
  return static_cast<nghttp2_session*>(session.get());
}

// Points at `name` and `value`, which must outlive the submit call.
nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2_nv takes non-const uint8_t pointers, so const is cast away; the bytes are only read.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Each static function gets the H2Client as its user pointer, the `this` passed to
// nghttp2_session_client_new2, and writes into streams_ or the flags.
struct H2Client::Callbacks {
  // Returns null for any id that get() did not open; the callbacks then ignore that frame.
  static H2Stream* find(void* user, std::int32_t id) {
    auto& streams = static_cast<H2Client*>(user)->streams_;
    const auto found = streams.find(id);
    return found == streams.end() ? nullptr : &found->second;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user) {
    H2Stream* stream = find(user, frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const std::string key(reinterpret_cast<const char*>(name), name_length);
    const std::string text(reinterpret_cast<const char*>(value), value_length);
    // Every other field is stored by name, so a repeated name keeps only its last value.
    if (key == ":status") {
      stream->status = static_cast<unsigned>(std::stoul(text));
    } else {
      stream->headers[key] = text;
    }
    return 0;
  }

  // nghttp2_session_mem_recv calls this once per chunk of DATA payload; each chunk is counted,
  // kept when keep_bodies_ is set, and handed to consume.
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t length, void* user) {
    auto* self = static_cast<H2Client*>(user);
    H2Stream* stream = find(user, id);
    if (stream == nullptr) return 0;
    if (self->keep_bodies_) stream->body.append(reinterpret_cast<const char*>(data), length);
    stream->received += length;
    // Automatic window updates are off, so without this the server stops sending once
    // stream_window bytes have arrived on the stream.
    self->consume(id, length);
    // `received` and `body` already include this chunk when the test's callback sees the stream.
    if (self->on_data) self->on_data(id, *stream);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Only records the GOAWAY; streams keep their state, and run_until goes on until done() holds
    // or the connection ends.
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(user)->goaway_received_ = true;
    return 0;
  }

  // An error_code of 0 marks a normal end.
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
    if (H2Stream* stream = find(user, id)) {
      stream->closed = true;
      stream->error_code = error_code;
    }
    return 0;
  }
};

void H2Client::SessionDeleter::operator()(void* session) const {
  nghttp2_session_del(static_cast<nghttp2_session*>(session));
}

H2Client::H2Client(std::uint16_t port, H2ClientOptions options)
    : keep_bodies_(options.keep_bodies) {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::runtime_error("socket");
  const int one = 1;  // window updates must not wait behind Nagle
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Only a positive value is set; 0 leaves the kernel's default buffer.
  if (options.receive_buffer > 0) {
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
               sizeof options.receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket_);
    throw std::runtime_error("connect");
  }

  // The session keeps no reference to the callbacks or the option object, so both are deleted
  // right after creation, whether or not it succeeded.
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Only consume() and hold_window() open windows from here on.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* session = nullptr;
  const int created = nghttp2_session_client_new2(&session, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    ::close(socket_);
    throw std::runtime_error("nghttp2_session_client_new2");
  }
  // From here the deleter owns the session; the socket is still closed by hand.
  session_.reset(session);
  // Nothing is written yet: the SETTINGS frame and the client preface leave at the first
  // send_pending in run_until.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.stream_window}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  // A new session's connection window is already 65535, so only a different value is applied; for
  // example 1048576 raises it by 983041 with a queued WINDOW_UPDATE on stream 0.
  if (options.connection_window != NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, options.connection_window);
  }
}

// The session goes first; frames still queued in it are never sent.
H2Client::~H2Client() {
  session_.reset();
  ::close(socket_);
}

// Pseudo-header fields go first, as HTTP/2 requires them before regular fields.
std::int32_t H2Client::get(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp2_nv> nva = {field(":method", "GET"), field(":scheme", "http"),
                                 field(":authority", "127.0.0.1"), field(":path", path)};
  for (const auto& [name, value] : fields) nva.push_back(field(name, value));
  const std::int32_t id =
      nghttp2_submit_request(raw(session_), nullptr, nva.data(), nva.size(), nullptr, nullptr);
  if (id < 0) throw std::runtime_error("nghttp2_submit_request");
  // Creates an empty entry so that the callbacks find the stream and run() waits for it to close.
  streams_[id];
  return id;
}

void H2Client::ping() {
  nghttp2_submit_ping(raw(session_), NGHTTP2_FLAG_NONE, nullptr);
}

// While held, bytes add up per stream; otherwise nghttp2_session_consume reopens the stream and
// connection windows, and the WINDOW_UPDATE leaves at the next send.
void H2Client::consume(std::int32_t stream, std::size_t bytes) {
  if (holding_) {
    held_[stream] += bytes;
    return;
  }
  nghttp2_session_consume(raw(session_), stream, bytes);
}

void H2Client::hold_window(bool hold) {
  holding_ = hold;
  if (hold) return;
  // Each stream's total is acknowledged at once; the WINDOW_UPDATE frames go out at the next
  // send_pending.
  for (const auto& [stream, bytes] : held_) nghttp2_session_consume(raw(session_), stream, bytes);
  held_.clear();
}

// The chunk from each nghttp2_session_mem_send call is written fully before the next call; a
// return of 0 means nothing is queued.
void H2Client::send_pending() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t length = nghttp2_session_mem_send(raw(session_), &data);
    if (length <= 0) return;
    for (ssize_t sent = 0; sent < length;) {
      const ssize_t n =
          ::send(socket_, data + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
      // EINTR retries the same bytes; any other error or a zero-byte send marks the connection
      // ended.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        return;
      }
      sent += n;
    }
  }
}

// Each pass sends what is queued, tests done(), then waits for data and feeds at most 16 KiB to
// nghttp2, whose callbacks update streams_.
bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<std::uint8_t, 16 * 1024> buffer{};
  for (;;) {
    // Sending before the check lets queued requests and window updates leave even when done()
    // already holds.
    if (!ended_) send_pending();
    if (done()) return true;
    if (ended_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so EINTR and repeated reads never stretch the
    // deadline; less than one millisecond counts as expired.
    if (left.count() <= 0) return false;
    pollfd readable{socket_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, a recv error or bytes that nghttp2 rejects end the connection; the next pass
    // returns true only if done() holds by then, otherwise false.
    if (n <= 0 ||
        nghttp2_session_mem_recv(raw(session_), buffer.data(), static_cast<std::size_t>(n)) < 0) {
      ended_ = true;
    }
  }
}

// all_of over an empty map is true, so with no stream opened this returns true after one send.
bool H2Client::run(std::chrono::milliseconds timeout) {
  return run_until(
      [this] {
        return std::all_of(streams_.begin(), streams_.end(),
                           [](const auto& entry) { return entry.second.closed; });
      },
      timeout);
}

}  // namespace test_support
