// The ApiKey readers (text and parsed value), the list reader and the writer.
#include "keys/api_key.h"

#include <gtest/gtest.h>

namespace {

using keys::ApiKey;
using nlohmann::json;

// One row of the text-reader table. An absent key means the read must fail with exactly this
// error.
struct TextCase {
  const char* label;
  std::string text;
  std::optional<ApiKey> key;
  std::string error;  // whole message, position included
};

// The text reader accepts the object form, with free member order and unknown members of any
// nesting skipped, and the two-element array form. The first error met in reading order ends the
// read.
TEST(ApiKeyText, ReadsBothFormsAndReportsEveryErrorWithItsPosition) {
  // Columns count bytes on their line, starting from 0 before any byte. In "repeated name" the
  // second "name" key ends with its closing quote at byte 18, which is where the duplicate is
  // reported, and "empty text" reports column 0.
  const TextCase cases[] = {
      {"object", R"({"name":"a","value":"b"})", ApiKey{"a", "b"}, ""},
      {"value first", R"({"value":"b","name":"a"})", ApiKey{"a", "b"}, ""},
      {"further nested member",
       R"({"name":"a","x":[1,{"y":[null,{"z":{}}]},"s"],"value":"b","w":{"name":1}})",
       ApiKey{"a", "b"}, ""},
      {"escapes resolved", R"({"n\u0061me":"q\"\\ü","value":""})", ApiKey{"q\"\\ü", ""}, ""},
      {"whitespace around", " \t\r\n{\"name\":\"a\",\"value\":\"b\"}\n", ApiKey{"a", "b"}, ""},
      {"array", R"(["a","b"])", ApiKey{"a", "b"}, ""},
      {"array with spaces", "[ \"a\" , \"b\" ]", ApiKey{"a", "b"}, ""},
      {"empty texts", R"({"name":"","value":""})", ApiKey{"", ""}, ""},
      {"only name", R"({"name":"a"})", std::nullopt, "missing field `value` at line 1 column 12"},
      {"empty object", "{}", std::nullopt, "missing field `name` at line 1 column 2"},
      {"capital Name", R"({"Name":"a","value":"b"})", std::nullopt,
       "missing field `name` at line 1 column 24"},
      {"repeated name", R"({"name":"a","name":"a","value":"b"})", std::nullopt,
       "duplicate field `name` at line 1 column 18"},
      {"repeated value", R"({"value":"b","name":"a","value":"b"})", std::nullopt,
       "duplicate field `value` at line 1 column 31"},
      {"null value", R"({"name":"a","value":null})", std::nullopt,
       "invalid type: null, expected a string at line 1 column 24"},
      {"integer value", R"({"name":"a","value":42})", std::nullopt,
       "invalid type: integer `42`, expected a string at line 1 column 23"},
      {"negative integer", R"({"name":-7,"value":"b"})", std::nullopt,
       "invalid type: integer `-7`, expected a string at line 1 column 11"},
      {"float name", R"({"name":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected a string at line 1 column 12"},
      {"boolean", R"({"name":true})", std::nullopt,
       "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"map value", R"({"name":"a","value":{}})", std::nullopt,
       "invalid type: map, expected a string at line 1 column 21"},
      {"sequence name", R"({"name":[]})", std::nullopt,
       "invalid type: sequence, expected a string at line 1 column 9"},
      {"first error ends: value checked before missing name", R"({"value":1})", std::nullopt,
       "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"one element", R"(["a"])", std::nullopt,
       "invalid length 1, expected struct ApiKey with 2 elements at line 1 column 5"},
      {"no elements", "[]", std::nullopt,
       "invalid length 0, expected struct ApiKey with 2 elements at line 1 column 2"},
      {"element not a string", R"(["a",5])", std::nullopt,
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"three elements", R"(["a","b","c"])", std::nullopt,
       "trailing characters at line 1 column 10"},
      {"trailing comma", R"(["a","b",])", std::nullopt, "trailing comma at line 1 column 10"},
      {"trailing comma with spaces", "[\"a\",\"b\" , ]", std::nullopt,
       "trailing comma at line 1 column 12"},
      {"array cut after two", R"(["a","b")", std::nullopt,
       "EOF while parsing a list at line 1 column 8"},
      {"string", R"("abc")", std::nullopt,
       "invalid type: string \"abc\", expected struct ApiKey at line 1 column 5"},
      {"number", "12", std::nullopt,
       "invalid type: integer `12`, expected struct ApiKey at line 1 column 2"},
      {"boolean top", "false", std::nullopt,
       "invalid type: boolean `false`, expected struct ApiKey at line 1 column 5"},
      {"null top", "null", std::nullopt,
       "invalid type: null, expected struct ApiKey at line 1 column 4"},
      {"empty text", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", " \n ", std::nullopt, "EOF while parsing a value at line 2 column 1"},
      {"character after object", "{\"name\":\"a\",\"value\":\"b\"}x", std::nullopt,
       "trailing characters at line 1 column 25"},
      {"second object", "{\"name\":\"a\",\"value\":\"b\"}\n {}", std::nullopt,
       "trailing characters at line 2 column 2"},
      {"cut inside string", R"({"name":"a)", std::nullopt,
       "EOF while parsing a string at line 1 column 10"},
      {"cut inside object", R"({"name":"a")", std::nullopt,
       "EOF while parsing an object at line 1 column 11"},
      {"object trailing comma", R"({"name":"a","value":"b",})", std::nullopt,
       "trailing comma at line 1 column 25"},
  };
  // Each row checks the value, the exact message, and that the result's bool conversion matches
  // whether a key is expected.
  for (const auto& c : cases) {
    const auto result = keys::api_key_from_json_text(c.text);
    // result.value is an optional key, so this comparison checks that a key is absent as well as
    // what it contains.
    EXPECT_EQ(result.value, c.key) << c.label;
    EXPECT_EQ(result.error, c.error) << c.label;
    EXPECT_EQ(static_cast<bool>(result), c.key.has_value()) << c.label;
  }
}

