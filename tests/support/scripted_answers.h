// Short builders for scripted answers of the test upload service.
#pragma once

#include <string>

#include "upload_service.h"

namespace test_support {

inline ScriptedAnswer answer(unsigned status, std::string body = {}) {
  ScriptedAnswer scripted;
  scripted.status = status;
  scripted.body = std::move(body);
  return scripted;
}

/// A JSON object of `members` (without braces) and a padding member, `size` bytes long at
/// least.
inline std::string padded_json(const std::string& members, std::size_t size) {
  const std::string head = "{" + members + ",\"padding\":\"";
  return head + std::string(size > head.size() + 2 ? size - head.size() - 2 : 0, 'p') + "\"}";
}

/// The connection closes without an answer.
inline ScriptedAnswer dropped() {
  ScriptedAnswer scripted;
  scripted.drop = true;
  return scripted;
}

/// The head arrives, the body breaks off.
inline ScriptedAnswer cut(unsigned status, std::string body = "{\"url\":") {
  ScriptedAnswer scripted = answer(status, std::move(body));
  scripted.cut_body = true;
  return scripted;
}

/// Waits for `UploadService::release_held` before answering.
inline ScriptedAnswer held(ScriptedAnswer scripted) {
  scripted.hold = true;
  return scripted;
}

}  // namespace test_support
