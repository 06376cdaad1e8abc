/*
 * Implements the shared text helpers on GLib's UTF-8 and Unicode character tables. decode is the
 * common step: it reads one character at a byte offset and turns each invalid byte into a single
 * U+FFFD step, so splitting and comparing always advance through bad input. splitAt serves both
 * lines and words with different break tests. Counting and cutting by reader-visible characters
 * are passed on to runtime/text_cut.
 */
#include "agents/tools/rules/agent_text.h"

#include <glib.h>

#include "runtime/text_cut.h"

namespace veltrane::AgentText {
namespace {

// One decoded character and its length in bytes; an invalid byte stands for
// itself with the code point 0xFFFD.
struct Decoded {
  gunichar c;
  std::size_t length;
};

Decoded decode(std::string_view text, std::size_t at) {
  // GLib returns -1 for an invalid sequence and -2 for one cut off at the end of the text; both
  // advance by exactly one byte.
  gunichar c = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {0xFFFD, 1};
  // For a valid character the length comes from GLib's lead-byte skip table, so a three-byte
  // character advances three bytes.
  return {c, static_cast<std::size_t>(g_utf8_skip[static_cast<unsigned char>(text[at])])};
}

bool isLineBreak(gunichar c) {
  // The range 0x0A to 0x0D covers line feed, vertical tab, form feed and carriage return.
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhitespace(gunichar c) { return isLineBreak(c) || c == 0x09 || g_unichar_isspace(c); }

// The non-empty pieces between characters for which `isBreak` holds.
std::vector<std::string> splitAt(std::string_view text, bool (*isBreak)(gunichar)) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    Decoded d = decode(text, at);
    if (!isBreak(d.c)) {
      at += d.length;
      continue;
    }
    // A break right after another break, such as CR then LF, leaves at equal to start, so no empty
    // piece is added; "a\r\nb" gives {"a", "b"}.
    if (at > start) out.emplace_back(text.substr(start, at - start));
    at += d.length;
    start = at;
  }
  // Text after the last break is kept; a text ending in a break adds nothing more.
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<std::string> lines(std::string_view text) { return splitAt(text, isLineBreak); }

std::string_view trimSpacesAndTabs(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  // An empty text, or one made only of spaces and tabs, gives an empty view.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> words(std::string_view text) { return splitAt(text, isWhitespace); }

bool isNumber(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool isLetterMarkOrNumber(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_NON_SPACING_MARK:
      return true;
    default:
      return isNumber(c);
  }
}

std::string lowerCased(std::string_view text) {
  // g_utf8_strdown needs valid UTF-8, so invalid text passes through unchanged.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  g_autofree gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lower;
  return out;
}

bool startsWithNumeric(std::string_view text) { return !text.empty() && isNumber(decode(text, 0).c); }

int compareNumeric(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Only ASCII digits form numeric runs; other Unicode digits fall through and compare by code
    // point below.
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      auto x = a.substr(i, ei - i), y = b.substr(j, ej - j);
      // Leading zeros are dropped, so "007" equals "7". min turns npos, for an all-zero run, into
      // the run's size, leaving it empty.
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      // After trimming, the longer run has the larger value, so "10" beats "9" without any parsing
      // and without overflow on very long runs.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    Decoded x = decode(a, i), y = decode(b, j);
    if (x.c != y.c) return x.c < y.c ? -1 : 1;
    i += x.length;
    j += y.length;
  }
  // When one text is a prefix of the other, the longer one sorts after it.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::size_t characterCount(std::string_view text) { return text::characterCount(text); }

std::string firstCharacters(std::string_view text, std::size_t count) { return text::firstCharacters(text, count); }

}  // namespace veltrane::AgentText
