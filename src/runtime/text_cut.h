#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Characters as a reader counts them: Unicode's extended grapheme clusters,
// found by ICU's character break iterator. A flag (two regional
// indicators), a Hangul syllable spelt in conjoining jamo, an emoji with its
// modifiers and joiners, a letter with its marks: each is one character, and
// no cut made here ever splits one. Text is UTF-8; an invalid byte counts as
// a character of its own.
namespace veltrane::text {

// Byte offsets where the characters of `text` begin, the first `most` of them.
std::vector<std::size_t> characterStarts(std::string_view text, std::size_t most = static_cast<std::size_t>(-1));

std::size_t characterCount(std::string_view text);

// Where the first `count` characters end, in bytes, and whether anything follows.
struct Cut {
  std::size_t bytes = 0;
  bool longer = false;
};
Cut cutAfter(std::string_view text, std::size_t count);

// The first `count` characters of `text`.
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace veltrane::text
