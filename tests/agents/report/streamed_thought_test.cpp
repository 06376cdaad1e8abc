// A thought streamed by a real (fake) agent through the pipe and the engine
// to the live reporter: what the main thread allocates for each delta must
// not grow with the text that came before it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "agents/engine/engine_fixture.h"
#include "agents/report/trace_text.h"

namespace {

// Bytes allocated with `new` on a thread while it counts (only the test's
// main thread ever does).
thread_local bool countingHere = false;
thread_local std::size_t countedBytes = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (countingHere) countedBytes += size;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Every other plain form goes the same way, so that whatever one form
// allocates, any other frees (a library may pair them differently).
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (countingHere) countedBytes += size;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace veltrane::testing {
namespace {

class StreamedThoughtTest : public EngineTest {};

struct Counting {
  Counting() {
    countedBytes = 0;
    countingHere = true;
  }
  ~Counting() { countingHere = false; }
  std::size_t bytes() const { return countedBytes; }
};

// About 1 MiB of one thought in deltas of 256 bytes, each ending on a blank
// so that a delta glued on without it would show.
constexpr int kDeltas = 4096;
const std::string kPiece = [] {
  std::string piece;
  while (piece.size() < 250) piece += "the build fails because a header moved ";
  piece.resize(255);
  return piece + " ";
}();

std::string expectedText() {
  std::string all;
  for (int i = 0; i < kDeltas; ++i) all += kPiece;
  return trimmedText(all);
}

// The main thread's bytes for a delta: reading and parsing its line, the
// engine and the reporter, the reports that go out meanwhile. A few KiB;
// handing on the whole text each time costs about half a MiB on average.
constexpr std::size_t kBytesPerDelta = 48 << 10;

TEST_F(StreamedThoughtTest, EachDeltaCostsTheMainThreadWhatItsOwnTextCosts) {
  struct Case {
    AgentKind kind;
    std::string itemId;
  };
  for (const Case& c : {Case{AgentKind::codex, "r1"}, Case{AgentKind::claude, "msg-1-0"}}) {
    SCOPED_TRACE(toString(c.kind));
    std::string path;
    if (c.kind == AgentKind::codex) {
      json delta = codexLines::notice("item/reasoning/summaryTextDelta",
                                      {{"threadId", "${threadId}"}, {"itemId", "r1"}, {"delta", kPiece}});
      json during = json::array({{{"repeat", kDeltas}, {"everyMs", 0}, {"line", delta}}});
      path = fake("codex", codexLines::script(during, true, 200));
    } else {
      auto event = [](json e) {
        return json({{"type", "stream_event"}, {"event", std::move(e)}, {"parent_tool_use_id", nullptr}});
      };
      json delta = event({{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "thinking_delta"}, {"thinking", kPiece}}}});
      json steps = claudeLines::answering(json::array({
          {{"line", event({{"type", "message_start"}, {"message", {{"id", "msg-1"}}}})}},
          {{"repeat", kDeltas}, {"everyMs", 0}, {"line", delta}},
          {{"afterMs", 200}, {"line", claudeLines::result()}},
      }));
      path = fake("claude", claudeLines::script(json::array({claudeLines::rule(steps)})));
    }
    auto engine = makeEngine();
    auto req = request(c.kind, path);
    std::size_t before = ended.size();
    std::size_t bytes = 0;
    {
      Counting counting;
      if (c.kind == AgentKind::codex)
        runTask(engine->runCodex(req));
      else
        runTask(engine->runClaude(req));
      ASSERT_TRUE(waitForEnds(before + 1, 60s));
      bytes = counting.bytes();
    }
    ASSERT_FALSE(made.empty());
    auto reporter = made.back();
    ASSERT_TRUE(reporter->thoughtTexts().count(c.itemId));
    EXPECT_TRUE(reporter->thoughtTexts().at(c.itemId) == expectedText()) << "blanks between deltas are kept";
    EXPECT_LT(bytes / kDeltas, kBytesPerDelta) << bytes << " bytes for " << kDeltas << " deltas";
  }
}

}  // namespace
}  // namespace veltrane::testing
