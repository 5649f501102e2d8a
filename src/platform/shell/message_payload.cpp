/*
 * Turns a message payload into the JSON object the page receives, replacing bad UTF-8 bytes first
 * so dumping cannot throw.
 */
#include "platform/shell/message_payload.h"

#include <nlohmann/json.hpp>

#include "platform/text/utf8.h"

namespace shell {

nlohmann::json message_payload_to_json(const MessagePayload& payload) {
  return nlohmann::json{{"message", text::utf8_lossy(payload.message)}};
}

std::string message_payload_to_json_text(const MessagePayload& payload) {
  return message_payload_to_json(payload).dump();
}

}  // namespace shell
