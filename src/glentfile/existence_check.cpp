// The online existence check: two attempts at "file_exists", then the probe.
#include "glentfile/existence_check.h"

#include <nlohmann/json.hpp>

#include "glentfile/upload_protocol.h"
#include "platform/http_client/body_text.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/page_events.h"

namespace glentfile {

namespace {

// filename and folder stay empty and shared keeps its default of 99.
FileExistsAnswer outcome_only(FileExistsOutcome outcome) {
  FileExistsAnswer answer;
  answer.outcome = outcome;
  return answer;
}

// The stored file's name, folder and kind from a 409 body; defaults for whatever is missing.
FileExistsAnswer read_present_answer(http_client::Response& response) {
  // A 409 counts as present even when its body is unreadable or not a JSON object; the names then
  // stay empty.
  auto answer = outcome_only(FileExistsOutcome::Present);
  const auto body = response.read_body(kMaxAnswerBody);
  if (!body) return answer;
  const auto document = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return answer;
  const auto text_member = [&](const char* name) {
    const auto it = document.find(name);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  answer.filename = text_member("filename");
  answer.folder = text_member("folder");
  // Only an unsigned integer below 256 is taken, so the cast to uint8_t cannot truncate; anything
  // else keeps 99.
  if (const auto it = document.find("shared");
      it != document.end() && it->is_number_unsigned() && it->get<std::uint64_t>() < 256) {
    answer.shared = static_cast<std::uint8_t>(it->get<std::uint64_t>());
  }
  return answer;
}

// What one answer settles: an outcome to return, or a failed attempt with its code.
struct Handled {
  // A set result ends the attempts and is returned. When it is empty, this attempt failed,
  // failure_code says why, and the next attempt or the probe follows.
  std::optional<FileExistsAnswer> result;
  std::string_view failure_code;
};

Handled handle_answer(WatchedFile& state, std::optional<http_client::Response>& answer) {
  // No response at all fails the attempt with "internet_failed", and it is retried.
  if (!answer) return {.result = std::nullopt, .failure_code = "internet_failed"};
  const long status = answer->status();
  if (status >= 200 && status <= 299) {
    emit(state, shell::kGeneralStatus, "na");
    return {.result = outcome_only(FileExistsOutcome::Absent), .failure_code = {}};
  }
  // A 502 is retried, as is any status not named in the switch below, which fails the attempt with
  // "unknown_error".
  if (status == 502) return {.result = std::nullopt, .failure_code = "remote_server"};
  // Statuses that settle the check as failed: their message is shown and no further attempt is
  // made.
  const auto failed = [&](std::string message) {
    emit(state, shell::kGeneralStatus, std::move(message));
    return Handled{.result = outcome_only(FileExistsOutcome::CheckFailed), .failure_code = {}};
  };
  switch (status) {
    case 400: {
      const auto body = answer->read_body(kMaxAnswerBody);
      // Decoded as the update check decodes its body: by the charset the answer names.
      auto text =
          body ? http_client::body_as_text(*body, answer->header("Content-Type")) : std::nullopt;
      // A body that cannot be read, or cannot be decoded in its named charset, shows
      // "unknown_error".
      return failed(text ? std::move(*text) : "unknown_error");
    }
    case 403:
      return failed("unauthorized");
    case 406:
      return failed("file_invalid");
    case 409: {
      auto present = read_present_answer(*answer);
      emit(state, shell::kGeneralStatus, "na");
      return {.result = std::move(present), .failure_code = {}};
    }
    case 412:
      return failed("match_id_invalid");
    default:
      return {.result = std::nullopt, .failure_code = "unknown_error"};
  }
}

}  // namespace

FileExistsAnswer check_file_exists_online(const StateRef& state,
                                          std::chrono::milliseconds timeout) {
  // Re-taken after every request; PoisonGuard cannot be reassigned.
  std::optional<StateGuard> guard;
  guard.emplace(state->lock());
  WatchedFile* s = &**guard;
  if (s->path.empty()) return outcome_only(FileExistsOutcome::NotChecked);
  // Copied so they stay valid after the lock is released for the request.
  const auto path = s->path;
  const auto choice = s->choice;
  emit(*s, shell::kGeneralStatus, "check_file_exists");
  if (s->api_key.empty()) {
    emit(*s, shell::kGeneralStatus, "API key needed for internet sharing");
    return outcome_only(FileExistsOutcome::NotChecked);
  }

  std::string_view last_code;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto form = build_request_form(path);
    if (auto* error = std::get_if<http_client::OpenError>(&form)) {
      emit(*s, shell::kGeneralStatus, clean_error_text(error->display_text()));
      // A worker started for a file or key chosen since belongs to that choice.
      if (s->choice == choice) s->upload_running = false;
      return outcome_only(FileExistsOutcome::CheckFailed);
    }
    // Built anew on each attempt, because rotate_server may have changed server_url after the
    // first one.
    auto url = build_upload_url(s->api_key, s->server_url, s->folder, s->match_id,
                                /*is_check=*/true);
    // The lock is released for the blocking POST, so other users of the state are not held up for
    // as long as `timeout`.
    guard.reset();
    auto answer = runtime::block_in_place([&] {
      return post_form_with_auth(std::move(url), std::get<http_client::Form>(std::move(form)),
                                 timeout);
    });
    // Re-taken after the request; the state may have changed meanwhile, so `s` is pointed at the
    // new guard before use.
    guard.emplace(state->lock());
    s = &**guard;

    auto handled = handle_answer(*s, answer);
    if (handled.result) return std::move(*handled.result);
    last_code = handled.failure_code;
    answer.reset();
    // Runs after each failed attempt, so the second attempt goes to whatever server it leaves in
    // server_url.
    rotate_server(*s);
  }

  // Runs after both attempts have failed. If the probe succeeds, the network works and
  // "remote_server" is shown; otherwise the last attempt's code is. For example, a missing
  // response and then a 502 leave "remote_server". The lock is held during the probe.
  emit(*s, shell::kGeneralStatus, probe_connectivity() ? "remote_server" : std::string(last_code));
  return outcome_only(FileExistsOutcome::CheckFailed);
}

}  // namespace glentfile
