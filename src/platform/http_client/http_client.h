// The blocking HTTP client: one new connection per request, TLS verified against the system
// store (plus an optional extra CA file), proxies from the environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http_client {

/// The client's default time-out: it bounds the send up to the head of the answer and, once
/// more, the reading of the body.
inline constexpr std::chrono::seconds kDefaultTimeout{30};
inline constexpr long kMaxRedirects = 10;

/// Why a file could not be opened for a form.
struct OpenError {
  int error_number = 0;
  /// The system's message, a blank and "(os error N)".
  std::string display_text() const;
};

struct FileHandle;

/// A multipart/form-data body. File parts hold their file open from the moment they are
/// added; their bytes are read while the request is sent. Sent once.
class Form {
 public:
  Form();
  ~Form();
  Form(Form&&) noexcept;
  Form& operator=(Form&&) noexcept;

  /// Appends a text part without a content type.
  void add_text(std::string name, std::string value);

  /// Opens `path` and appends it as a file part: file name the last component of the path
  /// (lossy UTF-8), content type from the extension. On failure the form is unchanged.
  std::optional<OpenError> add_file(std::string name, const std::filesystem::path& path);

  struct Part {
    std::string name;
    std::string value;  // text parts
    std::string file_name;
    std::string content_type;
    std::shared_ptr<FileHandle> file;  // file parts only
  };
  const std::vector<Part>& parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
};

/// The media type for a file's extension; "application/octet-stream" when it is unknown.
std::string content_type_for(const std::filesystem::path& path);

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";  // "GET", or "POST" with a form
  std::string url;
  std::optional<BasicAuth> auth;
  std::optional<Form> form;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  /// Extra certificate authorities to trust (PEM file) besides the system's; empty: none.
  std::string ca_file;
};

struct Transfer;

/// An answer whose head has arrived; the body is read on demand. Dropping it unread closes
/// the connection.
class Response {
 public:
  explicit Response(std::unique_ptr<Transfer> transfer);
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  long status() const;
  /// The value of the answer's header `name` (case-insensitive), if it has one.
  std::optional<std::string> header(std::string_view name) const;
  /// Reads the whole body, bounded once more by the request's time-out. Nothing when the
  /// body cannot be read (time-out, broken connection) or is longer than `max_bytes`, which
  /// is then never held in full. Only the first call reads.
  std::optional<std::string> read_body(
      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

 private:
  std::unique_ptr<Transfer> transfer_;
};

/// Sends `request` and waits for the head of the final answer (redirects followed, at most
/// kMaxRedirects). Nothing when there is no answer, whatever the cause: an empty or invalid
/// URL, no connection, a TLS failure, the time-out, a file failing to read while it is sent.
/// Blocks the calling thread; any thread. Fatal when the client cannot be set up.
std::optional<Response> send(Request request);

/// Sets up the library once for the process; `send` calls it too. Call it early, from main,
/// before other threads run.
void global_init();

}  // namespace http_client
