// The check pass and the storage-area events.
#include "glentfile/check_pass.h"

#include <filesystem>
#include <system_error>
#include <variant>

#include "glentfile/existence_check.h"
#include "glentfile/overwrite_question.h"
#include "glentfile/upload_worker.h"
#include "local_share/local_address.h"
#include "local_share/local_share.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/page_events.h"

namespace glentfile {

namespace {

constexpr const char* kKplLogo = "/assets/kpl_logo.png";

void send_local_link(const WatchedFile& s, const ip_helper::IpHelper& network) {
  const auto served = local_share::served_name(s.path);
  const auto address = local_share::local_ipv4_address(network);
  if (const auto* found = std::get_if<local_share::Ipv4Address>(&address)) {
    emit(s, shell::kLocalIp, local_share::local_link(*found, served));
    emit(s, shell::kGlentLocalStatus, "ok");
  } else {
    emit(s, shell::kLocalIp, "");
    emit(s, shell::kGlentLocalStatus, "No local network");
  }
}

void show_storage_area(const StateRef& state, const FileExistsAnswer& answer) {
  if (answer.folder.empty()) return;
  if (answer.shared == 0) {
    set_storage_area(state, "user-specific folder", false);
  } else if (answer.shared == 1) {
    set_storage_area(state, answer.folder, true);
  }
}

// Tests the flags and claims the upload under one hold, so that two passes never both start
// a worker.
void final_block(const StateRef& state, std::uint64_t choice, const UploadTimings& upload) {
  auto guard = state->try_lock();
  if (!guard) return;
  auto& s = **guard;
  if (s.choice != choice) return;  // chosen anew since the pass began: the next pass starts afresh
  if (s.file_changed && !s.upload_running) {
    emit(s, shell::kGlentFileStatus, "uploading");
    start_upload_worker(state, *guard, upload);
    return;
  }
  if (s.upload_running) return;
  std::error_code error;
  const bool exists = std::filesystem::exists(s.path, error) && !error;
  emit(s, shell::kGlentFileStatus, exists ? "ok" : "file does not exist");
}

}  // namespace

void set_storage_area(const StateRef& state, const std::string& text, bool shared) {
  auto guard = state->try_lock();
  if (!guard) return;
  const std::string area = shared ? "shared " + text + " folder" : text;
  const std::string logo = shared && text == "KPL" ? kKplLogo : "";
  emit(**guard, shell::kStorageArea, area);
  emit(**guard, shell::kSetLeagueLogo, logo);
}

void check_chosen_file(const StateRef& state, const SenderTimings& timings,
                       const ip_helper::IpHelper& network, const runtime::StopReceiver* loop_stop) {
  shell::AppHandle handle;
  bool checked = false;
  std::uint64_t choice = 0;
  {
    auto guard = state->try_lock();
    if (!guard) return;
    // Stopped under the hold that made the new choice: this pass would carry its count.
    if (loop_stop != nullptr && loop_stop->try_receive() == runtime::StopPoll::Value) return;
    auto& s = **guard;
    if (s.path.empty()) {
      emit(s, shell::kLocalIp, "");
      emit(s, shell::kGlentLocalStatus, "na");
      reset_storage_area(s);
      return;
    }
    send_local_link(s, network);
    if (s.api_key.empty()) return;
    if (!s.file_changed || s.upload_running) return;
    checked = s.online_checked;
    handle = s.app_handle;
    choice = s.choice;
  }

  if (!checked) {
    const auto answer = runtime::block_in_place(
        [&] { return check_file_exists_online(state, timings.check_timeout); });
    const bool present = answer.outcome == FileExistsOutcome::Present;
    // Nothing is asked about a file or key that is no longer chosen.
    if (present && state->lock()->choice != choice) return;
    const bool overwrite = present && ask_overwrite(handle, overwrite_question_text(answer));
    {
      auto s = state->lock();
      // The check and the answer were for the file and key of `choice`; after another choice
      // they say nothing, and the next pass starts afresh.
      if (s->choice != choice) return;
      if (answer.outcome == FileExistsOutcome::CheckFailed) {
        s->online_checked = false;
        s->file_changed = false;
        return;
      }
      if (present && !overwrite) {
        decline_overwrite(*s, DeclinedIn::CheckPass);
        return;
      }
      s->online_checked = true;
    }
    show_storage_area(state, answer);
  }

  final_block(state, choice, timings.upload);
}

}  // namespace glentfile
