// load_api_keys / save_api_keys on a real settings folder.
#include "keys/key_store.h"

#include <gtest/gtest.h>

#include "keys/pass_phrase.h"
#include "platform/password_crypto/password_crypto.h"
#include "platform/text/base64.h"
#include "settings_files.h"
#include "temp_dir.h"

#include <fstream>

namespace {

using keys::ApiKey;
using nlohmann::json;

// Works on a nested folder that doesn't exist yet, so the first save must create it. Helpers read
// back the raw stored values and the pass_phrase file.
class KeyStore : public ::testing::Test {
 protected:
  void SetUp() override { test_support::isolate_configuration(dir_.path()); }

  // Only the folder is set, so the pass phrase is the one kept in that folder's pass_phrase file.
  keys::KeyStore store() const { return {.folder = folder_}; }
  std::filesystem::path settings() const { return folder_ / "settings.dat"; }
  void write_settings(const std::string& content) const {
    std::filesystem::create_directories(folder_);
    std::ofstream(settings(), std::ios::binary | std::ios::trunc) << content;
  }
  // Returns the sealed value texts in file order, read straight from the JSON without loading
  // them.
  std::vector<std::string> stored_values() const {
    std::vector<std::string> values;
    const json file = test_support::read_json(settings());
    for (const auto& element : file["api_keys"]) {
      values.push_back(element["value"].get<std::string>());
    }
    return values;
  }
  std::string pass_phrase() const { return test_support::read_file(folder_ / "pass_phrase"); }

  test_support::TempDir dir_;
  // Two levels below the temporary folder, so the first save has to create both.
  std::filesystem::path folder_ = dir_.path() / "app" / "vq-glentfile-sender.velquor.example";
};

// Loading with no file gives an empty list and creates nothing. The first save makes the folder
// 0700 and both files 0600. It writes compact JSON in which the plain key does not appear.
TEST_F(KeyStore, NoFileLoadsEmptyAndTheFirstSaveCreatesAPrivateFolderAndFile) {
  EXPECT_EQ(keys::load_api_keys(store()), std::vector<ApiKey>{});
  EXPECT_FALSE(std::filesystem::exists(folder_));

  keys::save_api_keys({{"main", "secret-key"}}, store());
  EXPECT_EQ(test_support::mode_of(folder_), 0700u);
  EXPECT_EQ(test_support::mode_of(settings()), 0600u);
  EXPECT_EQ(test_support::mode_of(folder_ / "pass_phrase"), 0600u);
  EXPECT_EQ(pass_phrase().size(), 44u);
  const std::string content = test_support::read_file(settings());
  EXPECT_EQ(content.find_first_of(" \n"), std::string::npos) << content;
  EXPECT_EQ(content.find("secret-key"), std::string::npos);
  const json file = json::parse(content);
  ASSERT_EQ(file.size(), 1u);
  ASSERT_EQ(file["api_keys"].size(), 1u);
  EXPECT_EQ(file["api_keys"][0]["name"], "main");
  EXPECT_TRUE(test_support::entries_starting_with(folder_, "settings.dat.").empty());
  EXPECT_EQ(keys::load_api_keys(store()), (std::vector<ApiKey>{{"main", "secret-key"}}));
}

TEST_F(KeyStore, ContainersHaveTheirDocumentedSizes) {
  keys::save_api_keys({{"empty", ""}, {"long", std::string(32, 'x')}}, store());
  const auto values = stored_values();
  ASSERT_EQ(values.size(), 2u);
  // A sealed value adds 68 bytes to its plaintext: 0 bytes of key give 68, and 32 give 100. Base64
  // turns each 3 bytes into 4 characters, rounded up. So 68 bytes become 23 × 4 = 92 characters,
  // and 100 become 34 × 4 = 136.
  EXPECT_EQ(values[0].size(), 92u);
  EXPECT_EQ(values[1].size(), 136u);
  EXPECT_EQ(text::base64_decode(values[0])->size(), 68u);
  EXPECT_EQ(text::base64_decode(values[1])->size(), 100u);
  EXPECT_EQ(keys::load_api_keys(store()),
            (std::vector<ApiKey>{{"empty", ""}, {"long", std::string(32, 'x')}}));
}

// Each save seals anew, so the same list gives different value texts each time yet loads back the
// same.
TEST_F(KeyStore, EverySaveWritesNewTextsThatLoadToTheSameKeys) {
  const std::vector<ApiKey> list{{"a", "1"}, {"b", "2"}};
  keys::save_api_keys(list, store());
  const auto first = stored_values();
  keys::save_api_keys(list, store());
  const auto second = stored_values();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0], second[0]);
  EXPECT_NE(first[1], second[1]);
  EXPECT_EQ(keys::load_api_keys(store()), list);
}