// These are syntax errors rather than shape errors: each message names what the reader expected
// and the byte where it stopped. Bytes before the opening brace are not skipped, so reading stops
// at column 1, as it does for any other leading character.
TEST(ApiKeyText, MalformedTextNamesTheByteWhereReadingStopped) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF{\"name\":\"a\",\"value\":\"b\"}", "expected value at line 1 column 1"},
      {"x{\"name\":\"a\",\"value\":\"b\"}", "expected value at line 1 column 1"},
      {" \xEF\xBB\xBF{}", "expected value at line 1 column 2"},
      {"\xEF", "expected value at line 1 column 1"},
      {"\xEF\xBB{}", "expected value at line 1 column 1"},
      {R"({"name":"a","value":"b"])", "expected `,` or `}` at line 1 column 24"},
      {R"({"name":"a","value":"b","x":tru})", "expected ident at line 1 column 32"},
      {R"({"x":tru,"name":"a"})", "expected ident at line 1 column 9"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({name:1})", "key must be a string at line 1 column 2"},
      {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {R"({"x":[1,],"name":"a","value":"b"})", "trailing comma at line 1 column 9"},
      {R"({"x":-,"name":"a"})", "invalid number at line 1 column 7"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {"{\"name\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a "
       "string at line 1 column 11"},
      {"{\"name\":\"\xff\",\"value\":\"b\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"name\":\"\xC3(\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"name\":\"a\",\n\"value\":}", "expected value at line 2 column 9"},
  };
  // Only failure and the message are checked, since no row here yields a key.
  for (const auto& [text, error] : cases) {
    const auto result = keys::api_key_from_json_text(text);
    EXPECT_FALSE(result) << text;
    EXPECT_EQ(result.error, error) << text;
  }
}

// Like TextCase, but the input is an nlohmann::json value that has already been parsed.
struct ValueCase {
  const char* label;
  json value;
  std::optional<ApiKey> key;
  std::string error;  // a parsed value carries no position
};

// Values carry no positions, so messages end at the expected type. nlohmann::json objects keep
// their keys sorted, so "name" is met before "value" whatever order they were written in, as the
// "byte order" row shows with both fields invalid.
TEST(ApiKeyValue, ReadsBothFormsAndReportsBareErrors) {
  // A three-element array is refused here with a length message, while the text reader reports
  // trailing characters at the third element. Element types are checked before the count.
  const ValueCase cases[] = {
      {"object",
       {{"name", "a"}, {"value", "b"}, {"more", {1, {{"x", nullptr}}}}},
       ApiKey{"a", "b"},
       ""},
      {"array", json::array({"a", "b"}), ApiKey{"a", "b"}, ""},
      {"three elements", json::array({"a", "b", "c"}), std::nullopt,
       "invalid length 3, expected fewer elements in array"},
      {"one element", json::array({"a"}), std::nullopt,
       "invalid length 1, expected struct ApiKey with 2 elements"},
      {"no elements", json::array(), std::nullopt,
       "invalid length 0, expected struct ApiKey with 2 elements"},
      {"bad element before count", json::array({"a", 1, "c"}), std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {"name checked before value (byte order)",
       {{"value", 2}, {"name", 1}},
       std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {"missing name first", json::object(), std::nullopt, "missing field `name`"},
      {"missing value", {{"name", "a"}}, std::nullopt, "missing field `value`"},
      {"null value",
       {{"name", "a"}, {"value", nullptr}},
       std::nullopt,
       "invalid type: null, expected a string"},
      {"string", "abc", std::nullopt, "invalid type: string \"abc\", expected struct ApiKey"},
      {"number", 3.25, std::nullopt, "invalid type: floating point `3.25`, expected struct ApiKey"},
      {"boolean", true, std::nullopt, "invalid type: boolean `true`, expected struct ApiKey"},
      {"null", nullptr, std::nullopt, "invalid type: null, expected struct ApiKey"},
  };
  // Unlike the text table, there is no bool check here: each row compares only the value and the
  // bare message.
  for (const auto& c : cases) {
    const auto result = keys::api_key_from_json_value(c.value);
    EXPECT_EQ(result.value, c.key) << c.label;
    EXPECT_EQ(result.error, c.error) << c.label;
  }
}

// The list reader takes objects and pairs in one array, keeps their order and keeps repeated
// names. One bad element fails the whole list with that element's message and no index.
TEST(ApiKeyList, ReadsMixedFormsAndNeverReturnsAPartialList) {
  const auto mixed = keys::api_keys_from_json(json::array(
      {{{"name", "a"}, {"value", "1"}}, json::array({"b", "2"}), {{"value", "3"}, {"name", "a"}}}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed.value, (std::vector<ApiKey>{{"a", "1"}, {"b", "2"}, {"a", "3"}}));

  const auto third_lacks_value = keys::api_keys_from_json(json::array(
      {{{"name", "a"}, {"value", "1"}}, {{"name", "b"}, {"value", "2"}}, {{"name", "c"}}}));
  // The two good elements before the bad one are not returned, so the value stays empty rather
  // than holding part of the list.
  EXPECT_FALSE(third_lacks_value.value.has_value());
  EXPECT_EQ(third_lacks_value.error, "missing field `value`");

  // An empty array succeeds with an empty list rather than failing.
  const auto empty = keys::api_keys_from_json(json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value->empty());

  EXPECT_EQ(keys::api_keys_from_json(json::object()).error,
            "invalid type: map, expected a sequence");
  EXPECT_EQ(keys::api_keys_from_json("x").error, "invalid type: string \"x\", expected a sequence");
}

TEST(ApiKeyList, ReadsArraysLongerThanTheReservedRoom) {
  json many = json::array();
  // Builds 21900 pairs named "0" to "21899". The last name checks that no element was lost or
  // reordered at the end.
  for (int i = 0; i < 21900; ++i) many.push_back(json::array({std::to_string(i), "v"}));
  const auto keys = keys::api_keys_from_json(std::move(many));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys.value->size(), 21900u);
  EXPECT_EQ(keys.value->back().name, "21899");
}

TEST(ApiKeyJson, WritesNameThenValueAndReadsBackTheSameRecord) {
  const ApiKey key{"n \"q\" \\ ü", "v\n\t\u0001"};
  const json written = keys::api_key_to_json(key);
  // dump() with default arguments gives compact output without spaces, so it must match the
  // literal byte for byte.
  EXPECT_EQ(written.dump(), R"({"name":"n \"q\" \\ ü","value":"v\n\t\u0001"})");
  EXPECT_EQ(keys::api_key_from_json_value(written).value, key);
  EXPECT_EQ(keys::api_key_from_json_text(written.dump()).value, key);
}

}  // namespace
