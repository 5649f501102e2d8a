// The overwrite question that the check pass and the upload worker ask before a stored file
// of the same name is replaced, and what declining it resets.
#pragma once

#include <string>
#include <string_view>

#include "glentfile/existence_check.h"
#include "glentfile/watched_file.h"
#include "platform/shell/shell.h"

namespace glentfile {

/// The check pass's text: names the stored file and, when the answer tells, the folder
/// written to.
std::string overwrite_question_text(const FileExistsAnswer& answer);

/// The upload worker's text, asked when a changed match identifier meets a stored file.
inline constexpr std::string_view kChangedMatchIdQuestionText =
    "The match identifier has changed, which will change the file name used to save it. A "
    "file with the same new name already exists in the online storage. Do you want to "
    "overwrite it?";

/// Asks the overwrite question with `text` and waits for it; true only when the first button
/// was chosen. Fatal for the caller when there is no shell to ask through.
bool ask_overwrite(const shell::AppHandle& handle, std::string text);

/// Which one asked the question that was declined.
enum class DeclinedIn { CheckPass, UploadWorker };

/// Forgets the declined file: empties path and match_id, clears file_changed and
/// upload_running and sends "set_glent_file" with the empty text. In the check pass it also
/// clears online_checked and resets the storage area; the worker's attempt ends with
/// "set_glent_file", and the next pass resets the storage area. The caller holds the state
/// lock.
void decline_overwrite(WatchedFile& s, DeclinedIn where);

/// "storage_area" "na" and "set_league_logo" with the empty text, through the state the
/// caller holds (the state lock is not reentrant).
void reset_storage_area(const WatchedFile& s);

}  // namespace glentfile
