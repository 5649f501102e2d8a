// Key operations of several running programs on one settings folder: forked processes that
// add at the same moment, and adds killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "keys/key_operations.h"
#include "keys/key_store.h"
#include "platform/runtime/fatal.h"
#include "settings_files.h"
#include "temp_dir.h"
#include "test_shell.h"

namespace {

using keys::ApiKey;

// Derivations on the caller only, so that the test process forks single-threaded.
keys::KeyStore serial_store(const std::filesystem::path& folder) {
  return {.folder = folder, .derivation_threads = 1};
}

// A forked process that waits until the write end of the `start` pipe is closed, adds `key`
// and ends.
pid_t fork_adder(const std::filesystem::path& folder, ApiKey key, const int (&start)[2]) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::close(start[1]);
  char byte;
  while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
  }
  int status = 0;
  try {
    test_support::TestShell shell(folder);
    keys::add_api_key({.shell = shell.handle(), .store = serial_store(folder), .watched = {}},
                      std::move(key));
  } catch (...) {
    status = 2;
  }
  std::_Exit(status);
}

int exit_status_of(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> names_of(const std::optional<std::vector<ApiKey>>& keys) {
  std::vector<std::string> names;
  for (const auto& key : keys.value_or(std::vector<ApiKey>{})) names.push_back(key.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KeyStoreProcesses, TwoProgramsAddingAtOnceKeepBothKeys) {
  test_support::TempDir dir;
  test_support::isolate_configuration(dir.path());
  const auto folder = dir.path() / "settings";
  const auto store = serial_store(folder);
  // A few stored keys make every load and save take a while, so that the two overlap.
  std::vector<ApiKey> stored{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  keys::save_api_keys(stored, store);
  std::vector<std::string> expected{"a", "b", "c"};

  for (int round = 0; round < 3; ++round) {
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    const std::string first = "first-" + std::to_string(round);
    const std::string second = "second-" + std::to_string(round);
    const pid_t one = fork_adder(folder, {first, "v1"}, start);
    const pid_t two = fork_adder(folder, {second, "v2"}, start);
    ASSERT_GT(one, 0);
    ASSERT_GT(two, 0);
    ::close(start[0]);
    ::close(start[1]);  // both go at once
    EXPECT_EQ(exit_status_of(one), 0);
    EXPECT_EQ(exit_status_of(two), 0);
    expected.push_back(first);
    expected.push_back(second);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(names_of(keys::load_api_keys(store)), expected) << "round " << round;
  }
}

// Names of the folder's entries that interrupted writes leave: "<name>.tmp-XXXXXX".
std::vector<std::string> temporaries_in(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& name : test_support::entries_starting_with(folder, "")) {
    if (name.find(".tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// Every kind of file an add writes: the kept pass phrase (first add), the copy of a list that
// can't be read, and settings.dat.
TEST(KeyStoreProcesses, AddsKilledAtAnyMomentLeaveNothingBehindAfterTheNextAdd) {
  test_support::TempDir dir;
  test_support::isolate_configuration(dir.path());
  const auto folder = dir.path() / "settings";
  // A large damaged file makes the copy kept aside take a while to write.
  const std::string damaged = "{\"api_keys\":[" + std::string(1 << 20, ' ');
  const auto prepare = [&] {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "settings.dat", std::ios::binary) << damaged;
  };
  const auto add_to_the_end = [&](const std::string& name) {
    int start[2];
    if (::pipe(start) != 0) return -1;
    const pid_t child = fork_adder(folder, {name, "v"}, start);
    ::close(start[0]);
    ::close(start[1]);
    return child > 0 ? exit_status_of(child) : -1;
  };

  // How long one whole add takes here: the kills fall anywhere within it.
  prepare();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(add_to_the_end("timing"), 0);
  const auto whole_add = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> kill_after_us(0, whole_add.count());
  constexpr int kKills = 40;
  int interrupted_writes = 0;
  for (int round = 0; round < kKills; ++round) {
    prepare();
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    const pid_t child = fork_adder(folder, {"killed", "v"}, start);
    ASSERT_GT(child, 0);
    ::close(start[0]);
    ::close(start[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!temporaries_in(folder).empty()) ++interrupted_writes;

    ASSERT_EQ(add_to_the_end("next"), 0);
    ASSERT_EQ(temporaries_in(folder), std::vector<std::string>{}) << "after kill " << round;
    const auto names = names_of(keys::load_api_keys(serial_store(folder)));
    EXPECT_TRUE(std::find(names.begin(), names.end(), "next") != names.end()) << round;
  }
  RecordProperty("interrupted_writes", interrupted_writes);
}

}  // namespace
