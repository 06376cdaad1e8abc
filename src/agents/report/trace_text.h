#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

// Text helpers of the trace events. A "character" is what a person sees as
// one: a base code point with the combining marks, variation selectors,
// joiners and modifiers that follow it, or a pair of regional indicators.

// Byte offsets where each character of valid UTF-8 `text` begins; at most
// `most` of them, the first ones.
std::vector<size_t> characterStarts(std::string_view text, size_t most = static_cast<size_t>(-1));

// Valid UTF-8: invalid bytes become U+FFFD so the text can go into JSON.
std::string validUTF8(std::string_view text);

// When the UTF-8 form of `text` is longer than `limit` bytes, its first
// `limit` characters; otherwise the whole text. Never splits a character.
std::string cutCharacters(std::string_view text, size_t limit);

// Without white space and line breaks (Unicode's) at both ends.
std::string trimmedText(std::string_view text);

// The text with every occurrence of one of `secrets`, and the token after
// any "Bearer ", replaced by "[hidden]".
std::string hideSecrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace veltrane
