// The test implementation of the shell contract: records every emitted event, answers
// questions and file dialogs from a script, delivers page events through a runtime's serial
// executor like the window does.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"

namespace test_support {

struct EmittedEvent {
  // Takes the names of platform/shell/page_events.h as they are.
  EmittedEvent(std::string_view event_name, std::string event_message)
      : name(event_name), message(std::move(event_message)) {}

  std::string name;
  std::string message;
  bool operator==(const EmittedEvent&) const = default;
};

inline void PrintTo(const EmittedEvent& event, std::ostream* out) {
  *out << event.name << " \"" << event.message << "\"";
}

struct TestShellState;

class TestShell {
 public:
  /// `config_dir` is what the shell reports as the settings folder.
  explicit TestShell(std::filesystem::path config_dir = {});
  ~TestShell();

  /// The application handle that the back end emits and asks through.
  shell::AppHandle handle() const;
  runtime::Runtime& runtime();

  /// Delivers a page event to its listeners on the runtime's serial executor.
  void deliver(std::string_view name, std::optional<std::string> payload = std::nullopt);

  /// Questions are answered in script order; with the script empty the answer is no.
  void push_answer(bool yes);
  /// Replaces the script: every question goes to `handler`, on the asking thread.
  void set_question_handler(std::function<bool(const shell::Question&)> handler);
  /// After each emission is recorded, `handler` sees it on the emitting thread (which may
  /// hold the state lock).
  void set_emission_handler(std::function<void(const EmittedEvent&)> handler);
  /// File dialogs take their results in script order; with the script empty: cancelled.
  void push_file_choice(std::optional<std::filesystem::path> choice);
  /// From now on every emission fails (fatal for the emitter).
  void fail_emissions(bool fail);

  std::vector<EmittedEvent> events() const;
  std::vector<std::string> messages_of(std::string_view event) const;
  std::vector<shell::Question> questions() const;
  std::size_t file_dialogs_shown() const;
  bool window_closed() const;
  void clear_events();

  /// Waits until `predicate` holds over the recorded events, at most `timeout`.
  bool wait_for_events(const std::function<bool(const std::vector<EmittedEvent>&)>& predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::shared_ptr<TestShellState> state_;
  std::unique_ptr<runtime::Runtime> runtime_;
  shell::AppHandle handle_;
};

}  // namespace test_support