TEST_F(KeyStore, TextsDuplicatesAndOrderComeBackExactly) {
  const std::vector<ApiKey> list{{"q\"uo\\te", "v\"\\ñ€𝄞"}, {"dup", "1"}, {"dup", "2"}, {"", ""}};
  keys::save_api_keys(list, store());
  EXPECT_EQ(keys::load_api_keys(store()), list);
  // Quotes, backslashes, multi-byte UTF-8, duplicate names and empty texts come back in order,
  // also with key derivation on a single thread.
  EXPECT_EQ(keys::load_api_keys({.folder = folder_, .derivation_threads = 1}), list);
}

// Members other than api_keys keep their exact text, including the long integer, 1E2, -0 and 1.50.
// The saved object lists its members sorted by name.
TEST_F(KeyStore, OtherTopLevelMembersSurviveEverySaveInTheirOwnText) {
  write_settings(R"({"theme":"dark","window":{"w":900,"h":[1,2.5,null]},"api_keys":[],)"
                 R"("n":[123456789012345678901234567890,1E2,-0,1.50]})");
  EXPECT_EQ(keys::load_api_keys(store()), std::vector<ApiKey>{});
  keys::save_api_keys({{"a", "1"}}, store());
  keys::save_api_keys({}, store());
  EXPECT_EQ(test_support::read_file(settings()),
            R"({"api_keys":[],"n":[123456789012345678901234567890,1E2,-0,1.50],)"
            R"("theme":"dark","window":{"w":900,"h":[1,2.5,null]}})");
}

// 1e400, -1e400, a 400-digit integer and a lone surrogate escape are foreign members that don't
// stop the list from loading. A later save writes each back in its original text.
TEST_F(KeyStore, ForeignMembersThatTheJsonLibraryCanNotHoldKeepTheList) {
  for (const std::string& text : {std::string("1e400"), std::string("-1e400"),
                                  std::string(400, '7'), std::string(R"("\ud800")")}) {
    keys::save_api_keys({{"a", "1"}}, store());
    std::string content = test_support::read_file(settings());
    // Inserts the member just before the saved object's closing brace.
    content.insert(content.size() - 1, ",\"foreign\":" + text);
    write_settings(content);
    EXPECT_EQ(keys::load_api_keys(store()), (std::vector<ApiKey>{{"a", "1"}})) << text;
    keys::save_api_keys({{"a", "1"}, {"b", "2"}}, store());
    EXPECT_NE(test_support::read_file(settings()).find(",\"foreign\":" + text + "}"),
              std::string::npos)
        << text;
    EXPECT_EQ(keys::load_api_keys(store()).value_or(std::vector<ApiKey>{}).size(), 2u) << text;
  }
}

// An empty file, a JSON array or a JSON string holds no list. Load gives an empty one, and save
// writes a fresh object with api_keys as its only member.
TEST_F(KeyStore, AnEmptyFileOrAValueThatIsNoObjectLoadsEmptyAndIsReplaced) {
  for (const char* content : {"[1,2]", "", "\"text\""}) {
    write_settings(content);
    EXPECT_EQ(keys::load_api_keys(store()), std::vector<ApiKey>{}) << content;
    keys::save_api_keys({{"n", "v"}}, store());
    const json file = test_support::read_json(settings());
    EXPECT_EQ(file.size(), 1u) << content;
    EXPECT_EQ(keys::load_api_keys(store()), (std::vector<ApiKey>{{"n", "v"}})) << content;
  }
}

// Cut-short text, a stray character, invalid UTF-8 in a member name or whitespace alone give
// nullopt, unlike an empty file, which loads empty.
TEST_F(KeyStore, AFileThatIsNoJsonTextGivesNoList) {
  for (const char* content : {"{\"api_keys\":[", "{\"api_keys\":[]|", "{\"api\xff\":1}", " "}) {
    write_settings(content);
    EXPECT_EQ(keys::load_api_keys(store()), std::nullopt) << content;
  }
}

