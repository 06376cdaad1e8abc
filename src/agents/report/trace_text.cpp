#include "agents/report/trace_text.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/text_cut.h"

namespace veltrane {
namespace {

bool isBlank(gunichar c) { return g_unichar_isspace(c) || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string validUTF8(std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  g_autofree gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  return out;
}

std::vector<size_t> characterStarts(std::string_view text, size_t most) { return text::characterStarts(text, most); }

std::string cutCharacters(std::string_view text, size_t limit) {
  std::string valid = validUTF8(text);
  if (valid.size() <= limit) return valid;
  // Only the first `limit` characters and where the next one begins matter,
  // so a long output costs no more than its first characters.
  valid.resize(text::cutAfter(valid, limit).bytes);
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

std::string trimmedEnd(std::string_view input) {
  std::string text = validUTF8(input);
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !isBlank(g_utf8_get_char(last))) break;
    end = last;
  }
  text.resize(static_cast<size_t>(end - begin));
  return text;
}

std::string hideSecrets(std::string_view input, const std::vector<std::string>& secrets) {
  SecretFilter filter(secrets);
  filter.feed(input);
  filter.finish();
  return filter.take();
}

namespace {

constexpr std::string_view kBearer = "bearer";
constexpr std::string_view kAuthorization = "authorization";
constexpr std::string_view kHidden = "[hidden]";
// A token glued to "Bearer" counts from this length, so that words such as
// "bearers" stay.
constexpr size_t kGluedTokenLeast = 8;

bool isTokenByte(char c) { return g_ascii_isalnum(c) || (c != 0 && std::strchr("-._~+/=", c) != nullptr); }
bool isBlankByte(char c) { return c == ' ' || c == '\t'; }

// How far `text` from `at` matches `word` without regard to case: the whole
// word, a part cut short by the end of the text, or not at all.
enum class Prefix { none, partial, whole };
Prefix caseInsensitivePrefix(std::string_view text, size_t at, std::string_view word) {
  size_t n = std::min(word.size(), text.size() - at);
  if (g_ascii_strncasecmp(text.data() + at, word.data(), n) != 0) return Prefix::none;
  return n == word.size() ? Prefix::whole : Prefix::partial;
}

}  // namespace

// What is found at one place of the held-back text.
struct SecretFilter::Match {
  enum class Kind {
    none,       // nothing starts here
    undecided,  // something may start here: hold back from here
    hide        // keep `keep` bytes, then "[hidden]" for the bytes up to `end`
  };
  Kind kind = Kind::none;
  size_t keep = 0;
  size_t end = 0;
  bool open = false;  // the hidden token may go on in the next piece
};

SecretFilter::SecretFilter(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
  starts_ = "aAbB";
  for (const auto& secret : secrets_)
    if (starts_.find(secret[0]) == std::string::npos) starts_ += secret[0];
}

SecretFilter::Match SecretFilter::matchAt(size_t i, bool final) const {
  using Kind = Match::Kind;
  const std::string& text = pending_;
  const size_t n = text.size();
  bool held = false;

  // The worker's keys, whole or (until more text comes) begun.
  const std::string* whole = nullptr;
  for (const auto& secret : secrets_) {
    size_t avail = std::min(secret.size(), n - i);
    if (text.compare(i, avail, secret, 0, avail) != 0) continue;
    if (avail == secret.size()) {
      if (!whole || secret.size() > whole->size()) whole = &secret;
    } else if (!final) {
      held = true;
    }
  }
  if (held) return {Kind::undecided};
  if (whole) return {Kind::hide, 0, i + whole->size(), false};

  char before = i > 0 ? text[i - 1] : previous_;
  if (g_ascii_isalnum(before)) return {};

  // A credential after blanks or glued on; `from` is where it may begin.
  auto token = [&](size_t from, bool glued) -> Match {
    size_t j = from;
    while (j < n && isTokenByte(text[j])) ++j;
    size_t length = j - from;
    bool enough = length >= (glued ? kGluedTokenLeast : 1);
    if (j == n && !final) {
      if (!enough) return {Kind::undecided};
      return {Kind::hide, from - i, n, true};
    }
    if (!enough) return {};
    return {Kind::hide, from - i, j, false};
  };

  switch (caseInsensitivePrefix(text, i, kAuthorization)) {
    case Prefix::partial:
      if (!final) return {Kind::undecided};
      break;
    case Prefix::whole: {
      // "Authorization" ["'] blanks (":" or "=") blanks ["'] [scheme blanks] credential
      size_t j = i + kAuthorization.size();
      if (j < n && (text[j] == '"' || text[j] == '\'')) ++j;
      while (j < n && isBlankByte(text[j])) ++j;
      if (j == n) return final ? Match{} : Match{Kind::undecided};
      if (text[j] != ':' && text[j] != '=') break;
      ++j;
      while (j < n && isBlankByte(text[j])) ++j;
      if (j < n && (text[j] == '"' || text[j] == '\'')) ++j;
      size_t first = j;
      while (j < n && isTokenByte(text[j])) ++j;
      if (j == n && !final) return {Kind::undecided};
      if (j == first) break;
      bool scheme = std::all_of(text.begin() + static_cast<long>(first), text.begin() + static_cast<long>(j),
                                [](char c) { return g_ascii_isalpha(c); });
      if (scheme && j < n && isBlankByte(text[j])) {
        size_t k = j;
        while (k < n && isBlankByte(text[k])) ++k;
        if (k == n && !final) return {Kind::undecided};
        Match credential = token(k, false);
        if (credential.kind != Kind::none) return credential;
      }
      return {Kind::hide, first - i, j, false};
    }
    case Prefix::none:
      break;
  }

  switch (caseInsensitivePrefix(text, i, kBearer)) {
    case Prefix::partial:
      return final ? Match{} : Match{Kind::undecided};
    case Prefix::whole: {
      size_t j = i + kBearer.size();
      while (j < n && isBlankByte(text[j])) ++j;
      bool glued = j == i + kBearer.size();
      if (j == n && !glued && !final) return {Kind::undecided};
      return token(j, glued);
    }
    case Prefix::none:
      break;
  }
  return {};
}

void SecretFilter::process(bool final) {
  const size_t n = pending_.size();
  size_t copied = 0;
  size_t i = 0;
  while (i < n) {
    i = pending_.find_first_of(starts_, i);
    if (i == std::string::npos) {
      i = n;
      break;
    }
    Match m = matchAt(i, final);
    if (m.kind == Match::Kind::undecided) break;
    if (m.kind == Match::Kind::none) {
      ++i;
      continue;
    }
    output_.append(pending_, copied, i + m.keep - copied);
    output_ += kHidden;
    i = copied = m.end;
    if (m.open) skipping_ = true;
  }
  if (final) i = n;
  output_.append(pending_, copied, i - copied);
  if (i > 0) previous_ = pending_[i - 1];
  pending_.erase(0, i);
}

void SecretFilter::feed(std::string_view text) {
  if (skipping_) {
    size_t k = 0;
    while (k < text.size() && isTokenByte(text[k])) ++k;
    if (k > 0) previous_ = text[k - 1];
    text.remove_prefix(k);
    if (text.empty()) return;
    skipping_ = false;
  }
  pending_.append(text);
  process(false);
}

void SecretFilter::finish() {
  skipping_ = false;
  process(true);
}

std::string SecretFilter::take() { return std::exchange(output_, {}); }

size_t CharacterCut::take(std::string_view piece) {
  if (full_ || piece.empty()) return 0;
  // The last character so far may go on in this piece (a mark, the second
  // half of a flag): it is read again together with the piece. It began
  // where the break rules start afresh, so reading from there finds the
  // same breaks as reading the whole text would.
  std::string text = open_;
  text.append(piece);
  size_t carried = open_.size();
  auto starts = text::characterStarts(text, limit_ - count_ + 2);
  size_t i = carried > 0 ? 1 : 0;  // the carried character is counted already
  for (; i < starts.size(); ++i) {
    if (count_ == limit_) {
      full_ = true;
      open_.clear();
      return starts[i] - carried;
    }
    ++count_;
  }
  size_t last = starts.empty() ? 0 : starts.back();
  // A character that goes on and on (mark after mark) is closed after a
  // while, so that each piece costs in proportion to its own size.
  open_ = text.size() - last <= kOpenMost ? text.substr(last) : std::string();
  return piece.size();
}

}  // namespace veltrane
