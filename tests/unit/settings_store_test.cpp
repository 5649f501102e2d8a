// The settings store's load results, get and insert, and its compact atomic save.
#include "platform/settings_store/settings_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/settings_store/file_io.h"
#include "settings_files.h"
#include "temp_dir.h"

namespace {

// Each test gets a fresh temporary folder. `build()` points a store at `nested/app` under it, a
// folder that does not exist yet, so a save must create it. `write()` replaces `s.dat` at the
// folder's root, which only stores built on `dir_.path()` itself read.
class SettingsStore : public ::testing::Test {
 protected:
  settings_store::Store build() {
    return settings_store::build(dir_.path() / "nested" / "app", "s.dat");
  }
  void write(const std::string& content) {
    std::ofstream(dir_.path() / "s.dat", std::ios::binary | std::ios::trunc) << content;
  }
  test_support::TempDir dir_;
};

// `levels` arrays nested inside each other.
std::string nested_arrays(std::size_t levels) {
  // For example, `nested_arrays(3)` gives "[[[]]]", three levels of nesting with nothing inside.
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST_F(SettingsStore, LoadTellsMissingUnreadableNoJsonAndNonObjectApart) {
  using settings_store::LoadStatus;
  // This store reads the root `s.dat` that `write()` fills; before any write there is no file,
  // which is told apart as `kMissing`.
  auto store = settings_store::build(dir_.path(), "s.dat");
  EXPECT_EQ(settings_store::load(store), LoadStatus::kMissing);
  // An empty file, an array and a string are all complete texts that are not objects. Broken
  // syntax, trailing text, bad UTF-8 and a lone line feed are `kNotJson`. The first nesting case
  // is one level too deep, the `{` plus `kMaxNesting` arrays, so it is `kUnreadable` rather than
  // `kNotJson`, as is the far deeper one.
  const std::pair<std::string, LoadStatus> cases[] = {
      {"", LoadStatus::kNotObject},
      {"[]", LoadStatus::kNotObject},
      {"\"text\"", LoadStatus::kNotObject},
      {"{", LoadStatus::kNotJson},
      {"{\"api_keys\":[{\"name\":\"a\"", LoadStatus::kNotJson},
      {"{\"a\":1|", LoadStatus::kNotJson},  // one bit flipped in the closing brace
      {"{} {}", LoadStatus::kNotJson},
      {"nul", LoadStatus::kNotJson},
      {"\n", LoadStatus::kNotJson},
      {"{\"a\xff\":1}", LoadStatus::kNotJson},
      {"{\"a\":\"\xed\xa0\x80\"}", LoadStatus::kNotJson},  // a surrogate as raw bytes
      {"{\"a\":01}", LoadStatus::kNotJson},
      {"{\"a\":1.}", LoadStatus::kNotJson},
      {"{\"a\":.5}", LoadStatus::kNotJson},
      {"{\"a\":+1}", LoadStatus::kNotJson},
      {"{\"a\":1e}", LoadStatus::kNotJson},
      {"{\"a\":-}", LoadStatus::kNotJson},
      {"{\"a\":\"\x01\"}", LoadStatus::kNotJson},
      {"{\"a\":\"\\u12\"}", LoadStatus::kNotJson},
      {"{\"a\":\"\\x\"}", LoadStatus::kNotJson},
      {"{\"a\":\"open}", LoadStatus::kNotJson},
      {"{\"a\":tru}", LoadStatus::kNotJson},
      {"{\"a\":nulls}", LoadStatus::kNotJson},
      {"{\"a\":1,}", LoadStatus::kNotJson},
      {"{,}", LoadStatus::kNotJson},
      {"{\"a\" 1}", LoadStatus::kNotJson},
      {"{a:1}", LoadStatus::kNotJson},
      {"{\"a\":[1,]}", LoadStatus::kNotJson},
      {"{\"a\":[1}", LoadStatus::kNotJson},
      {"{\"a\":{\"b\"}}", LoadStatus::kNotJson},
      {"{\"a\":1}\v", LoadStatus::kNotJson},
      {"{\"a\":" + nested_arrays(settings_store::kMaxNesting) + "}", LoadStatus::kUnreadable},
      {nested_arrays(100000), LoadStatus::kUnreadable},
  };
  // Every rejected content is loaded in turn into the same store, and after each one the store
  // must hold no members.
  for (const auto& [content, status] : cases) {
    write(content);
    EXPECT_EQ(settings_store::load(store), status) << content.substr(0, 40);
    EXPECT_TRUE(store.members.empty());
  }
  write(R"({"a":1,"b":{"c":[true]}})");
  ASSERT_EQ(settings_store::load(store), LoadStatus::kLoaded);
  // `take` removes the member it returns, so taking "b" a second time finds nothing, and "b" is
  // gone from `content_of` as well.
  EXPECT_EQ(settings_store::take(store, "b"), nlohmann::json::parse(R"({"c":[true]})"));
  EXPECT_EQ(settings_store::take(store, "b"), std::nullopt);
  EXPECT_EQ(settings_store::take(store, "z"), std::nullopt);
  // What is left is written compactly, without the spaces a file may have had.
  EXPECT_EQ(settings_store::content_of(store), R"({"a":1})");
  std::filesystem::remove(dir_.path() / "s.dat");
  // Something exists at the path but cannot be read as a file, so the status is `kUnreadable`, not
  // `kMissing`.
  std::filesystem::create_directory(dir_.path() / "s.dat");
  EXPECT_EQ(settings_store::load(store), LoadStatus::kUnreadable);
}

TEST_F(SettingsStore, AFileLongerThanTheBoundIsNotRead) {
  const auto file = dir_.path() / "s.dat";
  write("{}");
  // Sparse: no disk space, but every byte reads as zero.
  std::filesystem::resize_file(file, settings_store::kMaxFileBytes + 1);
  // The file was just grown to one byte past `kMaxFileBytes`, so `read_whole_file` rejects it by
  // size and hands back no bytes at all.
  const auto read = settings_store::read_whole_file(file);
  EXPECT_EQ(read.status, settings_store::ReadStatus::kUnreadable);
  EXPECT_TRUE(read.bytes.empty());
}

TEST_F(SettingsStore, NestingUpToTheBoundLoadsAndSavesAgain) {
  auto store = build();
  // Depth trace: `{` is 1, the outer `[` is 2, the nested arrays bring the innermost to
  // `kMaxNesting`, and `{"k":[]}` reaches only 4. The deepest point sits exactly at the bound, one
  // level below the rejected case in the load test.
  const std::string deepest = "[" + nested_arrays(settings_store::kMaxNesting - 2) + ",{\"k\":[]}]";
  // `merge` takes the text directly, with no file read.
  ASSERT_EQ(settings_store::merge(store, "{\"deep\":" + deepest + "}"),
            settings_store::LoadStatus::kLoaded);
  EXPECT_EQ(settings_store::content_of(store), "{\"deep\":" + deepest + "}");
}

TEST_F(SettingsStore, MembersAreWrittenBackInTheTextTheyWereReadIn) {
  auto store = build();
  // Spaces around colons and commas, a 30-digit integer, an upper-case exponent, negative zero,
  // trailing zeros, escapes in a name and a value, and a key given twice.
  const std::string file = R"({ "big" : 123456789012345678901234567890,
    "exp":1E2, "neg":-0, "float":0.1000, "esc\u0061pe":"\u00e9 \/ \" x",
    "list":[ 1 , {"a" : [ ]} ],"api_keys":[1, 2],"dup":1,"dup":2 })";
  ASSERT_EQ(settings_store::merge(store, file), settings_store::LoadStatus::kLoaded);
  ASSERT_TRUE(settings_store::insert(store, "api_keys", nlohmann::json::array({"x"})));
  const std::string written = settings_store::content_of(store);
  // Members come out in name order, and whitespace inside values is dropped while every number and
  // escape keeps its spelling. Of the two "dup" members only the last, 2, stays, and the inserted
  // `api_keys` replaces the file's [1,2].
  EXPECT_EQ(written, R"({"api_keys":["x"],"big":123456789012345678901234567890,"dup":2,)"
                     R"("esc\u0061pe":"\u00e9 \/ \" x","exp":1E2,"float":0.1000,)"
                     R"("list":[1,{"a":[]}],"neg":-0})");
  // What was written reads back to the same text.
  auto again = build();
  // Written text loaded again gives the same text, so saving twice changes nothing.
  ASSERT_EQ(settings_store::merge(again, written), settings_store::LoadStatus::kLoaded);
  EXPECT_EQ(settings_store::content_of(again), written);
}

