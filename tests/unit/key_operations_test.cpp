// The four key operations and their events, through the test shell and a real settings
// folder.
#include "keys/key_operations.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "app/app_handle.h"
#include "app/key_context.h"
#include "app/watched_file_cell.h"
#include "glentfile/watched_file.h"
#include "keys/key_store.h"
#include "platform/runtime/fatal.h"
#include "platform/shell/page_events.h"
#include "settings_files.h"
#include "temp_dir.h"
#include "test_shell.h"

namespace {

using keys::ApiKey;
using test_support::EmittedEvent;

// Points configuration at a fresh temporary folder and fills the app handle with a test shell.
// Each key operation then reads and writes a real settings.dat there, and its emitted events can
// be read back from the shell.
class KeyOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Configuration is isolated to dir_ before the handle is filled, so settings.dat and
    // pass_phrase are found directly in dir_.
    test_support::isolate_configuration(dir_.path());
    // ASSERT stops the test if the handle can't be filled, since every operation below goes
    // through it.
    ASSERT_TRUE(app::APP_HANDLE().fill(shell_.handle()));
  }

  // list is already JSON text, and selected is inserted unescaped, so callers pass only plain
  // names as the selection.
  static std::string names(const std::string& list, const std::string& selected) {
    return "{\"names\":" + list + ",\"selected\":\"" + selected + "\"}";
  }
  static EmittedEvent names_event(const std::string& list, const std::string& selected) {
    return {shell::kSetApiKeyNames, names(list, selected)};
  }
  // Runs `operation` and returns the events it emitted.
  template <typename Operation>
  std::vector<EmittedEvent> events_of(Operation&& operation) {
    // Clearing first keeps events from earlier calls out of the result.
    shell_.clear_events();
    operation();
    return shell_.events();
  }
  // The single event every select in these tests is expected to emit.
  static std::vector<EmittedEvent> storage_area_na() { return {{shell::kStorageArea, "na"}}; }
  // Locks the watched-file cell just long enough to copy out the StateRef; callers then lock the
  // state itself through ->lock().
  static glentfile::StateRef state() { return *app::WATCHED_FILE().lock(); }
  std::filesystem::path settings() const { return dir_.path() / "settings.dat"; }

  test_support::TempDir dir_;
  // Declared after dir_ because members are initialised in declaration order, so the shell is
  // built on an already created folder.
  test_support::TestShell shell_{dir_.path()};
};

TEST_F(KeyOperations, AddKeepsEveryRecordAndSelectsTheNewName) {
  EXPECT_EQ(events_of([] {
              keys::add_api_key(app::key_context(), {"work", "k1"});
            }),
            std::vector{names_event(R"(["work"])", "work")});
  // A second record under an existing name is appended, not replacing the first, so the list can
  // hold duplicate names.
  EXPECT_EQ(events_of([] {
              keys::add_api_key(app::key_context(), {"work", "k2"});
            }),
            std::vector{names_event(R"(["work","work"])", "work")});
  EXPECT_EQ(keys::load_api_keys(app::key_store()),
            (std::vector<ApiKey>{{"work", "k1"}, {"work", "k2"}}));

  // Two records of one name: selecting it sets no key.
  keys::select_api_key(app::key_context(), "work");
  // With two records of the name the choice is ambiguous, so api_key stays empty.
  EXPECT_EQ(state()->lock()->api_key, "");

  // Delete removes every record of the name, both here. The file then holds only an empty api_keys
  // array.
  EXPECT_EQ(events_of([] { keys::delete_api_key(app::key_context(), "work"); }),
            std::vector{names_event("[]", "")});
  EXPECT_EQ(keys::load_api_keys(app::key_store()), std::vector<ApiKey>{});
  EXPECT_EQ(test_support::read_file(settings()), R"({"api_keys":[]})");
}

// With no settings file, delete emits nothing and creates no file.
TEST_F(KeyOperations, DeleteWithNoKeyStoredSendsNothingAndWritesNothing) {
  EXPECT_TRUE(events_of([] { keys::delete_api_key(app::key_context(), "any"); }).empty());
  EXPECT_FALSE(std::filesystem::exists(settings()));
}

