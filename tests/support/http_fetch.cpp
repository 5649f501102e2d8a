// libcurl behind test_support::fetch: one easy handle per request, every code checked.
#include "http_fetch.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace test_support {

namespace {

// Both pointers point at locals of fetch and are used only during curl_easy_perform.
struct Transfer {
  FetchResult* result;
  const FetchOptions* options;
};

// libcurl passes count pieces of size bytes; returning any other total makes it abort the
// transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->result->body.append(data, size * count);
  if (transfer->options->on_body) transfer->options->on_body(size * count);
  return size * count;
}

// Called for each header line, including the status line and the blank line that ends the head;
// that blank line has no colon and is skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    // Trims blanks and the line end: "Content-Length:  12\r\n" gives "content-length" and "12"; a
    // value of only blanks becomes empty.
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    static_cast<FetchResult*>(user)->headers[name] = value;
  } else if (line.rfind("HTTP/", 0) == 0) {
    // After a 100 Continue, for instance, only the final answer's headers remain.
    static_cast<FetchResult*>(user)->headers.clear();  // a new (final) answer begins
  }
  return size * count;
}

// libcurl calls this after creating the socket and before connecting it, so the buffer size
// already holds during the handshake.
int on_socket(void* user, curl_socket_t socket, curlsocktype) {
  const int size = *static_cast<const int*>(user);
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return CURL_SOCKOPT_OK;
}

}  // namespace

FetchResult fetch(const std::string& url, const FetchOptions& options) {
  static std::once_flag initialised;
  // curl_global_init must run once per process before any handle; call_once also covers first
  // fetches made from several threads at once.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  FetchResult result;
  const std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) {
    result.error = "curl_easy_init";
    return result;
  }
  CURL* curl = handle.get();
  curl_slist* list = nullptr;
  for (const auto& header : options.headers) list = curl_slist_append(list, header.c_str());
  // An empty header list is null, which leaves libcurl's default headers alone.
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, curl_slist_free_all);
  int receive_buffer = options.receive_buffer;

  CURLcode code = CURLE_OK;
  // After the first failing setopt the rest are skipped, so `code` reports that first failure.
  const auto set = [&](auto option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  set(CURLOPT_WRITEFUNCTION, on_body);
  Transfer transfer{&result, &options};
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &result);
  set(CURLOPT_HTTPHEADER, headers.get());
  // NOBODY makes libcurl send HEAD and expect no body; GET needs no option.
  if (options.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (options.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  // The explicit size keeps bodies with zero bytes whole; POSTFIELDS makes the request a POST
  // unless CUSTOMREQUEST set another method.
  if (!options.body.empty()) {
    set(CURLOPT_POSTFIELDS, options.body.c_str());
    set(CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size()));
  }
  set(CURLOPT_HTTP_VERSION,
      options.http2 ? long{CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE} : long{CURL_HTTP_VERSION_1_1});
  // With a speed cap, libcurl also reads at most 4096 bytes at a time, so on_body sees pieces of
  // that size or less.
  if (options.max_bytes_per_second > 0) {
    set(CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(options.max_bytes_per_second));
    set(CURLOPT_BUFFERSIZE, 4096L);
  }
  // The "host!" prefix makes libcurl treat the value as an address or host, not an interface name;
  // the string lives until return, past perform.
  const std::string source = "host!" + options.source_address;
  if (!options.source_address.empty()) set(CURLOPT_INTERFACE, source.c_str());
  // The local copy gives the socket callback an int whose address stays valid through perform.
  if (receive_buffer > 0) {
    set(CURLOPT_SOCKOPTFUNCTION, on_socket);
    set(CURLOPT_SOCKOPTDATA, &receive_buffer);
  }
  if (code == CURLE_OK) code = curl_easy_perform(curl);
  // On failure status stays 0, while headers and body may hold what arrived before it.
  if (code != CURLE_OK) {
    result.error = curl_easy_strerror(code);
    return result;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &result.http_version);
  return result;
}

}  // namespace test_support
