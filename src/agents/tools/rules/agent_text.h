#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

// Text rules shared by the agent tools: the agents' files and outputs are
// UTF-8 text that must be split, trimmed and compared the same way
// everywhere. Bytes that are not valid UTF-8 count as one character each.
namespace AgentText {

// Lines split at line feed, vertical tab, form feed, carriage return (a
// carriage return and line feed pair is one break), U+0085, U+2028 and
// U+2029; empty lines are dropped.
std::vector<std::string> lines(std::string_view text);

// Without spaces and tabs at either end.
std::string_view trimSpacesAndTabs(std::string_view text);

// The pieces between Unicode whitespace (line breaks included), none empty.
std::vector<std::string> words(std::string_view text);

// Unicode's numbers (decimal digits, letter numbers, other numbers).
bool isNumber(char32_t c);
// Unicode's letters, marks and numbers.
bool isLetterMarkOrNumber(char32_t c);

// Lower-cased by Unicode's rules (an invalid text is returned as it is).
std::string lowerCased(std::string_view text);

// Whether the first character is a Unicode numeric character.
bool startsWithNumeric(std::string_view text);

// Compares like a person reads version numbers: runs of ASCII digits compare
// by their value ("2.0.10" after "2.0.9"), everything else by code point.
// Negative, zero or positive.
int compareNumeric(std::string_view a, std::string_view b);

// Characters as a reader counts them (extended grapheme clusters, see
// runtime/text_cut.h).
std::size_t characterCount(std::string_view text);

// The first `count` characters as a reader counts them.
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace AgentText
}  // namespace veltrane
