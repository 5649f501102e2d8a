// The settings store's load results, get and insert, and its compact atomic save.
#include "platform/settings_store/settings_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "settings_files.h"
#include "temp_dir.h"
#include "test_shell.h"

namespace {

class SettingsStore : public ::testing::Test {
 protected:
  settings_store::Store build() { return settings_store::build(shell_.handle(), "s.dat"); }
  void write(const std::string& content) {
    std::ofstream(dir_.path() / "s.dat", std::ios::binary | std::ios::trunc) << content;
  }
  test_support::TempDir dir_;
  test_support::TestShell shell_{dir_.path() / "nested" / "app"};
};

TEST_F(SettingsStore, LoadTellsMissingUnreadableAndNonObjectApart) {
  test_support::TestShell flat{dir_.path()};
  auto store = settings_store::build(flat.handle(), "s.dat");
  EXPECT_EQ(settings_store::load(store), settings_store::LoadStatus::kMissing);
  for (const char* content : {"", "[]", "{", "{} {}", "nul"}) {
    write(content);
    EXPECT_EQ(settings_store::load(store), settings_store::LoadStatus::kNotObject) << content;
    EXPECT_TRUE(store.members.empty());
  }
  write(R"({"a":1,"b":{"c":[true]}})");
  ASSERT_EQ(settings_store::load(store), settings_store::LoadStatus::kLoaded);
  EXPECT_EQ(settings_store::get(store, "b"), nlohmann::json::parse(R"({"c":[true]})"));
  EXPECT_EQ(settings_store::get(store, "z"), std::nullopt);
  std::filesystem::remove(dir_.path() / "s.dat");
  std::filesystem::create_directory(dir_.path() / "s.dat");
  EXPECT_EQ(settings_store::load(store), settings_store::LoadStatus::kUnreadable);
}

TEST_F(SettingsStore, SaveCreatesThePrivateFolderAndWritesCompactJson) {
  auto store = build();
  ASSERT_TRUE(settings_store::insert(store, "list", nlohmann::json::array({"x y", 1})));
  EXPECT_FALSE(settings_store::insert(store, "bad", "\xff"));
  EXPECT_FALSE(settings_store::insert(store, "\xfe", 1));
  ASSERT_TRUE(settings_store::save(store));
  const auto file = dir_.path() / "nested" / "app" / "s.dat";
  EXPECT_EQ(test_support::read_file(file), R"({"list":["x y",1]})");
  EXPECT_EQ(test_support::mode_of(file), 0600u);
  EXPECT_EQ(test_support::mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(test_support::entries_starting_with(file.parent_path(), "s.dat"),
            std::vector<std::string>{"s.dat"});
}

TEST_F(SettingsStore, KeepCopyWritesANewNameEveryTime) {
  test_support::TestShell flat{dir_.path()};
  const auto store = settings_store::build(flat.handle(), "s.dat");
  EXPECT_TRUE(settings_store::keep_copy(store));  // nothing to keep
  write("original");
  EXPECT_TRUE(settings_store::keep_copy(store));
  EXPECT_TRUE(settings_store::keep_copy(store));
  const auto copies = test_support::entries_starting_with(dir_.path(), "s.dat.unreadable-");
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& copy : copies)
    EXPECT_EQ(test_support::read_file(dir_.path() / copy), "original");
}

}  // namespace
