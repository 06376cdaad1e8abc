#include "agents/report/trace_text.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

namespace veltrane {
namespace {

bool isRegionalIndicator(gunichar c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
bool isEmojiModifier(gunichar c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
bool isZeroWidthJoiner(gunichar c) { return c == 0x200D; }
bool isTag(gunichar c) { return c >= 0xE0020 && c <= 0xE007F; }

// True when `c` belongs to the character begun before it.
bool extendsCharacter(gunichar previous, gunichar c, int regionalRun) {
  if (previous == '\r' && c == '\n') return true;
  if (g_unichar_ismark(c) || isZeroWidthJoiner(c) || isEmojiModifier(c) || isTag(c)) return true;
  if (c >= 0xFE00 && c <= 0xFE0F) return true;  // variation selectors
  if (isZeroWidthJoiner(previous)) return true;
  if (isRegionalIndicator(c) && isRegionalIndicator(previous) && regionalRun % 2 == 1) return true;
  // Hangul syllables built from conjoining jamo (leading, vowel, trailing).
  auto type = g_unichar_break_type(c);
  auto before = g_unichar_break_type(previous);
  if ((type == G_UNICODE_BREAK_HANGUL_V_JAMO || type == G_UNICODE_BREAK_HANGUL_T_JAMO) &&
      (before == G_UNICODE_BREAK_HANGUL_L_JAMO || before == G_UNICODE_BREAK_HANGUL_V_JAMO ||
       before == G_UNICODE_BREAK_HANGUL_LV_SYLLABLE))
    return true;
  if ((type == G_UNICODE_BREAK_HANGUL_T_JAMO) &&
      (before == G_UNICODE_BREAK_HANGUL_T_JAMO || before == G_UNICODE_BREAK_HANGUL_LVT_SYLLABLE))
    return true;
  if (before == G_UNICODE_BREAK_HANGUL_L_JAMO &&
      (type == G_UNICODE_BREAK_HANGUL_L_JAMO || type == G_UNICODE_BREAK_HANGUL_LV_SYLLABLE ||
       type == G_UNICODE_BREAK_HANGUL_LVT_SYLLABLE))
    return true;
  return false;
}

bool isBlank(gunichar c) { return g_unichar_isspace(c) || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string validUTF8(std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

std::vector<size_t> characterStarts(std::string_view text, size_t most) {
  std::vector<size_t> starts;
  const char* begin = text.data();
  const char* end = begin + text.size();
  gunichar previous = 0;
  int regionalRun = 0;
  for (const char* p = begin; p < end; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (starts.empty() || !extendsCharacter(previous, c, regionalRun)) {
      // A character's start never moves once met, so the scan may stop here.
      if (starts.size() == most) break;
      starts.push_back(static_cast<size_t>(p - begin));
    }
    regionalRun = isRegionalIndicator(c) ? regionalRun + 1 : 0;
    previous = c;
  }
  return starts;
}

std::string cutCharacters(std::string_view text, size_t limit) {
  std::string valid = validUTF8(text);
  if (valid.size() <= limit) return valid;
  // Only the first `limit` characters and where the next one begins matter,
  // so a long output costs no more than its first characters.
  auto starts = characterStarts(valid, limit + 1);
  if (starts.size() <= limit) return valid;
  valid.resize(starts[limit]);
  return valid;
}

std::string trimmedText(std::string_view input) {
  std::string text = validUTF8(input);
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && isBlank(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !isBlank(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

std::string hideSecrets(std::string_view input, const std::vector<std::string>& secrets) {
  std::string text(input);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), "[hidden]");
      at += 8;
    }
  }
  // The token of an authorisation header written anywhere in the text. The
  // text is copied in runs between the tokens, not byte by byte: tool
  // outputs can be megabytes long.
  static const char kBearer[] = "bearer";
  auto isTokenByte = [](char c) { return g_ascii_isalnum(c) || (c != 0 && std::strchr("-._~+/=", c) != nullptr); };
  std::string out;
  size_t copied = 0;
  size_t i = text.find_first_of("bB");
  while (i != std::string::npos) {
    bool match = i + 6 < text.size() && g_ascii_strncasecmp(text.c_str() + i, kBearer, 6) == 0 &&
                 (i == 0 || !g_ascii_isalnum(text[i - 1])) && (text[i + 6] == ' ' || text[i + 6] == '\t');
    if (!match) {
      i = text.find_first_of("bB", i + 1);
      continue;
    }
    size_t j = i + 6;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    size_t tokenStart = j;
    while (j < text.size() && isTokenByte(text[j])) ++j;
    if (j > tokenStart) {
      out.append(text, copied, tokenStart - copied);
      out += "[hidden]";
      copied = j;
    }
    i = text.find_first_of("bB", j);
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

}  // namespace veltrane
