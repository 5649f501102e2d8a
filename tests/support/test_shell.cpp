/*
 * Backs a shell::Shell with closures that share one TestShellState through copies of a shared_ptr,
 * so callbacks from threads the back end leaves running keep the state alive after the TestShell
 * is gone. Emissions, questions and file dialogs from the back end pass through those closures,
 * which record them and answer from scripted queues or handlers under the one mutex; the accessors
 * read the same records. Page events go the other way: deliver posts a task on the runtime's
 * serial executor that calls the listeners registered through listen.
 */
#include "test_shell.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/runtime/fatal.h"

namespace test_support {

struct TestShellState {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<EmittedEvent> events;
  std::deque<bool> answers;
  std::function<bool(const shell::Question&)> question_handler;
  std::function<void(const EmittedEvent&)> emission_handler;
  std::vector<shell::Question> questions;
  std::deque<std::optional<std::filesystem::path>> file_choices;
  std::size_t file_dialogs = 0;
  std::multimap<std::string, shell::PageListener> listeners;
  std::filesystem::path config_dir;
  bool fail_emissions = false;
  bool closed = false;
};

TestShell::TestShell(std::filesystem::path config_dir)
    : state_(std::make_shared<TestShellState>()), runtime_(std::make_unique<runtime::Runtime>()) {
  state_->config_dir = std::move(config_dir);
  auto shell = std::make_shared<shell::Shell>();
  // Threads the back end leaves running may outlive the test; they keep the state alive.
  auto state = state_;
  shell->emit_all = [state](std::string_view event, const shell::MessagePayload& payload) {
    EmittedEvent emitted{std::string(event), payload.message};
    std::function<void(const EmittedEvent&)> handler;
    {
      std::lock_guard lock(state->mutex);
      if (state->fail_emissions) runtime::fatal("emission failed");
      state->events.push_back(emitted);
      handler = state->emission_handler;
    }
    state->changed.notify_all();
    // The handler is copied under the lock and run after the lock is released and waiters have
    // been woken.
    if (handler) handler(emitted);
  };
  shell->ask = [state](const shell::Question& question) {
    std::function<bool(const shell::Question&)> handler;
    {
      std::lock_guard lock(state->mutex);
      state->questions.push_back(question);
      handler = state->question_handler;
      // Without a handler, scripted answers are used first-in first-out and an empty script
      // answers no; this path returns inside the lock without notifying.
      if (!handler) {
        if (state->answers.empty()) return false;
        const bool yes = state->answers.front();
        state->answers.pop_front();
        return yes;
      }
    }
    state->changed.notify_all();
    // The handler runs unlocked on the asking thread, so it may call back into TestShell.
    return handler(question);
  };
  shell->pick_file = [state](const shell::FileFilter&) -> std::optional<std::filesystem::path> {
    std::lock_guard lock(state->mutex);
    // Counted even when an empty script cancels the dialog.
    ++state->file_dialogs;
    if (state->file_choices.empty()) return std::nullopt;
    auto choice = state->file_choices.front();
    state->file_choices.pop_front();
    return choice;
  };
  shell->config_dir = [state] {
    std::lock_guard lock(state->mutex);
    return state->config_dir;
  };
  shell->listen = [state](std::string event, shell::PageListener listener) {
    std::lock_guard lock(state->mutex);
    // The multimap keeps every listener for a name, repeats included, in registration order.
    state->listeners.emplace(std::move(event), std::move(listener));
  };
  shell->close_window = [state] {
    std::lock_guard lock(state->mutex);
    state->closed = true;
  };
  handle_ = std::move(shell);
}

TestShell::~TestShell() = default;

shell::AppHandle TestShell::handle() const {
  return handle_;
}

runtime::Runtime& TestShell::runtime() {
  return *runtime_;
}

void TestShell::deliver(std::string_view name, std::optional<std::string> payload) {
  runtime_->post_serial(
      [state = state_, event = shell::PageEvent{std::string(name), std::move(payload)}] {
        // Listeners are copied out under the lock and called unlocked, so a listener may register
        // others without deadlocking or invalidating the iteration.
        std::vector<shell::PageListener> targets;
        {
          std::lock_guard lock(state->mutex);
          auto [first, last] = state->listeners.equal_range(event.name);
          for (auto it = first; it != last; ++it) targets.push_back(it->second);
        }
        for (const auto& listener : targets) runtime::run_guarded([&] { listener(event); });
      });
}

void TestShell::push_answer(bool yes) {
  std::lock_guard lock(state_->mutex);
  state_->answers.push_back(yes);
}

void TestShell::set_question_handler(std::function<bool(const shell::Question&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->question_handler = std::move(handler);
}

void TestShell::set_emission_handler(std::function<void(const EmittedEvent&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->emission_handler = std::move(handler);
}

void TestShell::push_file_choice(std::optional<std::filesystem::path> choice) {
  std::lock_guard lock(state_->mutex);
  state_->file_choices.push_back(std::move(choice));
}

void TestShell::fail_emissions(bool fail) {
  std::lock_guard lock(state_->mutex);
  state_->fail_emissions = fail;
}

std::vector<EmittedEvent> TestShell::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<std::string> TestShell::messages_of(std::string_view event) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> messages;
  for (const auto& e : state_->events) {
    if (e.name == event) messages.push_back(e.message);
  }
  return messages;
}

std::vector<shell::Question> TestShell::questions() const {
  std::lock_guard lock(state_->mutex);
  return state_->questions;
}

std::size_t TestShell::file_dialogs_shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->file_dialogs;
}

bool TestShell::window_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void TestShell::clear_events() {
  std::lock_guard lock(state_->mutex);
  // Only events are cleared; questions and the dialog count stay.
  state_->events.clear();
}

bool TestShell::wait_for_events(
    const std::function<bool(const std::vector<EmittedEvent>&)>& predicate,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate runs under the state lock, once before any waiting, so it must not call
  // TestShell's accessors; false means the timeout passed with it still false.
  return state_->changed.wait_for(lock, timeout, [&] { return predicate(state_->events); });
}

}  // namespace test_support