// Values the JSON library can't hold (a number out of range, an escaped lone surrogate) are
// still JSON texts: members that hold them load and go back as they were written.
TEST_F(SettingsStore, EveryJsonTextLoadsAndIsWrittenBackAsItWas) {
  // Numbers beyond any double or 64-bit range, long digit runs, and escaped surrogates without a
  // partner, alone and nested inside an array.
  const std::string texts[] = {
      "1e400",
      "-1e400",
      std::string(400, '9'),
      "-" + std::string(400, '9') + ".5e-99999",
      R"("\ud800")",
      R"("\udc00 and \uDBFF")",
      R"([1e400,{"a":"\ud800"}])",
  };
  for (const auto& text : texts) {
    auto store = build();
    // A key that is itself an escaped lone surrogate sits next to the odd value, and a space
    // before the colon tests that only the member's value text is kept.
    const std::string file = R"({"api_keys":[],"foreign" : )" + text + R"(,"\ud800":1})";
    ASSERT_EQ(settings_store::merge(store, file), settings_store::LoadStatus::kLoaded) << text;
    // `api_keys` can be taken as JSON even though the other members hold values the library cannot
    // represent.
    EXPECT_EQ(settings_store::take(store, "api_keys"), nlohmann::json::array()) << text;
    ASSERT_TRUE(settings_store::insert(store, "api_keys", nlohmann::json::array({"x"})));
    const std::string written = settings_store::content_of(store);
    // The odd value appears byte for byte, directly after a compact `"foreign":`.
    EXPECT_NE(written.find(R"("foreign":)" + text + ","), std::string::npos) << written;
    EXPECT_NE(written.find(R"("\ud800":1)"), std::string::npos) << written;
    auto again = build();
    ASSERT_EQ(settings_store::merge(again, written), settings_store::LoadStatus::kLoaded);
    EXPECT_EQ(settings_store::content_of(again), written);
  }
}

