// A process killed at random moments while it saves the key list never leaves a settings
// file that doesn't load.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "keys/key_store.h"
#include "settings_files.h"
#include "temp_dir.h"

namespace {

using keys::ApiKey;

TEST(KeyStoreCrash, KilledSavesNeverLeaveAFileThatDoesNotLoad) {
  test_support::TempDir dir;
  test_support::isolate_configuration(dir.path());
  const std::vector<ApiKey> list{{"first", "key one"}};
  // Derivations on the caller only, so that the process forks single-threaded.
  const keys::KeyStore serial{.folder = dir.path(), .derivation_threads = 1};
  // A large further member makes every save spend most of its time writing the file, so that
  // many kills strike in the middle of a write; it must survive them too.
  const std::string padding(128 << 10, 'p');
  {
    std::ofstream file(dir.path() / "settings.dat", std::ios::binary);
    file << nlohmann::json{{"padding", padding}}.dump();
  }
  keys::save_api_keys(list, serial);
  ASSERT_EQ(keys::load_api_keys(serial), list);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> kill_after_us(0, 30000);
  constexpr int kKills = 200;
  int interrupted_writes = 0;
  for (int round = 0; round < kKills; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) keys::save_api_keys(list, serial);
    }
    // The moment of the kill is what varies; nothing waits for a result here.
    std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(keys::load_api_keys(serial), list) << "after kill " << round;
    ASSERT_EQ(test_support::read_json(dir.path() / "settings.dat")["padding"], padding);
    // A temporary left behind shows that this kill struck in the middle of a write.
    if (!test_support::entries_starting_with(dir.path(), "settings.dat.tmp-").empty()) {
      ++interrupted_writes;
    }
  }
  RecordProperty("interrupted_writes", interrupted_writes);
  // The next save sweeps what the killed writers left behind.
  keys::save_api_keys(list, serial);
  EXPECT_TRUE(test_support::entries_starting_with(dir.path(), "settings.dat.tmp-").empty());
  EXPECT_EQ(keys::load_api_keys(serial), list);
}

}  // namespace
