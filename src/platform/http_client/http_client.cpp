// libcurl behind the blocking HTTP client. Each request drives its own multi handle on the
// calling thread, so the head can be returned before the body is read.
#include "platform/http_client/http_client.h"
#include "platform/text/ascii.h"
#include "platform/text/decimal.h"
#include "platform/text/media_type.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/runtime/fatal.h"
#include "platform/text/utf8.h"

namespace http_client {

// Owns one descriptor and closes it on destruction when it is not negative. Copying is deleted so
// that only one owner closes it. Form parts share it through shared_ptr.
struct FileHandle {
  explicit FileHandle(int descriptor) : fd(descriptor) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

namespace {

template <typename T>
void set_option(CURL* easy, CURLoption option, T value) {
  // A failed option ends the process rather than returning an error.
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) runtime::fatal("cannot set up the client");
}

}  // namespace

std::string OpenError::display_text() const {
  // Example: error number 2 gives the system's message for that error followed by " (os error 2)".
  return std::system_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

Form::Form() = default;
Form::~Form() = default;
Form::Form(Form&&) noexcept = default;
Form& Form::operator=(Form&&) noexcept = default;

void Form::add_text(std::string name, std::string value) {
  Part part;
  part.name = std::move(name);
  part.value = std::move(value);
  parts_.push_back(std::move(part));
}

std::optional<OpenError> Form::add_file(std::string name, const std::filesystem::path& path) {
  int fd;
  // The open is retried while a signal interrupts it. O_CLOEXEC keeps the descriptor out of
  // programs started by exec.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OpenError{errno};
  Part part;
  part.name = std::move(name);
  part.file_name = text::file_name_lossy(path);
  part.content_type = content_type_for(path);
  // The file stays open from here, but it is read only while the request is sent, so what gets
  // sent is what the file holds at that time.
  part.file = std::make_shared<FileHandle>(fd);
  parts_.push_back(std::move(part));
  return std::nullopt;
}

std::string content_type_for(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // extension() keeps the leading dot, which is dropped here. Example: "report.pdf" passes "pdf"
  // to media_type_of.
  if (!extension.empty()) extension.erase(0, 1);
  return std::string(text::media_type_of(extension));
}

void global_init() {
  struct Library {
    Library() {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) runtime::fatal("no HTTP library");
    }
  };
  // A function-local static is built once, even with concurrent callers, so curl_global_init runs
  // on the first call only.
  static const Library library;
}

// The libcurl callbacks get a raw pointer to this object, so its address must not change while the
// transfer lives. That is why it is non-copyable and held by unique_ptr.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  Form form;  // keeps the files of the body open
  std::chrono::milliseconds timeout{};

  // The header block being received; after `head_done`, the final answer's.
  long status = 0;
  bool location_seen = false;
  bool head_done = false;
  std::vector<std::pair<std::string, std::string>> head;

