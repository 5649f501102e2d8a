// The upload worker: one POST of the watched file and what its answer means for the page.
#include "glentfile/upload_worker.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "glentfile/overwrite_question.h"
#include "glentfile/upload_protocol.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/page_events.h"

namespace glentfile {

namespace {

constexpr std::string_view kProcessingFailed =
    "Upload OK but processing failed (unknown reason, but might be an invalid glent file)";

enum class End { FailureTail, Pause, AtOnce, HandOver };

using nlohmann::json;

/// The body as JSON; nothing when it cannot be read or parsed.
std::optional<json> read_json_body(http_client::Response& response) {
  const auto body = response.read_body(kMaxAnswerBody);
  if (!body) return std::nullopt;
  auto document = json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

std::optional<std::string> text_member(const json& document, const char* name) {
  const auto it = document.find(name);
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The 200-299 and 422 rows share their body rules; `unreadable_url` stands in for a body
// that carries no text under "url".
struct StoredAnswer {
  std::string url;
  std::optional<std::string> match_id;
  std::optional<std::string> message;
  std::optional<std::string> processing_error;
};

StoredAnswer read_stored_answer(http_client::Response& response, std::string_view unreadable_url) {
  const auto document = read_json_body(response).value_or(json::object());
  return StoredAnswer{
      .url = text_member(document, "url").value_or(std::string(unreadable_url)),
      .match_id = text_member(document, "match_id"),
      .message = text_member(document, "message"),
      .processing_error = text_member(document, "processing_error"),
  };
}

// The state under the hold that handles an answer, and whether the file and key it was sent
// for are still the chosen ones. After another choice the answer's texts still go out, but it
// changes nothing of the new choice: no identifier, no flag, no path, no question.
struct Answered {
  WatchedFile& s;
  bool for_current_choice;

  void set_file_changed(bool value) const {
    if (for_current_choice) s.file_changed = value;
  }
  void store_match_id(std::optional<std::string> match_id) const {
    if (for_current_choice) s.match_id = std::move(match_id).value_or("");
  }
};

End handle_stored(const Answered& a, http_client::Response& response) {
  const auto answer = read_stored_answer(response, "");
  emit(a.s, shell::kGeneralStatus, "na");
  emit(a.s, shell::kGlentFileStatus, "ok");
  emit(a.s, shell::kSetLiveDataUrl, answer.url);
  if (answer.message) emit(a.s, shell::kGlentFileStatus, "ok:" + *answer.message);
  a.store_match_id(answer.match_id);
  return End::Pause;
}

End handle_processing_failed(const Answered& a, http_client::Response& response) {
  const auto answer = read_stored_answer(response, "ERROR");
  emit(a.s, shell::kGeneralStatus, "na");
  emit(a.s, shell::kSetLiveDataUrl, answer.url);
  const bool has_reason = answer.processing_error && !answer.processing_error->empty();
  emit(a.s, shell::kGlentFileStatus,
       has_reason ? *answer.processing_error : std::string(kProcessingFailed));
  a.store_match_id(answer.match_id);
  return End::Pause;
}

// The identifier changed and its file exists: the user decides, the state lock held. About a
// file or key no longer chosen nothing is asked, and the attempt ends as any other.
End handle_overwrite(const Answered& a, http_client::Response& response) {
  WatchedFile& s = a.s;
  emit(s, shell::kGeneralStatus, "na");
  if (!a.for_current_choice) return End::Pause;
  if (!ask_overwrite(s.app_handle, std::string(kChangedMatchIdQuestionText))) {
    decline_overwrite(s, DeclinedIn::UploadWorker);
    return End::AtOnce;
  }
  auto document = json::parse(response.read_body(kMaxAnswerBody).value_or(""), nullptr, false);
  if (document.is_discarded()) document = json::object();
  if (auto match_id = text_member(document, "match_id")) {
    s.match_id = std::move(*match_id);
    return End::HandOver;
  }
  s.file_changed = true;
  emit(s, shell::kGlentFileStatus, "failed");
  return End::FailureTail;
}

End handle_outcome(const Answered& a, std::optional<http_client::Response>& answer) {
  WatchedFile& s = a.s;
  if (!answer) {
    emit(s, shell::kGlentFileStatus, "failed");
    a.set_file_changed(true);
    return End::FailureTail;
  }
  const long status = answer->status();
  if (status >= 200 && status <= 299) return handle_stored(a, *answer);
  if (status == 403) {
    emit(s, shell::kGeneralStatus, "unauthorized");
    a.set_file_changed(false);
    return End::FailureTail;
  }
  if (status == 406) {
    emit(s, shell::kGeneralStatus, "file_invalid");
    return End::FailureTail;
  }
  if (status == 409) return handle_overwrite(a, *answer);
  if (status == 422) return handle_processing_failed(a, *answer);
  // 500-599 and every status not named above.
  emit(s, shell::kGeneralStatus, "na");
  emit(s, shell::kGlentFileStatus, "failed");
  a.set_file_changed(true);
  return End::FailureTail;
}

void finish(const StateRef& state, std::optional<StateGuard>& guard, End end,
            const UploadTimings& timings) {
  switch (end) {
    case End::FailureTail:
      if (!probe_connectivity()) emit(**guard, shell::kGeneralStatus, "internet_failed");
      rotate_server(**guard);
      [[fallthrough]];
    case End::Pause:
      guard.reset();
      std::this_thread::sleep_for(timings.pause);
      state->lock()->upload_running = false;
      return;
    case End::AtOnce:
      guard.reset();
      return;
    case End::HandOver:
      // Decided under the hold that handled the answer: a key emptied meanwhile starts no
      // worker, and then nothing may stay marked as running.
      if (!start_upload_worker(state, *guard, timings)) {
        (*guard)->upload_running = false;
      }
      guard.reset();
      return;
  }
}

}  // namespace

void start_upload_worker(const StateRef& state, const UploadTimings& timings) {
  auto guard = state->lock();
  start_upload_worker(state, guard, timings);
}

bool start_upload_worker(const StateRef& state, StateGuard& held, const UploadTimings& timings) {
  if (held->api_key.empty()) {
    emit(*held, shell::kGeneralStatus, "API key needed for internet sharing");
    return false;
  }
  held->upload_running = true;
  held.release();
  runtime::spawn_thread([state, timings] { upload_watched_file(state, timings); });
  return true;
}

void upload_watched_file(StateRef state, const UploadTimings& timings) {
  std::optional<StateGuard> guard;
  guard.emplace(state->lock());
  emit(**guard, shell::kGlentFileStatus, "uploading");
  auto form = build_request_form((*guard)->path);
  End end = End::Pause;
  if (auto* error = std::get_if<http_client::OpenError>(&form)) {
    // file_changed stays set, so the next pass after the pause tries the file again.
    emit(**guard, shell::kGeneralStatus, clean_error_text(error->display_text()));
  } else {
    const WatchedFile& s = **guard;
    auto url = build_upload_url(s.api_key, s.server_url, s.folder, s.match_id,
                                /*is_check=*/false);
    const auto choice = s.choice;
    (*guard)->file_changed = false;
    guard.reset();
    auto answer = post_form_with_auth(std::move(url), std::get<http_client::Form>(std::move(form)),
                                      timings.timeout);
    guard.emplace(state->lock());
    end = handle_outcome(Answered{**guard, (*guard)->choice == choice}, answer);
  }
  finish(state, guard, end, timings);
}

}  // namespace glentfile
