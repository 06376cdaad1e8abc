#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

// Text helpers of the trace events. A "character" is what a person sees as
// one: an extended grapheme cluster (runtime/text_cut.h).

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

// Without white space and line breaks (Unicode's) at the end only.
std::string trimmedEnd(std::string_view text);

// The text with "[hidden]" in place of every occurrence of one of `secrets`,
// of the token after a word "Bearer" (after blanks, or glued on when it is 8
// bytes or longer), and of the credential of an "Authorization:" header of
// any scheme ("Authorization: Basic [hidden]", "Authorization: [hidden]").
std::string hideSecrets(std::string_view text, const std::vector<std::string>& secrets);

// `hideSecrets` for text that arrives in pieces. What could still turn into
// a secret (the first characters of a key, "Bear", "Authorization: Basic",
// a token that may go on) is held back until it is complete or ruled out, so
// no part of a secret is ever in the output. Each piece costs in proportion
// to its own size and what is held back, not to the text before it.
class SecretFilter {
 public:
  explicit SecretFilter(std::vector<std::string> secrets);
  // Valid UTF-8 only.
  void feed(std::string_view text);
  // The text has ended: what was held back is settled too.
  void finish();
  // The output settled since the last call.
  std::string take();

 private:
  struct Match;
  Match matchAt(size_t i, bool final) const;
  void process(bool final);

  std::vector<std::string> secrets_;
  std::string starts_;    // bytes that may begin a match
  std::string pending_;   // held back
  std::string output_;    // settled, not taken yet
  char previous_ = 0;     // the input byte before `pending_`
  bool skipping_ = false; // inside a token already replaced
};

// Where text that arrives in pieces is cut after `limit` characters: how
// much of each piece belongs to them.
class CharacterCut {
 public:
  explicit CharacterCut(size_t limit) : limit_(limit) {}
  // The number of leading bytes of `piece` (valid UTF-8) within the limit.
  size_t take(std::string_view piece);
  bool full() const { return full_; }

 private:
  static constexpr size_t kOpenMost = 256;
  size_t limit_;
  size_t count_ = 0;
  std::string open_;  // the last character counted, which may go on
  bool full_ = false;
};

}  // namespace veltrane
