// Boost.Beast over Asio SSL behind the test upload service: one thread accepts, one thread
// per connection reads requests and writes the scripted answers synchronously.
#include "upload_service.h"
#include "platform/text/ascii.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Decodes %XX escapes with hex digits of either case, e.g. "a%2Fb" becomes "a/b"; a % not followed
// by two hex digits, as in "%zz" or a trailing "%4", is copied as it is, and + stays +.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
      };
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Splits what follows the first ? at each & and each pair at its first =, decoding both sides and
// keeping order and repeats: ?a=1&b&c=x%3Dy gives (a,1), (b,""), (c,"x=y"); a trailing & adds
// nothing.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> query;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    query.emplace_back(percent_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return query;
}

// The last path segment before the query: /uplive/upload?x=1 gives upload, and a path ending in /
// gives an empty name.
std::string operation_of(std::string_view target) {
  const auto path = target.substr(0, target.find('?'));
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes; resizing to the returned count drops it. For 5 bytes: 4 * 2 + 1 = 9, with 8 written.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The value of parameter `key` in a header such as `form-data; name="file"`.
std::optional<std::string> header_parameter(std::string_view header, std::string_view key) {
  std::size_t start = 0;
  // Items are split at ; and trimmed; keys compare case-insensitively but in full, so asking for
  // name skips filename; the first match wins and one pair of surrounding quotes is removed,
  // without unescaping.
  while (start <= header.size()) {
    const auto end = header.find(';', start);
    const auto item = text::trim(header.substr(start, end - start));
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && text::iequals_ascii(text::trim(item.substr(0, eq)), key)) {
      auto value = text::trim(item.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Header lines split at their first colon; Content-Disposition supplies name and filename,
// Content-Type is kept as written, and a part with no name parameter is rejected.
std::optional<RecordedPart> parse_part(std::string_view part) {
  const auto head_end = part.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  RecordedPart parsed;
  std::string_view head = part.substr(0, head_end);
  bool named = false;
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const auto line = head.substr(0, eol);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const auto name = text::trim(line.substr(0, colon));
      const auto value = text::trim(line.substr(colon + 1));
      if (text::iequals_ascii(name, "Content-Disposition")) {
        if (auto field = header_parameter(value, "name")) {
          parsed.name = *field;
          named = true;
        }
        parsed.file_name = header_parameter(value, "filename");
      } else if (text::iequals_ascii(name, "Content-Type")) {
        parsed.content_type = std::string(value);
      }
    }
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }
  if (!named) return std::nullopt;
  parsed.bytes = std::string(part.substr(head_end + 4));
  return parsed;
}

ScriptedAnswer built_in_answer(const std::string& operation, std::uint16_t port) {
  // Used when nothing is queued or set as default: file_exists and upload succeed, the upload body
  // pointing at this service's own port, and any other operation gets 404.
  if (operation == "file_exists") return ScriptedAnswer{.status = 200};
  if (operation == "upload") {
    return ScriptedAnswer{.status = 200,
                          .body = R"({"url":"https://127.0.0.1:)" + std::to_string(port) +
                                  R"(/live/m-1","match_id":"m-1","message":"stored"})"};
  }
  return ScriptedAnswer{.status = 404, .body = "no such operation", .content_type = "text/plain"};
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
  for (const auto& [name, value] : query) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::optional<std::vector<RecordedPart>> parse_multipart(std::string_view content_type,
                                                         std::string_view body) {
  // The prefix compares case-sensitively and the boundary must be non-empty; a bad part, an
  // unexpected byte after a delimiter or a missing closing delimiter makes the whole result
  // nullopt.
  if (!content_type.starts_with("multipart/form-data")) return std::nullopt;
  const auto boundary = header_parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  auto position = body.find(delimiter);
  if (position == std::string_view::npos) return std::nullopt;
  position += delimiter.size();
  std::vector<RecordedPart> parts;
  for (;;) {
    // After each delimiter, -- ends the body and CRLF starts a part running to the next CRLF plus
    // delimiter: with boundary B, "--B CRLF Content-Disposition: form-data; name="a" CRLF CRLF xy
    // CRLF --B--" gives one part a with bytes xy.
    if (body.substr(position, 2) == "--") return parts;
    if (body.substr(position, 2) != "\r\n") return std::nullopt;
    position += 2;
    const auto next = body.find("\r\n" + delimiter, position);
    if (next == std::string_view::npos) return std::nullopt;
    auto part = parse_part(body.substr(position, next - position));
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
    position = next + 2 + delimiter.size();
  }
}

struct UploadService::Core {
  UploadServiceOptions options;
  std::string expected_authorization;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, std::deque<ScriptedAnswer>> queued;
  std::map<std::string, ScriptedAnswer> defaults;
  std::vector<RecordedRequest> log;
  // Descriptors of connections still being served, so the destructor can shut them down and end
  // their blocking reads and writes.
  std::set<int> live_sockets;
  std::vector<std::thread> connections;
  // Connections parked on a hold answer, watched by wait_until_holding.
  std::size_t holding = 0;
  // Never reset once release_held sets it, so every later hold answer passes straight through.
  bool released = false;
  bool stopping = false;

  // Order: the next queued answer for the operation, used once, then its default, reused each
  // time, then the built-in answer.
  ScriptedAnswer next_answer(const std::string& operation) {
    std::lock_guard lock(mutex);
    if (auto it = queued.find(operation); it != queued.end() && !it->second.empty()) {
      auto answer = std::move(it->second.front());
      it->second.pop_front();
      return answer;
    }
    if (auto it = defaults.find(operation); it != defaults.end()) return it->second;
    return built_in_answer(operation, port);
  }

  // False when the service stops while waiting.
  bool wait_out(const ScriptedAnswer& answer) {
    std::unique_lock lock(mutex);
    // A delay ends early, returning false, when the service stops.
    if (answer.delay.count() > 0 &&
        changed.wait_for(lock, answer.delay, [&] { return stopping; })) {
      return false;
    }
    if (answer.hold) {
      ++holding;
      changed.notify_all();
      // Waits for release_held or the destructor; the notify above wakes wait_until_holding.
      changed.wait(lock, [&] { return released || stopping; });
      --holding;
    }
    return !stopping;
  }

  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // True when the whole duration passed without the service stopping.
    return !changed.wait_for(lock, duration, [&] { return stopping; });
  }

  RecordedRequest record(const http::request<http::string_body>& request) const {
    RecordedRequest entry;
    entry.received = std::chrono::steady_clock::now();
    entry.method = std::string(request.method_string());
    entry.target = std::string(request.target());
    entry.operation = operation_of(entry.target);
    entry.query = parse_query(entry.target);
    for (const auto& field : request) {
      entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    entry.body = request.body();
    if (auto type = entry.header("Content-Type")) {
      // A Content-Type that is not well-formed multipart leaves parts empty, as when there are
      // none.
      entry.parts = parse_multipart(*type, entry.body).value_or(std::vector<RecordedPart>{});
    }
    // A missing header compares unequal; otherwise the match is exact, scheme case included.
    entry.authorized = entry.header("Authorization") == expected_authorization;
    return entry;
  }

  template <typename Stream>
  bool write_answer(Stream& stream, const ScriptedAnswer& answer, bool keep_alive) {
    // Written by hand so the response can be wrong on purpose: with cut_body the Content-Length
    // claims 16 bytes more than are sent, e.g. 19 for a 3-byte body, and the false return closes
    // the connection, leaving the client short.
    std::string head =
        "HTTP/1.1 " + std::to_string(answer.status) + " " +
        std::string(http::obsolete_reason(static_cast<http::status>(answer.status))) +
        "\r\nContent-Type: " + answer.content_type +
        "\r\nContent-Length: " + std::to_string(answer.body.size() + (answer.cut_body ? 16 : 0)) +
        "\r\n";
    if (answer.status == 401) head += "WWW-Authenticate: Basic realm=\"uplive\"\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    boost::system::error_code error;
    asio::write(stream, asio::buffer(head), error);
    if (error) return false;
    // A stop during the body delay closes the connection after the head alone.
    if (answer.body_delay.count() > 0 && !pause(answer.body_delay)) return false;
    asio::write(stream, asio::buffer(answer.body), error);
    return !error && !answer.cut_body;
  }

  void serve(tcp::socket socket) {
    // The descriptor is taken before the socket moves into the TLS stream.
    const int fd = socket.native_handle();
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
    struct Registration {
      Core& core;
      int fd;
      // Declared after the stream, so destroyed first: the descriptor leaves live_sockets under
      // the lock before the socket closes, and the destructor never shuts down a number that has
      // been closed and reused.
      ~Registration() {
        std::lock_guard lock(core.mutex);
        core.live_sockets.erase(fd);
      }
    } registration{*this, fd};

    boost::system::error_code error;
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error) return;
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises the limit to 1 GiB so large uploads are read whole.
      parser.body_limit(std::uint64_t{1} << 30);
      http::read(stream, buffer, parser, error);
      if (error) return;
      const auto& request = parser.get();
      auto entry = record(request);
      // The two operations demand the pair; other paths are public, like a download host.
      const bool guarded = entry.operation == "file_exists" || entry.operation == "upload";
      // An unauthorized request to a guarded operation gets 401 without consuming any queued
      // answer.
      const ScriptedAnswer answer =
          entry.authorized || !guarded
              ? next_answer(entry.operation)
              : ScriptedAnswer{.status = 401, .body = "", .content_type = "text/plain"};
      {
        std::lock_guard lock(mutex);
        // Logged before any delay or hold, so wait_for_requests sees a request still waiting for
        // its answer.
        log.push_back(std::move(entry));
      }
      changed.notify_all();
      // drop closes the connection without answering, after any delay or hold.
      if (!wait_out(answer) || answer.drop) return;
      if (!write_answer(stream, answer, request.keep_alive()) || !request.keep_alive()) return;
    }
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code error;
      acceptor.accept(socket, error);
      // After accept returns, stopping is checked under the lock: the destructor's shutdown of the
      // listening socket makes accept fail, and a socket accepted while stopping is closed
      // unserved. Other accept errors are retried.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (error) continue;
      // Head and body go out in separate writes: without this, Nagle holds the body back.
      socket.set_option(tcp::no_delay(true), error);
      live_sockets.insert(socket.native_handle());
      // The lock keeps this growth of connections apart from the destructor, which joins them only
      // after this thread has ended.
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
};

UploadService::UploadService(UploadServiceOptions options) : core_(std::make_shared<Core>()) {
  Core& core = *core_;
  // Built before options is moved; compared byte for byte with each request's Authorization
  // header.
  core.expected_authorization = "Basic " + base64(options.user + ":" + options.password);
  core.options = std::move(options);
  core.tls.use_certificate_chain(asio::buffer(core.options.certificate.certificate_pem));
  core.tls.use_private_key(asio::buffer(core.options.certificate.private_key_pem),
                           asio::ssl::context::pem);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  core.acceptor.open(endpoint.protocol());
  core.acceptor.bind(endpoint);
  core.acceptor.listen();
  core.port = core.acceptor.local_endpoint().port();
  // Captures core by reference; the destructor joins this thread while core_ still holds it.
  core.accept_thread = std::thread([&core] { core.accept_loop(); });
}

// Order: set stopping and wake every delay, hold and pause; unblock accept and join its thread so
// no connection is added; then shut down the live sockets to end blocking TLS reads and writes,
// and join each connection.
UploadService::~UploadService() {
  Core& core = *core_;
  {
    std::lock_guard lock(core.mutex);
    core.stopping = true;
  }
  core.changed.notify_all();
  ::shutdown(core.acceptor.native_handle(), SHUT_RDWR);
  core.accept_thread.join();
  {
    std::lock_guard lock(core.mutex);
    for (const int fd : core.live_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& connection : core.connections) connection.join();
}

std::uint16_t UploadService::port() const {
  return core_->port;
}

std::string UploadService::base_url() const {
  return "https://127.0.0.1:" + std::to_string(core_->port) + "/uplive";
}

void UploadService::push_answer(std::string operation, ScriptedAnswer answer) {
  std::lock_guard lock(core_->mutex);
  core_->queued[std::move(operation)].push_back(std::move(answer));
}

void UploadService::set_default_answer(std::string operation, ScriptedAnswer answer) {
  std::lock_guard lock(core_->mutex);
  core_->defaults[std::move(operation)] = std::move(answer);
}

void UploadService::release_held() {
  {
    std::lock_guard lock(core_->mutex);
    core_->released = true;
  }
  core_->changed.notify_all();
}

bool UploadService::wait_until_holding(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mutex);
  // True once a connection is parked; holding falls again after release_held or a stop.
  return core_->changed.wait_for(lock, timeout, [&] { return core_->holding > 0; });
}

std::vector<RecordedRequest> UploadService::requests() const {
  std::lock_guard lock(core_->mutex);
  return core_->log;
}

std::size_t UploadService::request_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->log.size();
}

bool UploadService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mutex);
  return core_->changed.wait_for(lock, timeout, [&] { return core_->log.size() >= count; });
}

}  // namespace test_support