TEST_F(SettingsStore, SaveCreatesThePrivateFolderAndWritesCompactJson) {
  auto store = build();
  ASSERT_TRUE(settings_store::insert(store, "list", nlohmann::json::array({"x y", 1})));
  // A value or a name with invalid UTF-8 is refused with false and not added, so the saved file
  // holds only "list".
  EXPECT_FALSE(settings_store::insert(store, "bad", "\xff"));
  EXPECT_FALSE(settings_store::insert(store, "\xfe", 1));
  // `save` has to create `nested/app` first, since `build()` pointed there.
  ASSERT_TRUE(settings_store::save(store));
  const auto file = dir_.path() / "nested" / "app" / "s.dat";
  EXPECT_EQ(test_support::read_file(file), R"({"list":["x y",1]})");
  // The file is private to its owner, mode 0600, and so is its folder, 0700.
  EXPECT_EQ(test_support::mode_of(file), 0600u);
  EXPECT_EQ(test_support::mode_of(file.parent_path()), 0700u);
  // No temporary or extra file with the `s.dat` prefix is left beside the result of the atomic
  // save.
  EXPECT_EQ(test_support::entries_starting_with(file.parent_path(), "s.dat"),
            std::vector<std::string>{"s.dat"});
}

TEST_F(SettingsStore, KeepCopyWritesANewNameEveryTime) {
  const auto store = settings_store::build(dir_.path(), "s.dat");
  // With no file present, `keep_copy` succeeds and writes nothing, which is why only two copies
  // are counted below.
  EXPECT_TRUE(settings_store::keep_copy(store));  // nothing to keep
  write("original");
  // Two calls on the same file must produce two distinct `s.dat.unreadable-` names, both holding
  // the original bytes.
  EXPECT_TRUE(settings_store::keep_copy(store));
  EXPECT_TRUE(settings_store::keep_copy(store));
  const auto copies = test_support::entries_starting_with(dir_.path(), "s.dat.unreadable-");
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& copy : copies)
    EXPECT_EQ(test_support::read_file(dir_.path() / copy), "original");
}

}  // namespace
