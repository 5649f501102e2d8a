// A test upload service: HTTPS on 127.0.0.1 with a test certificate, scripted answers per
// operation, a log of every request and a check of the basic-auth pair ("file_exists" and
// "upload" answer 401 without it; other paths are public).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_certificates.h"

namespace test_support {

/// What the service does with one request.
struct ScriptedAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  /// Waits this long before the head of the answer.
  std::chrono::milliseconds delay{0};
  /// Waits this long between the head and the body.
  std::chrono::milliseconds body_delay{0};
  /// Waits for `release_held` before answering.
  bool hold = false;
  /// Closes the connection without any answer.
  bool drop = false;
  /// Announces more body than it sends, then closes: the body cannot be read.
  bool cut_body = false;
  /// Further headers of the answer, such as Location.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct RecordedPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string bytes;
};

struct RecordedRequest {
  std::string method;
  std::string target;     // path and query as sent
  std::string operation;  // last path segment: "file_exists", "upload", ...
  std::vector<std::pair<std::string, std::string>> query;  // percent-decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<RecordedPart> parts;                 // multipart/form-data bodies only
  bool authorized = false;                         // the basic-auth pair matched
  std::chrono::steady_clock::time_point received;  // when the whole request had been read

  /// The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view key) const;
};

struct UploadServiceOptions {
  std::string user;
  std::string password;
  ServerCertificate certificate;
};

class UploadService {
 public:
  /// Listens on an ephemeral port of 127.0.0.1 at once.
  explicit UploadService(UploadServiceOptions options);
  /// Stops listening, cuts open connections and releases held answers.
  ~UploadService();
  UploadService(const UploadService&) = delete;
  UploadService& operator=(const UploadService&) = delete;

  std::uint16_t port() const;
  /// "https://127.0.0.1:<port>/uplive".
  std::string base_url() const;

  /// Queues `answer` for the next request of `operation`; each queued answer is used once.
  void push_answer(std::string operation, ScriptedAnswer answer);
  /// The answer once the queue of `operation` is empty. Built in: "file_exists" 200 with an
  /// empty body; "upload" 200 with "url", "match_id" "m-1" and "message"; else 404.
  void set_default_answer(std::string operation, ScriptedAnswer answer);
  /// Lets every held answer, and every later one, go out.
  void release_held();
  /// Whether a request is being held within `timeout`.
  bool wait_until_holding(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  /// Waits until at least `count` requests have arrived, at most `timeout`.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

/// The multipart/form-data parts of `body`; nothing when it does not parse.
std::optional<std::vector<RecordedPart>> parse_multipart(std::string_view content_type,
                                                         std::string_view body);

}  // namespace test_support
