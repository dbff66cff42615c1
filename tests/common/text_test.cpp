/*
 * Checks the UTF-8 text helpers case by case. Trimming removes Unicode white space only at the
 * ends. Full lower-casing may lengthen the text. Megabytes are shown to one decimal. The helpers
 * also test validity, replace bad bytes, find character boundaries and compare with ASCII-only
 * case folding. Invalid bytes pass through trimming and lower-casing unchanged.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Sales \t", "Sales"},
      {"\xE3\x80\x80Sales\xC2\xA0", "Sales"},      // ideographic space, no-break space
      {"\xE2\x80\x8BSales", "\xE2\x80\x8BSales"},  // zero-width space is not White_Space
      {"a b", "a b"},
      {" \n\r\v\f", ""},
      {"", ""},
      {"\xFF ", "\xFF"},  // invalid bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(common::trim_white_space(c.in), c.out) << c.in;
}

TEST(ToLowerFull, UsesTheFullMappingAndKeepsInvalidBytes) {
  EXPECT_EQ(common::to_lower_full("SALES.ZIP"), "sales.zip");
  EXPECT_EQ(common::to_lower_full("\xC4\xB0stanbul"), "i\xCC\x87stanbul");  // dotted capital I grows
  EXPECT_EQ(common::to_lower_full("A\xFFZ"), "a\xFFz");
  EXPECT_EQ(common::to_lower_full(""), "");
}

// Ties are exact halves. 262144 bytes is 0.25 MiB, which rounds to the even 0.2. 786432 bytes is
// 0.75 MiB, which rounds to 0.8. 1572864 bytes is exactly 1.5 MiB, so no rounding is needed.
TEST(FormatMegabytes, OneDecimalWithTiesToEven) {
  struct Case {
    std::uint64_t bytes;
    const char* shown;
  } cases[] = {
      {0, "0.0"}, {262144, "0.2"}, {786432, "0.8"}, {1572864, "1.5"}, {1048576, "1.0"}, {104857600, "100.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::format_megabytes(c.bytes), c.shown) << c.bytes;
}

TEST(Utf8, ValidityAndReplacement) {
  EXPECT_TRUE(common::is_valid_utf8("Gr\xC3\xBC\xC3\x9F"));
  EXPECT_FALSE(common::is_valid_utf8("a\xC3"));
  EXPECT_EQ(common::to_valid_utf8("a\xFF"
                                  "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf8, BoundariesNeverSplitACharacter) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, e acute (2 bytes), an emoji (4 bytes), z
  const struct {
    std::size_t index, before, after;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 3}, {3, 3, 3}, {4, 3, 7}, {6, 3, 7}, {7, 7, 7}, {8, 8, 8}, {99, 8, 8}};
  // before moves an index inside a character down to that character's first byte, and after moves
  // it up to the next character's start. For example, index 4 lies inside the emoji at 3..6,
  // giving 3 and 7. Indexes past the end clamp to 8, the text's size.
  for (const auto& c : cases) {
    EXPECT_EQ(common::utf8_boundary_before(text, c.index), c.before) << c.index;
    EXPECT_EQ(common::utf8_boundary_after(text, c.index), c.after) << c.index;
  }
}

TEST(AsciiCompare, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(common::ascii_iequals("LocalHost", "localhost"));
  EXPECT_FALSE(common::ascii_iequals("localhost ", "localhost"));
  EXPECT_FALSE(common::ascii_iequals("\xC3\x84", "\xC3\xA4"));
}

}  // namespace