TEST_F(KeyStore, AFileNestedTooDeepGivesNoListAndIsNeverReplaced) {
  // About 200 KB: 100,000 arrays inside each other, in the list and beside it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& content :
       {R"({"api_keys":)" + deep + "}", R"({"api_keys":[],"other":)" + deep + "}"}) {
    // Deep nesting, in the list or beside it, makes load refuse, and save then leaves the file as
    // it is.
    write_settings(content);
    EXPECT_EQ(keys::load_api_keys(store()), std::nullopt);
    keys::save_api_keys({{"n", "v"}}, store());
    EXPECT_EQ(test_support::read_file(settings()), content);
  }
}

// Any element that doesn't load makes the whole list nullopt, and a failed load never rewrites the
// file.
TEST_F(KeyStore, AListThatCanNotBeReadInFullGivesNoList) {
  keys::save_api_keys({{"a", "1"}}, store());
  const std::string phrase = pass_phrase();
  const std::string good = stored_values()[0];
  // Seals plain under the given phrase and Base64-encodes it as the file stores values, giving
  // containers that are well formed but fail for other reasons.
  const auto sealed = [&](std::string_view plain, const std::string& under) {
    const auto container = password_crypto::encrypt_with_password(
        {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, under);
    return text::base64_encode(*container.bytes);
  };
  const auto element = [](const std::string& value) {
    return json{{"name", "x"}, {"value", value}};
  };
  // good plus a newline still decodes but is not the canonical text. 40 bytes fall short of the 68
  // bytes every container carries.
  const std::pair<const char*, json> cases[] = {
      {"not an array", json{{"name", "x"}}},
      {"element no key", json::array({element(good), json{{"name", "y"}}})},
      {"not Base64", json::array({element(good), element("not base64!")})},
      {"non-canonical Base64", json::array({element(good + "\n")})},
      {"short container",
       json::array({element(text::base64_encode(std::vector<std::uint8_t>(40)))})},
      {"foreign pass phrase", json::array({element(good), element(sealed("k", "another phrase"))})},
      {"plaintext not UTF-8", json::array({element(sealed("\xff\xfe", phrase))})},
  };
  for (const auto& [label, api_keys] : cases) {
    write_settings(json{{"api_keys", api_keys}}.dump());
    const std::string before = test_support::read_file(settings());
    EXPECT_EQ(keys::load_api_keys(store()), std::nullopt) << label;
    EXPECT_EQ(test_support::read_file(settings()), before) << label;
  }
}

TEST_F(KeyStore, AFileThatCanNotBeReadGivesNoList) {
  // A directory at the settings path exists but can't be read, which gives nullopt rather than an
  // empty list.
  std::filesystem::create_directories(settings());  // exists, but no file to read
  EXPECT_EQ(keys::load_api_keys(store()), std::nullopt);
}

// Without the pass_phrase file the stored values can't be opened, so load gives nullopt, not the
// empty list a missing settings file gives.
TEST_F(KeyStore, AMissingPassPhraseFileMakesStoredKeysUnreadable) {
  keys::save_api_keys({{"a", "1"}}, store());
  std::filesystem::remove(folder_ / "pass_phrase");
  EXPECT_EQ(keys::load_api_keys(store()), std::nullopt);
}

// Save removes a settings.dat.tmp- leftover but keeps other names that share the settings.dat.
// prefix.
TEST_F(KeyStore, StaleTemporaryFilesAreSweptBySave) {
  std::filesystem::create_directories(folder_);
  std::ofstream(folder_ / "settings.dat.tmp-Ab12Cd") << "{\"api_";
  std::ofstream(folder_ / "settings.dat.keep") << "mine";
  keys::save_api_keys({{"a", "1"}}, store());
  EXPECT_EQ(test_support::entries_starting_with(folder_, "settings.dat."),
            std::vector<std::string>{"settings.dat.keep"});
}

TEST(KeyStoreConfigured, AConfiguredPassPhraseIsUsedAndNothingIsKept) {
  test_support::TempDir dir;
  // With a configured pass phrase, values are sealed under it directly and no pass_phrase file is
  // written. The test decrypts one value itself to show this.
  test_support::isolate_configuration(dir.path(), "configured phrase");
  const keys::KeyStore store{.folder = dir.path(), .pass_phrase = "configured phrase"};
  keys::save_api_keys({{"a", "plain"}}, store);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pass_phrase"));
  const json file = test_support::read_json(dir.path() / "settings.dat");
  const auto container = text::base64_decode(file["api_keys"][0]["value"].get<std::string>());
  const auto plain = password_crypto::decrypt_with_password(*container, "configured phrase");
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain.bytes->begin(), plain.bytes->end()), "plain");
  EXPECT_EQ(keys::load_api_keys(store), (std::vector<ApiKey>{{"a", "plain"}}));
}

}  // namespace
