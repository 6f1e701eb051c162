// Field parsing and text decoding of the TWS wire format.
#include <gtest/gtest.h>

#include "core/ibkr/tws/framing.h"
#include "core/ibkr/tws/wire.h"

namespace quillon::ibkr::tws {
namespace {

// parse_double must consume the whole text: a single leading sign and exponent form are accepted,
// while leading spaces, trailing letters and thousands separators give no value. Both the largest
// finite double written out and the overflowing "1e999" come back equal to kUnsetDouble.
TEST(TwsWire, NumbersParseWholeTextOnly) {
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {{"1.5", 1.5},
               {"+2", 2.0},
               {"-0.25", -0.25},
               {"1e3", 1000.0},
               {"abc", std::nullopt},
               {"", std::nullopt},
               {"1.5x", std::nullopt},
               {" 1", std::nullopt},
               {"1,000", std::nullopt},
               {"1.7976931348623157E308", kUnsetDouble},
               {"1e999", kUnsetDouble}};
  for (const auto& c : cases) EXPECT_EQ(parse_double(c.text), c.want) << c.text;
  EXPECT_EQ(parse_int("+42"), 42);
  EXPECT_EQ(parse_int("-7"), -7);
  EXPECT_FALSE(parse_int("4.2"));
  // A value beyond the integer range is refused.
  EXPECT_FALSE(parse_int("99999999999999999999"));
  EXPECT_FALSE(parse_int("+-5"));  // a sign, not two
  EXPECT_FALSE(parse_int("+"));
}

// Each read consumes one field, even one that throws. Here "x" throws, and the next read already
// sees the large number.
TEST(TwsWire, ReaderReportsWrongFormsAndShortMessages) {
  const std::vector<std::string_view> fields{"12",         "", "x", "1.7976931348623157E308",
                                             "2147483647", ""};
  FieldReader r(fields);
  EXPECT_EQ(r.integer(), 12);
  EXPECT_EQ(r.integer(), 0);  // empty reads as 0
  EXPECT_THROW(r.integer(), DecodeError);
  // The largest double reads as no value through number_max, and 2147483647 reads as no value
  // through integer_max.
  EXPECT_EQ(r.number_max(), std::nullopt);
  EXPECT_EQ(r.integer_max(), std::nullopt);
  EXPECT_EQ(r.number_max(), std::nullopt);
  EXPECT_TRUE(r.at_end());
  // Reading past the last field throws instead of returning an empty string.
  EXPECT_THROW(r.str(), DecodeError);
}

// number_or_empty writes an empty field for both nullopt and kUnsetDouble. frame() puts a 4-byte
// length before the payload, and for a payload this short the length sits in f[3].
TEST(TwsWire, FramesSplitBackIntoFields) {
  FieldWriter w;
  w.integer(3)
      .str("a b")
      .empty()
      .number(1.25)
      .number_or_empty(std::nullopt)
      .number_or_empty(kUnsetDouble);
  std::string f = w.frame();
  ASSERT_EQ(f.size(), 4 + w.payload().size());
  EXPECT_EQ(static_cast<unsigned char>(f[3]), w.payload().size());
  auto split = split_fields(w.payload());
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(*split, (std::vector<std::string_view>{"3", "a b", "", "1.25", "", ""}));
  // Bytes 4 to 7 are not checked here; the text after them names the version range as min..max.
  std::string hs = handshake_bytes(100, 176);
  EXPECT_EQ(hs.substr(0, 4), std::string("API\0", 4));
  EXPECT_EQ(hs.substr(8), "v100..176");
}

TEST(TwsWire, UnicodeEscapesBecomeUtf8) {
  std::pair<std::string, std::string> cases[] = {{"caf\\u00e9", "caf\xc3\xa9"},
                                                 {"\\u20ac1",
                                                  "\xe2\x82\xac"
                                                  "1"},
                                                 {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
                                                 {"bad \\u12", "bad \\u12"},
                                                 {"bad \\uZZZZ", "bad \\uZZZZ"},
                                                 {"plain", "plain"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(unescape_unicode(in), out) << in;
}

}  // namespace
}  // namespace quillon::ibkr::tws