TEST_F(KeyOperations, DeletingAnUnknownNameSavesTheListAgainAndSelectsNone) {
  keys::add_api_key(app::key_context(), {"a", "1"});
  const std::string before = test_support::read_file(settings());
  // A name not in the list still saves and clears the selection. The file's bytes change though
  // the list is the same, since each save seals the values anew.
  EXPECT_EQ(
      events_of([] { keys::delete_api_key(app::key_context(), "No key (local sharing only)"); }),
      std::vector{names_event(R"(["a"])", "")});
  EXPECT_NE(test_support::read_file(settings()), before);
  EXPECT_EQ(keys::load_api_keys(app::key_store()), (std::vector<ApiKey>{{"a", "1"}}));
}

// With no file path in the state, select sets the key but leaves online_checked and file_changed
// as they were.
TEST_F(KeyOperations, SelectWithoutAFileSetsTheKeyAndAsksForNoRecheck) {
  keys::add_api_key(app::key_context(), {"a", "secret"});
  state()->lock()->online_checked = true;
  EXPECT_EQ(events_of([] { keys::select_api_key(app::key_context(), "a"); }), storage_area_na());
  const auto s = state()->lock();
  EXPECT_EQ(s->api_key, "secret");
  EXPECT_TRUE(s->online_checked);
  EXPECT_FALSE(s->file_changed);
}

TEST_F(KeyOperations, SelectWithAFileChosenAsksForANewCheckAndUpload) {
  keys::add_api_key(app::key_context(), {"a", "one"});
  keys::add_api_key(app::key_context(), {"b", "two"});
  {
    auto s = state()->lock();
    s->path = dir_.path() / "match.dvw";
    s->online_checked = true;
  }
  // Each round resets both flags first, so even selecting the same key again must clear
  // online_checked and set file_changed while a path is set.
  for (const auto& [name, value] :
       {std::pair{"a", "one"}, std::pair{"a", "one"}, std::pair{"b", "two"}}) {
    {
      auto s = state()->lock();
      s->online_checked = true;
      s->file_changed = false;
    }
    EXPECT_EQ(events_of([name = name] { keys::select_api_key(app::key_context(), name); }),
              storage_area_na());
    const auto s = state()->lock();
    EXPECT_EQ(s->api_key, value);
    EXPECT_FALSE(s->online_checked);
    EXPECT_TRUE(s->file_changed);
  }
}

// Select and delete match names exactly: other case or surrounding spaces make a different name,
// so "key" neither selects nor deletes "Key".
TEST_F(KeyOperations, NamesAreComparedByteForByte) {
  keys::add_api_key(app::key_context(), {"Key", "v"});
  for (const char* other : {"key", "Key ", " Key", "KEY"}) {
    keys::select_api_key(app::key_context(), other);
    EXPECT_EQ(state()->lock()->api_key, "") << other;
  }
  keys::select_api_key(app::key_context(), "Key");
  EXPECT_EQ(state()->lock()->api_key, "v");
  keys::delete_api_key(app::key_context(), "key");
  EXPECT_EQ(keys::load_api_keys(app::key_store()), (std::vector<ApiKey>{{"Key", "v"}}));
}

