#include "runtime/text_cut.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

namespace veltrane::text {
namespace {

// Making an iterator loads ICU's rules; each thread keeps one and only
// points it at new text.
icu::BreakIterator* characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), error));
    if (U_FAILURE(error)) made.reset();
    return made;
  }();
  return breaks.get();
}

// Calls `each` with the byte offset of every character start after the
// first, until it returns false. UTF-8 text is read in place: the iterator's
// offsets are byte offsets.
template <class F>
void forEachBoundary(std::string_view text, F each) {
  if (text.empty()) return;
  icu::BreakIterator* breaks = characterBreaks();
  UErrorCode error = U_ZERO_ERROR;
  UText* utext = breaks ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &error) : nullptr;
  if (!utext || U_FAILURE(error)) {
    // No ICU data: one character per byte sequence of a code point.
    for (std::size_t at = 1; at < text.size(); ++at)
      if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && !each(at)) break;
    if (utext) utext_close(utext);
    return;
  }
  breaks->setText(utext, error);
  for (int32_t next = breaks->next(); next != icu::BreakIterator::DONE; next = breaks->next()) {
    auto at = static_cast<std::size_t>(next);
    if (at >= text.size() || !each(at)) break;
  }
  // The iterator keeps its own copy of the UText; nothing of `text` is left in it.
  UText* empty = utext_openUTF8(nullptr, "", 0, &error);
  breaks->setText(empty, error);
  utext_close(empty);
  utext_close(utext);
}

}  // namespace

std::vector<std::size_t> characterStarts(std::string_view text, std::size_t most) {
  std::vector<std::size_t> starts;
  if (text.empty() || most == 0) return starts;
  starts.push_back(0);
  forEachBoundary(text, [&](std::size_t at) {
    if (starts.size() == most) return false;
    starts.push_back(at);
    return true;
  });
  return starts;
}

std::size_t characterCount(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t count = 1;
  forEachBoundary(text, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

Cut cutAfter(std::string_view text, std::size_t count) {
  if (count == 0) return {0, !text.empty()};
  auto starts = characterStarts(text, count + 1);
  if (starts.size() <= count) return {text.size(), false};
  return {starts[count], true};
}

std::string firstCharacters(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, cutAfter(text, count).bytes));
}

}  // namespace veltrane::text
