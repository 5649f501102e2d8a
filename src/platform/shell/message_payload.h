// The payload record of every event sent from the back end to the page.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace shell {

struct MessagePayload {
  std::string message;
};

/// The JSON object {"message": text}. A text that is not valid UTF-8 is carried with U+FFFD
/// in place of its bad bytes, so serialising it never fails.
nlohmann::json message_payload_to_json(const MessagePayload& payload);

/// The compact JSON text of `message_payload_to_json`, escaped as RFC 8259 prescribes.
std::string message_payload_to_json_text(const MessagePayload& payload);

}  // namespace shell
