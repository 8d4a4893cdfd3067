// Text that is not UTF-8 on its way into messages and JSON: each byte of an ill-formed
// sequence becomes \xHH, well-formed text (multi-byte included) is left exactly as it is, and
// json_dump writes what dump() would throw on (type_error 316), keys included.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vorlen/common/json_text.h"
#include "vorlen/common/utf8.h"

TEST(Utf8Escape, IllFormedBytesOnlyAreEscaped) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain/path.json", "plain/path.json"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"save\xff", "save\\xFF"},
      {"a\xe2\x82z", "a\\xE2\\x82z"},                // a sequence cut short
      {"\xc0\xaf", "\\xC0\\xAF"},                    // overlong
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"end\xe4\xb8", "end\\xE4\\xB8"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorlen::escape_invalid_utf8(c.in), c.out) << c.in;
}

TEST(JsonDump, EscapesWhatDumpWouldThrowOn) {
  const nlohmann::json good = {{"path", "caf\xc3\xa9"}, {"n", 1}, {"list", {"a", 2.5}}};
  EXPECT_EQ(vorlen::json_dump(good, 1), good.dump(1));
  nlohmann::ordered_json bad;
  bad["z\xff"] = {{"error", "cannot open 'm\xff/config.json'"}, {"ok", "x"}};
  bad["a"] = nlohmann::ordered_json::array({"\xfe", 3});
  EXPECT_THROW((void)bad.dump(), nlohmann::json::type_error);
  const std::string text = vorlen::json_dump(bad);
  EXPECT_EQ(text, R"({"z\\xFF":{"error":"cannot open 'm\\xFF/config.json'","ok":"x"},"a":["\\xFE",3]})");
  EXPECT_EQ(nlohmann::ordered_json::parse(text)["a"][0], "\\xFE");
}
