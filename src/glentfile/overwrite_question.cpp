// The overwrite question and the reset after it was declined.
#include "glentfile/overwrite_question.h"

#include "platform/runtime/fatal.h"
#include "platform/shell/page_events.h"

namespace glentfile {

// Built from newline-separated sentences; for example filename "a.dvw", shared 1 and folder "club"
// give the existence sentence, "You are writing to the shared folder: club." and the closing
// question.
std::string overwrite_question_text(const FileExistsAnswer& answer) {
  std::string text =
      "A file with the same name " + answer.filename + " already exists in the online storage.";
  if (!answer.folder.empty()) {
    // With an empty folder, or a shared value other than 0 or 1, no folder line is added.
    if (answer.shared == 0) {
      text += "\nYou are writing to your user-specific folder.";
    } else if (answer.shared == 1) {
      text += "\nYou are writing to the shared folder: " + answer.folder + ".";
    }
  }
  text += "\nDo you want to overwrite it?";
  return text;
}

bool ask_overwrite(const shell::AppHandle& handle, std::string text) {
  if (!handle || !handle->ask) runtime::fatal("no shell to ask through");
  return handle->ask(shell::Question{
      .title = "Confirm file overwrite?",
      .text = std::move(text),
      .yes_button = "Yes, overwrite",
      .no_button = "No, do not overwrite",
  });
}

void decline_overwrite(WatchedFile& s, DeclinedIn where) {
  // Replacing the path counts a new choice, so a check result or upload answer still in flight for
  // the declined file no longer matches and is not applied.
  replace_watched_path(s, {});
  s.match_id.clear();
  s.file_changed = false;
  s.upload_running = false;
  if (where == DeclinedIn::CheckPass) s.online_checked = false;
  emit(s, shell::kSetGlentFile, "");
  if (where == DeclinedIn::CheckPass) reset_storage_area(s);
}

void reset_storage_area(const WatchedFile& s) {
  emit(s, shell::kStorageArea, "na");
  emit(s, shell::kSetLeagueLogo, "");
}

}  // namespace glentfile
