/*
 * Keeps the watched file's state behind a poison mutex; functions taking a StateRef lock it
 * themselves, those taking WatchedFile& need the caller's hold. Each path or key change made here
 * moves choice on, and replace_stop_sender hands a job's stop signal to its successor.
 */
#include "glentfile/watched_file.h"

#include "config/config.h"

namespace glentfile {

const std::array<std::string, 2>& UPLOAD_SERVERS() {
  return config::current().upload_servers;
}

StateRef make_watched_file(shell::AppHandle app_handle) {
  auto state = std::make_shared<StateLock>();
  auto guard = state->lock();
  // Starts on the primary entry, matching server_index's initial 0.
  guard->server_url = UPLOAD_SERVERS()[0];
  guard->app_handle = std::move(app_handle);
  return state;
}

void set_watched_api_key(const StateRef& state, std::string key) {
  auto guard = state->lock();
  guard->api_key = std::move(key);
  // Counted even with no file chosen, so answers still in flight for the old key are not applied.
  ++guard->choice;
  if (guard->path.empty()) return;
  guard->online_checked = false;
  guard->file_changed = true;
}

void replace_watched_path(WatchedFile& state, std::filesystem::path path) {
  state.path = std::move(path);
  ++state.choice;
}

void take_chosen_file(WatchedFile& state, std::filesystem::path path) {
  replace_watched_path(state, std::move(path));
  state.online_checked = false;
  state.file_changed = true;
  state.match_id.clear();
}

void mark_file_changed(const StateRef& state) {
  auto guard = state->lock();
  guard->file_changed = true;
}

std::filesystem::path watched_path(const StateRef& state) {
  auto guard = state->lock();
  return guard->path;
}

void emit(const WatchedFile& state, std::string_view event, std::string message) {
  shell::emit(state.app_handle, event, std::move(message));
}

void replace_stop_sender(std::optional<runtime::StopSender>& field, runtime::StopSender successor) {
  // The sender is moved out and the field emptied before it is used, so the field never holds a
  // sender that has already sent.
  if (field) {
    auto previous = std::move(*field);
    field.reset();
    std::move(previous).send(true);
  }
  field.emplace(std::move(successor));
}

}  // namespace glentfile
