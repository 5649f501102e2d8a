// A real HTTP client for tests (libcurl): one request, the whole answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct FetchOptions {
  std::string method = "GET";
  std::vector<std::string> headers{};    // "Name: value"
  std::string body{};                    // sent when not empty
  bool http2 = false;                    // HTTP/2 with prior knowledge
  std::size_t max_bytes_per_second = 0;  // 0: as fast as possible
  int receive_buffer = 0;                // SO_RCVBUF of the client socket; 0: default
  std::chrono::milliseconds timeout{20'000};
  std::function<void(std::size_t)> on_body{};  // told of every piece of body received
  std::string source_address{};                // the local address to connect from; empty: any
};

struct FetchResult {
  long status = 0;                             // 0: no answer
  long http_version = 0;                       // CURL_HTTP_VERSION_* of the answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;
};

FetchResult fetch(const std::string& url, const FetchOptions& options = {});

}  // namespace test_support
