// The check pass and the storage-area events.
#include "glentfile/check_pass.h"

#include <filesystem>
#include <system_error>
#include <variant>

#include "glentfile/upload_worker.h"
#include "local_share/local_address.h"
#include "local_share/local_share.h"
#include "platform/runtime/runtime.h"

namespace glentfile {

namespace {

constexpr const char* kKplLogo = "/assets/kpl_logo.png";

// Sent through the state the caller already holds: the state lock is not reentrant.
void reset_storage_area(const WatchedFile& s) {
  emit(s, "storage_area", "na");
  emit(s, "set_league_logo", "");
}

void send_local_link(const WatchedFile& s) {
  const auto served = local_share::served_name(s.path);
  const auto address = local_share::local_ipv4_address();
  if (const auto* found = std::get_if<local_share::Ipv4Address>(&address)) {
    emit(s, "local_ip", local_share::local_link(*found, served));
    emit(s, "glent_local_status", "ok");
  } else {
    emit(s, "local_ip", "");
    emit(s, "glent_local_status", "No local network");
  }
}

bool ask_overwrite(const shell::AppHandle& handle, const FileExistsAnswer& answer) {
  return handle->ask(shell::Question{
      .title = "Confirm file overwrite?",
      .text = overwrite_question_text(answer),
      .yes_button = "Yes, overwrite",
      .no_button = "No, do not overwrite",
  });
}

void decline_overwrite(WatchedFile& s) {
  replace_watched_path(s, {});
  s.match_id.clear();
  s.file_changed = false;
  s.upload_running = false;
  s.online_checked = false;
  emit(s, "set_glent_file", "");
  reset_storage_area(s);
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
    emit(s, "glent_file_status", "uploading");
    start_upload_worker(state, *guard, upload);
    return;
  }
  if (s.upload_running) return;
  std::error_code error;
  const bool exists = std::filesystem::exists(s.path, error) && !error;
  emit(s, "glent_file_status", exists ? "ok" : "file does not exist");
}

}  // namespace

std::string overwrite_question_text(const FileExistsAnswer& answer) {
  std::string text =
      "A file with the same name " + answer.filename + " already exists in the online storage.";
  if (!answer.folder.empty()) {
    if (answer.shared == 0) {
      text += "\nYou are writing to your user-specific folder.";
    } else if (answer.shared == 1) {
      text += "\nYou are writing to the shared folder: " + answer.folder + ".";
    }
  }
  text += "\nDo you want to overwrite it?";
  return text;
}

void set_storage_area(const StateRef& state, const std::string& text, bool shared) {
  auto guard = state->try_lock();
  if (!guard) return;
  const std::string area = shared ? "shared " + text + " folder" : text;
  const std::string logo = shared && text == "KPL" ? kKplLogo : "";
  emit(**guard, "storage_area", area);
  emit(**guard, "set_league_logo", logo);
}

void check_chosen_file(const StateRef& state, const SenderTimings& timings) {
  shell::AppHandle handle;
  bool checked = false;
  std::uint64_t choice = 0;
  {
    auto guard = state->try_lock();
    if (!guard) return;
    auto& s = **guard;
    if (s.path.empty()) {
      emit(s, "local_ip", "");
      emit(s, "glent_local_status", "na");
      reset_storage_area(s);
      return;
    }
    send_local_link(s);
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
    const bool overwrite = present && ask_overwrite(handle, answer);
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
        decline_overwrite(*s);
        return;
      }
      s->online_checked = true;
    }
    show_storage_area(state, answer);
  }

  final_block(state, choice, timings.upload);
}

}  // namespace glentfile