// The selection is sent as given even when no record has it. Stored names are JSON-escaped: quotes
// and backslash get escapes, and the closing script tag is passed through as it is.
TEST_F(KeyOperations, NamesMessageEscapesAndSendsTheSelectionUnchecked) {
  EXPECT_EQ(events_of([] { keys::send_api_key_names(app::key_context(), "not stored"); }),
            std::vector{names_event("[]", "not stored")});
  keys::add_api_key(app::key_context(), {"say \"hi\" \\ </script>", "v"});
  EXPECT_EQ(events_of([] { keys::send_api_key_names(app::key_context(), ""); }),
            std::vector{names_event(R"(["say \"hi\" \\ </script>"])", "")});
}

// The JSON parses, but its stored value doesn't load, so the list counts as unreadable and the
// names go out empty.
TEST_F(KeyOperations, AnUnreadableListIsKeptBesideBeforeAddReplacesIt) {
  const std::string unreadable = R"({"api_keys":[{"name":"old","value":"AAAA"}],"other":1})";
  { std::ofstream(settings(), std::ios::binary) << unreadable; }
  EXPECT_EQ(events_of([] { keys::send_api_key_names(app::key_context(), ""); }),
            std::vector{names_event("[]", "")});

  // Before add overwrites the unreadable list, the old file is copied beside it under a
  // settings.dat.unreadable- name with mode 0600. Members other than api_keys carry over into the
  // new file.
  EXPECT_EQ(events_of([] {
              keys::add_api_key(app::key_context(), {"new", "v"});
            }),
            std::vector{names_event(R"(["new"])", "new")});
  const auto kept = test_support::entries_starting_with(dir_.path(), "settings.dat.unreadable-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test_support::read_file(dir_.path() / kept[0]), unreadable);
  EXPECT_EQ(test_support::mode_of(dir_.path() / kept[0]), 0600u);
  EXPECT_EQ(keys::load_api_keys(app::key_store()), (std::vector<ApiKey>{{"new", "v"}}));
  EXPECT_EQ(test_support::read_json(settings())["other"], 1);
}

TEST_F(KeyOperations, AFileThatIsNoJsonTextIsKeptBesideBeforeAddReplacesIt) {
  const std::string good = R"({"api_keys":[{"name":"old","value":"AAAA"}]})";
  // Text that is no JSON at all is also copied aside before add replaces it. The folder is rebuilt
  // each round, so exactly one copy is expected.
  for (const std::string& damaged : {good.substr(0, good.size() - 5),           // cut short
                                     good.substr(0, good.size() - 1) + "|"}) {  // one bit off
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    { std::ofstream(settings(), std::ios::binary) << damaged; }
    EXPECT_EQ(events_of([] {
                keys::add_api_key(app::key_context(), {"new", "v"});
              }),
              std::vector{names_event(R"(["new"])", "new")});
    const auto kept = test_support::entries_starting_with(dir_.path(), "settings.dat.unreadable-");
    ASSERT_EQ(kept.size(), 1u) << damaged;
    EXPECT_EQ(test_support::read_file(dir_.path() / kept[0]), damaged);
    EXPECT_EQ(keys::load_api_keys(app::key_store()), (std::vector<ApiKey>{{"new", "v"}}));
  }
}

// An empty file or JSON that isn't an object holds no list to lose, so add replaces it without a
// copy.
TEST_F(KeyOperations, AnEmptyFileOrANonObjectIsReplacedWithoutACopy) {
  for (const char* content : {"", "[1,2]"}) {
    { std::ofstream(settings(), std::ios::binary | std::ios::trunc) << content; }
    keys::add_api_key(app::key_context(), {"new", "v"});
    EXPECT_EQ(keys::load_api_keys(app::key_store()), (std::vector<ApiKey>{{"new", "v"}}))
        << content;
    EXPECT_TRUE(
        test_support::entries_starting_with(dir_.path(), "settings.dat.unreadable-").empty())
        << content;
    // Removing the file lets the next content start from no settings at all.
    std::filesystem::remove(settings());
  }
}

// Delete never rewrites a list it couldn't read. Here api_keys is not an array, or the value
// doesn't load, or the file is cut short; each leaves the bytes untouched with no copy made.
TEST_F(KeyOperations, DeletingWhileTheListCanNotBeReadChangesNothing) {
  for (const char* content :
       {R"({"api_keys":{"not":"a list"}})", R"({"api_keys":[{"name":"x","value":"AAAA"}]})",
        R"({"api_keys":[{"name":"x","value":"AAAA"})"}) {
    { std::ofstream(settings(), std::ios::binary | std::ios::trunc) << content; }
    EXPECT_EQ(events_of([] { keys::delete_api_key(app::key_context(), "x"); }),
              std::vector{names_event("[]", "")});
    EXPECT_EQ(test_support::read_file(settings()), content);
    EXPECT_TRUE(
        test_support::entries_starting_with(dir_.path(), "settings.dat.unreadable-").empty())
        << content;
  }
}

// Nesting this deep must not crash any operation. Each operation treats the file as unreadable and
// leaves it byte for byte, with no aside copy and no temporary file.
TEST_F(KeyOperations, ADeeplyNestedFileNeitherCrashesNorIsReplaced) {
  // About 200 KB: 100,000 arrays inside each other, in the list and beside it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& content :
       {R"({"api_keys":)" + deep + "}", R"({"api_keys":[],"other":)" + deep + "}"}) {
    { std::ofstream(settings(), std::ios::binary | std::ios::trunc) << content; }
    EXPECT_EQ(events_of([] { keys::send_api_key_names(app::key_context(), ""); }),
              std::vector{names_event("[]", "")});
    // Add reports the new name as selected, but the names list stays empty because the unreadable
    // list is not replaced.
    EXPECT_EQ(events_of([] {
                keys::add_api_key(app::key_context(), {"new", "v"});
              }),
              std::vector{names_event("[]", "new")});
    EXPECT_EQ(events_of([] { keys::delete_api_key(app::key_context(), "new"); }),
              std::vector{names_event("[]", "")});
    EXPECT_EQ(events_of([] { keys::select_api_key(app::key_context(), "new"); }),
              storage_area_na());
    EXPECT_EQ(test_support::read_file(settings()), content);
    EXPECT_TRUE(test_support::entries_starting_with(dir_.path(), "settings.dat.").empty());
  }
}

TEST_F(KeyOperations, AFileThatCanNotBeCopiedIsNeverReplaced) {
  // A directory in place of settings.dat exists but can't be read as a file or copied aside, so
  // add leaves it and only reports the name.
  std::filesystem::create_directories(settings() / "inside");  // exists, can't be read
  EXPECT_EQ(events_of([] {
              keys::add_api_key(app::key_context(), {"new", "v"});
            }),
            std::vector{names_event("[]", "new")});
  EXPECT_TRUE(std::filesystem::exists(settings() / "inside"));
}

// A FIFO or a device in place of the file is a list that can't be read, left as it is.
TEST_F(KeyOperations, ASettingsFileThatIsNoRegularFileIsNeverReplaced) {
  const auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& special : {fifo, std::filesystem::path("/dev/null")}) {
    std::filesystem::remove(settings());
    // settings.dat becomes a symlink to a FIFO, then to /dev/null. Add must neither block on the
    // FIFO nor replace the link.
    std::filesystem::create_symlink(special, settings());
    // Runs on another thread so a blocked open shows up as a timeout of the 30-second wait instead
    // of hanging the test.
    auto adding = std::async(std::launch::async, [this] {
      return events_of([] { keys::add_api_key(app::key_context(), {"new", "v"}); });
    });
    const bool returned = adding.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // A reader blocked in opening the FIFO goes on once a writer has come and gone.
    while (adding.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      // A non-blocking write end opened and closed releases a reader stuck on the FIFO. The future
      // can then always finish, even when the check above failed.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(returned) << special << ": the operation blocked";
    EXPECT_EQ(adding.get(), std::vector{names_event("[]", "new")}) << special;
    EXPECT_TRUE(std::filesystem::is_symlink(settings())) << special << " was replaced";
    EXPECT_TRUE(test_support::entries_starting_with(dir_.path(), "settings.dat.").empty());
  }
}

// An empty pass_phrase file, or a folder by that name, leaves no phrase to seal a new list under.
// Four adds then neither copy the old list aside nor change settings.dat.
TEST_F(KeyOperations, WithoutAPassPhraseToSaveUnderAddKeepsNoCopy) {
  const std::string stored = R"({"api_keys":[{"name":"old","value":"AAAA"}]})";
  const auto empty_phrase = [&] { std::ofstream(dir_.path() / "pass_phrase"); };
  const auto unreadable_phrase = [&] {
    std::filesystem::create_directory(dir_.path() / "pass_phrase");
  };
  for (const auto& make_phrase :
       std::vector<std::function<void()>>{empty_phrase, unreadable_phrase}) {
    std::filesystem::remove_all(dir_.path() / "pass_phrase");
    make_phrase();
    { std::ofstream(settings(), std::ios::binary | std::ios::trunc) << stored; }
    for (int add = 0; add < 4; ++add) keys::add_api_key(app::key_context(), {"new", "v"});
    EXPECT_TRUE(
        test_support::entries_starting_with(dir_.path(), "settings.dat.unreadable-").empty());
    EXPECT_EQ(test_support::read_file(settings()), stored);
  }
}

// What a write killed between its temporary file and the rename leaves behind, of each kind
// of file: only such names of our own go, and only by an operation that holds the lock.
TEST_F(KeyOperations, LeftoversOfInterruptedWritesGoWithTheNextAddOrDelete) {
  // Leftovers are base names followed by .tmp- and six characters, including those of aside
  // copies, with or without a -1 suffix.
  const std::vector<std::string> leftovers{"settings.dat.tmp-Ab12Cd", "pass_phrase.tmp-Xy34Zw",
                                           "settings.dat.unreadable-20260101T000000Z.tmp-Qw12Er",
                                           "settings.dat.unreadable-20260101T000000Z-1.tmp-Rt56Yu"};
  // Names the sweep must keep: another base name, seven characters after tmp-, an aside copy that
  // is no temporary, and a directory whose name fits the pattern.
  const std::vector<std::string> kept{"notes.tmp-Ab12Cd", "pass_phrase.tmp-Ab12Cd7",
                                      "settings.dat.unreadable-20260101T000000Z",
                                      "settings.dat.tmp-Folder"};
  for (const bool deleting : {false, true}) {
    keys::add_api_key(app::key_context(), {"first", "v"});
    for (const auto& name : leftovers) std::ofstream(dir_.path() / name) << "part";
    // A kill after the link of a new pass phrase leaves a second name for it.
    std::filesystem::remove(dir_.path() / "pass_phrase.tmp-Xy34Zw");
    // The leftover becomes a second name of the live pass_phrase. Sweeping it must drop only that
    // name, keeping the phrase the list is sealed under.
    std::filesystem::create_hard_link(dir_.path() / "pass_phrase",
                                      dir_.path() / "pass_phrase.tmp-Xy34Zw");
    for (const auto& name : kept) {
      if (name.ends_with("Folder")) {
        std::filesystem::create_directories(dir_.path() / name);
      } else {
        std::ofstream(dir_.path() / name) << "mine";
      }
    }
    // Sending names and selecting don't sweep; only the add or delete that follows does.
    keys::send_api_key_names(app::key_context(), "");
    keys::select_api_key(app::key_context(), "first");
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / leftovers[0]))
        << "only operations that save sweep";
    if (deleting) {
      keys::delete_api_key(app::key_context(), "first");
    } else {
      keys::add_api_key(app::key_context(), {"second", "v"});
    }
    for (const auto& name : leftovers) {
      EXPECT_FALSE(std::filesystem::exists(dir_.path() / name)) << name;
    }
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir_.path() / name)) << name;
    // Rebuilding the folder lets the delete round start from the same empty state.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
  }
}

// With emission failing, add still saves before throwing runtime::Fatal, and select still sets the
// key. Each operation's effect comes before its emission.
TEST_F(KeyOperations, AFailedEmissionEndsTheOperationAfterTheSave) {
  shell_.fail_emissions(true);
  EXPECT_THROW(keys::add_api_key(app::key_context(), {"a", "1"}), runtime::Fatal);
  EXPECT_EQ(keys::load_api_keys(app::key_store()), (std::vector<ApiKey>{{"a", "1"}}));
  EXPECT_THROW(keys::select_api_key(app::key_context(), "a"), runtime::Fatal);
  EXPECT_EQ(state()->lock()->api_key, "1");
}

}  // namespace
