#include "runtime/text_cut.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

// Each text is made of the listed characters; every cut falls between two of them.
struct Characters {
  const char* what;
  std::vector<std::string> characters;
};

const std::vector<Characters>& samples() {
  static const std::vector<Characters> all = {
      {"flags", {"\U0001F1EB\U0001F1F7", "\U0001F1E9\U0001F1EA", "\U0001F1EF\U0001F1F5", "\U0001F1FA"}},
      {"Hangul jamo", {"\u1100\u1161\u11A8", "\u1100\u1100\u1161", "\uAC00\u11A8", "\u1112\u1161"}},
      {"marks", {"e\u0301\u0323", "a", "\u0915\u093F"}},
      {"emoji", {"\U0001F469\u200D\U0001F4BB", "\U0001F44D\U0001F3FD", "\u2764\uFE0F", "x"}},
      {"a prepended mark", {"\u0600\u0661", "1"}},
      {"line ends", {"\r\n", "\n", "\r"}},
      {"plain", {"a", "b", "c"}},
  };
  return all;
}

TEST(TextCut, CutsFallBetweenCharactersNeverInsideOne) {
  for (const auto& sample : samples()) {
    SCOPED_TRACE(sample.what);
    std::string whole;
    std::vector<size_t> starts;
    for (const auto& c : sample.characters) {
      starts.push_back(whole.size());
      whole += c;
    }
    EXPECT_EQ(text::characterStarts(whole), starts);
    EXPECT_EQ(text::characterCount(whole), sample.characters.size());
    for (size_t n = 0; n <= sample.characters.size() + 1; ++n) {
      std::string expected;
      for (size_t i = 0; i < n && i < sample.characters.size(); ++i) expected += sample.characters[i];
      EXPECT_EQ(text::firstCharacters(whole, n), expected) << n;
      auto cut = text::cutAfter(whole, n);
      EXPECT_EQ(cut.bytes, expected.size()) << n;
      EXPECT_EQ(cut.longer, n < sample.characters.size()) << n;
    }
    EXPECT_EQ(text::characterStarts(whole, 2), std::vector<size_t>(starts.begin(), starts.begin() + 2));
  }
}

TEST(TextCut, InvalidBytesAndEmptyText) {
  EXPECT_EQ(text::characterCount(""), 0u);
  EXPECT_TRUE(text::characterStarts("").empty());
  EXPECT_EQ(text::cutAfter("", 0).longer, false);
  // Each invalid byte is a character of its own; a cut never lands inside
  // the valid character after it.
  std::string bad = "a\xFF\xFE\xC3\xA9";
  EXPECT_EQ(text::characterCount(bad), 4u);
  EXPECT_EQ(text::firstCharacters(bad, 3), "a\xFF\xFE");
  EXPECT_EQ(text::firstCharacters(bad, 4), bad);
  // A lone lead byte at the end.
  EXPECT_EQ(text::firstCharacters("ab\xE2\x82", 2), "ab");
}

}  // namespace
}  // namespace veltrane
