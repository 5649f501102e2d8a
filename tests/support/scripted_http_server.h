// A plain-HTTP server on 127.0.0.1 (ephemeral port) that answers every request with the
// reply its test set, and records the request targets it saw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct ScriptedReply {
  unsigned status = 200;
  std::string content_type = "text/plain";  // empty: no Content-Type header
  std::string body;
  std::string location;  // for redirects
  /// Close the connection after reading the request, without any answer.
  bool hang_up = false;
};

struct ScriptedHttpServerState;

class ScriptedHttpServer {
 public:
  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  /// Every later request gets `reply`.
  void set_reply(ScriptedReply reply);
  std::uint16_t port() const;
  /// "http://127.0.0.1:PORT".
  std::string base_url() const;
  std::vector<std::string> targets() const;

 private:
  std::shared_ptr<ScriptedHttpServerState> state_;
};

}  // namespace test_support