  std::string body;
  // Unlimited until read_body sets a limit, so body bytes that arrive with the head during send
  // are always kept.
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool body_taken = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The easy handle leaves the multi handle before it is cleaned up, the mime is freed after the
    // easy handle that uses it, and the multi handle goes last.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (mime != nullptr) curl_mime_free(mime);
    if (headers != nullptr) curl_slist_free_all(headers);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

namespace {

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  return url.size() >= kScheme.size() &&
         text::iequals_ascii(url.substr(0, kScheme.size()), kScheme);
}

bool followed_redirect(long status) {
  // Only these codes count as redirects that libcurl follows; others, such as 300 or 304, end the
  // head.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Tells the head of the final answer from interim answers and redirects that libcurl follows.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Lines after the final head are trailers and are ignored.
  if (t.head_done) return line.size();  // trailers
  // Each status line starts a new head, dropping the fields of the interim answer or redirect
  // before it.
  if (line.starts_with("HTTP/")) {
    t.head.clear();
    t.location_seen = false;
    t.status = 0;
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos) {
      const auto code = text::trim(line.substr(blank + 1), " \t\r\n").substr(0, 3);
      // Example: "HTTP/2 404\r\n" becomes "404" once trimmed, giving 404. A status that is not
      // three characters, or is not a number, gives 0.
      t.status = code.size() == 3 ? text::parse_decimal<long>(code).value_or(0) : 0;
    }
  } else if (text::trim(line, " \t\r\n").empty()) {
    const bool interim = t.status >= 100 && t.status < 200;
    // Example: a 302 with Location does not end the head, because libcurl follows it, while a 302
    // without Location does end it.
    if (!interim && !(followed_redirect(t.status) && t.location_seen)) t.head_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const auto name = text::trim(line.substr(0, colon), " \t\r\n");
    if (text::iequals_ascii(name, "location")) t.location_seen = true;
    t.head.emplace_back(std::string(name),
                        std::string(text::trim(line.substr(colon + 1), " \t\r\n")));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // Taking less than offered ends the transfer with an error.
  if (size * count > t.body_limit - std::min(t.body.size(), t.body_limit)) return 0;
  t.body.append(data, size * count);
  return size * count;
}

size_t on_file_read(char* buffer, size_t size, size_t count, void* user) {
  const int fd = static_cast<FileHandle*>(user)->fd;
  ssize_t got;
  do {
    got = ::read(fd, buffer, size * count);
  } while (got < 0 && errno == EINTR);
  // A read of 0 bytes ends the part at end of file; a failed read aborts the transfer.
  return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

int on_file_seek(void* user, curl_off_t offset, int origin) {
  const int fd = static_cast<FileHandle*>(user)->fd;
  // libcurl's origin is passed straight to lseek as its whence.
  return ::lseek(fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL
                                                             : CURL_SEEKFUNC_OK;
}

void check_mime(CURLcode code) {
  if (code != CURLE_OK) runtime::fatal("cannot build the form");
}

// Adds one multipart field per form part. If anything throws, the half-built mime is freed before
// the exception goes on.
curl_mime* build_mime(CURL* easy, const Form& form) {
  curl_mime* mime = curl_mime_init(easy);
  if (mime == nullptr) runtime::fatal("cannot build the form");
  for (const auto& part : form.parts()) {
    curl_mimepart* field = curl_mime_addpart(mime);
    if (field == nullptr) {
      curl_mime_free(mime);
      runtime::fatal("cannot build the form");
    }
    try {
      check_mime(curl_mime_name(field, part.name.c_str()));
      if (part.file) {
        // Unknown size: the bytes are those the file holds while it is sent.
        check_mime(
            curl_mime_data_cb(field, -1, on_file_read, on_file_seek, nullptr, part.file.get()));
        check_mime(curl_mime_filename(field, part.file_name.c_str()));
        check_mime(curl_mime_type(field, part.content_type.c_str()));
      } else {
        check_mime(curl_mime_data(field, part.value.data(), part.value.size()));
      }
    } catch (...) {
      curl_mime_free(mime);
      throw;
    }
  }
  return mime;
}

std::unique_ptr<Transfer> prepare(Request& request) {
  auto t = std::make_unique<Transfer>();
  t->timeout = request.timeout;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (t->multi == nullptr || t->easy == nullptr) runtime::fatal("cannot create the client");
  CURL* easy = t->easy;

  // Keeps libcurl from using signals, which a multithreaded caller could not tolerate.
  set_option(easy, CURLOPT_NOSIGNAL, 1L);
  set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS: an https request would otherwise re-send its form in clear.
  set_option(easy, CURLOPT_REDIR_PROTOCOLS_STR, is_https(request.url) ? "https" : "http,https");
  set_option(easy, CURLOPT_FOLLOWLOCATION, 1L);
  set_option(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  set_option(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Both the certificate chain and the host name must check out.
  set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Replaces only the bundle file; the system's certificate folder stays trusted.
  if (!request.ca_file.empty()) set_option(easy, CURLOPT_CAINFO, request.ca_file.c_str());
  set_option(easy, CURLOPT_HEADERFUNCTION, on_header);
  set_option(easy, CURLOPT_HEADERDATA, t.get());
  set_option(easy, CURLOPT_WRITEFUNCTION, on_body);
  set_option(easy, CURLOPT_WRITEDATA, t.get());

  if (request.auth) {
    set_option(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set_option(easy, CURLOPT_USERNAME, request.auth->user.c_str());
    set_option(easy, CURLOPT_PASSWORD, request.auth->password.c_str());
  }
  if (request.method == "POST") {
    // An empty Expect keeps libcurl from waiting for "100 Continue" on large bodies.
    t->headers = curl_slist_append(nullptr, "Expect:");
    if (t->headers == nullptr) runtime::fatal("cannot set up the client");
    set_option(easy, CURLOPT_HTTPHEADER, t->headers);
    // The form moves into the Transfer so its files stay open during sending. A POST without a
    // form sends an empty multipart body.
    t->form = request.form ? std::move(*request.form) : Form();
    t->mime = build_mime(easy, t->form);
    set_option(easy, CURLOPT_MIMEPOST, t->mime);
  } else {
    set_option(easy, CURLOPT_HTTPGET, 1L);
  }
  return t;
}

// Drives the transfer until `goal` holds, it finishes, or `deadline` passes (false then).
template <typename Goal>
bool drive(Transfer& t, std::chrono::steady_clock::time_point deadline, Goal goal) {
  // Each round runs libcurl and collects its done messages, then checks the goal. Otherwise it
  // waits on the sockets until the deadline. Only a passed deadline returns false. A multi-handle
  // failure marks the transfer finished with CURLE_RECV_ERROR, so callers must still check result.
  while (!goal() && !t.finished) {
    int running = 0;
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
      t.finished = true;
      t.result = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(t.multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        t.finished = true;
        t.result = message->data.result;
      }
    }
    if (goal() || t.finished) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits are capped at one second. Example: 3500 ms left gives a wait of 1000 ms.
    const int wait = static_cast<int>(std::min<long long>(left.count(), 1000));
    if (curl_multi_poll(t.multi, nullptr, 0, wait, nullptr) != CURLM_OK) {
      t.finished = true;
      t.result = CURLE_RECV_ERROR;
      break;
    }
  }
  return true;
}

}  // namespace

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

long Response::status() const {
  return transfer_->status;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : transfer_->head) {
    // The first field whose name matches, ignoring ASCII case; values were trimmed as they
    // arrived.
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Response::read_body(std::size_t max_bytes) {
  Transfer& t = *transfer_;
  // The body can be taken only once; later calls get nothing.
  if (t.body_taken) return std::nullopt;
  t.body_taken = true;
  // Bytes that arrived with the head are already here.
  if (t.body.size() > max_bytes) return std::nullopt;
  t.body_limit = max_bytes;
  const auto deadline = std::chrono::steady_clock::now() + t.timeout;
  // The goal is never met, so the transfer runs to its end or to a deadline counted from this
  // call, not from send.
  if (!drive(t, deadline, [] { return false; })) return std::nullopt;
  if (t.result != CURLE_OK) return std::nullopt;
  return std::move(t.body);
}

std::optional<Response> send(Request request) {
  global_init();
  if (request.url.empty()) return std::nullopt;
  auto t = prepare(request);
  // A URL that libcurl rejects gives nothing, while other setup failures end the process.
  if (curl_easy_setopt(t->easy, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    return std::nullopt;
  }
  if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) runtime::fatal("cannot start");
  const auto deadline = std::chrono::steady_clock::now() + t->timeout;
  Transfer& transfer = *t;
  if (!drive(transfer, deadline, [&] { return transfer.head_done; })) return std::nullopt;
  // The transfer ended without the callback marking a final head. libcurl's recorded code is used
  // instead, with whatever fields were collected.
  if (!transfer.head_done) {
    if (!transfer.finished || transfer.result != CURLE_OK) return std::nullopt;
    // A finished transfer whose head the callback could not place.
    long code = 0;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code == 0) {
      return std::nullopt;
    }
    transfer.status = code;
    transfer.head_done = true;
  }
  // The transfer moves into the Response, which can drive the rest of the body later through
  // read_body.
  return Response(std::move(t));
}

}  // namespace http_client
