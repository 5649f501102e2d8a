// The shared state of the one watched match file, its holder, and the small operations
// every thread of the sender uses on it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/poll_watcher/poll_watcher.h"
#include "platform/runtime/poison_mutex.h"
#include "platform/runtime/stop_signal.h"
#include "platform/shell/shell.h"

namespace glentfile {

/// Every field is read and written only under the state lock.
struct WatchedFile {
  std::filesystem::path path;  // empty: no file chosen
  std::string api_key;         // empty: no key selected
  std::string match_id;
  std::string server_url;
  std::string folder;  // never written: always sent empty
  shell::AppHandle app_handle;
  std::optional<runtime::StopSender> server_stop;
  std::optional<runtime::StopSender> check_stop;
  // Ends the watcher of the latest file choice; taken out and used by the next choice.
  std::optional<poll_watcher::WatcherStop> watch_stop;

  std::uint64_t server_index = 0;  // entry of UPLOAD_SERVERS that server_url holds
  // Moves on with every change of path or api_key. What a check found, or what the user
  // answered to its question, is applied only while it still matches the choice it was for.
  std::uint64_t choice = 0;
  bool upload_running = false;
  bool online_checked = false;
  bool file_changed = false;
};

/// The state lock and the state it guards.
using StateLock = runtime::PoisonMutex<WatchedFile>;
using StateGuard = runtime::PoisonGuard<WatchedFile>;
/// The state reference each thread and task of the sender holds.
using StateRef = std::shared_ptr<StateLock>;
/// The holder lock around the one state reference (the process's one is app::WATCHED_FILE).
/// Lock order: the holder lock first, then the state lock.
using WatchedFileHolder = runtime::PoisonMutex<StateRef>;

/// The two upload server base URLs, primary first (from the configuration, read once).
const std::array<std::string, 2>& UPLOAD_SERVERS();

/// A fresh state with the initial values, emitting through `app_handle`.
StateRef make_watched_file(shell::AppHandle app_handle);

/// A key selection in one hold: replaces the key (empty: no key) and counts a new choice; with
/// a file chosen it also clears online_checked and sets file_changed, so that no pass finds
/// the new key with the old key's check standing. Blocking lock; poisoned is fatal.
void set_watched_api_key(const StateRef& state, std::string key);
/// Sets file_changed. Blocking lock; poisoned is fatal.
void mark_file_changed(const StateRef& state);
/// A copy of path (empty when no file is chosen). Blocking lock; poisoned is fatal.
std::filesystem::path watched_path(const StateRef& state);

/// Replaces the path and counts a new choice; the caller holds the state lock.
void replace_watched_path(WatchedFile& state, std::filesystem::path path);

/// A file choice: the path replaced, a new choice counted, match_id emptied, online_checked
/// cleared and file_changed set, all under the caller's one hold. A running upload is left to
/// finish.
void take_chosen_file(WatchedFile& state, std::filesystem::path path);

/// Emits through the state's app_handle; the caller holds the state lock.
void emit(const WatchedFile& state, std::string_view event, std::string message);

/// Stops the job whose sender sits in `field` (sends true on it, if any) and stores
/// `successor` in its place. The caller holds the state lock.
void replace_stop_sender(std::optional<runtime::StopSender>& field, runtime::StopSender successor);

}  // namespace glentfile
