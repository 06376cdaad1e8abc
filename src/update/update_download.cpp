/*
 * Fetches update texts and archives over HTTP with libsoup on the calling thread, each call making
 * its own session and reading the response in fixed-size slices. fetchLimitedText collects a
 * size-limited body into a string under one overall deadline. downloadUpdate streams into a file,
 * counting bytes against the expected length and removing the file on any failure. A cancelled
 * GCancellable surfaces as a send or read error.
 */
#include "update/update_download.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "runtime/owned_fd.h"

namespace veltrane {
namespace {

using Session = std::unique_ptr<SoupSession, void (*)(gpointer)>;

// A session of this thread's own: the main loop's session is not shared
// across threads.
Session threadSession(unsigned timeoutSeconds) {
  // The session's "timeout" property takes whole seconds.
  return Session(soup_session_new_with_options("timeout", timeoutSeconds, nullptr), g_object_unref);
}

}  // namespace

Result<std::string> fetchLimitedText(const std::string& url, const std::string& what, std::size_t limit,
                                     double timeoutSeconds, GCancellable* cancel) {
  // The steady clock keeps the deadline unaffected by changes to the wall clock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  // The session timeout rounds up to whole seconds and is never below 1: 0.3 seconds gives 1, and
  // 2.5 seconds gives 3.
  auto session = threadSession(static_cast<unsigned>(std::ceil(std::max(timeoutSeconds, 1.0))));
  g_autoptr(SoupMessage) message = soup_message_new("GET", url.c_str());
  if (!message) return Failure{"The " + what + " address is not usable."};
  g_autoptr(GError) error = nullptr;
  g_autoptr(GInputStream) stream = soup_session_send(session.get(), message, cancel, &error);
  // soup_session_send returns the stream once the response headers have arrived, and sets error
  // whenever it returns none.
  if (!stream) return Failure{"The " + what + " could not be fetched: " + error->message};
  auto status = soup_message_get_status(message);
  if (status != SOUP_STATUS_OK) return Failure{"The " + what + " answered with status " + std::to_string(status) + "."};
  auto* headers = soup_message_get_response_headers(message);
  // soup_message_headers_get_content_length gives 0 when the header is absent. Only a positive
  // announced length can refuse early; otherwise the check happens as the body arrives.
  goffset announced = soup_message_headers_get_content_length(headers);
  // The limit is shown in whole KB, rounded down: a limit of 65536 reads "64 KB" and one of 1500
  // reads "1 KB".
  std::string tooLong = "The " + what + " is longer than " + std::to_string(limit / 1024) + " KB.";
  if (announced > 0 && static_cast<std::uint64_t>(announced) > limit) return Failure{tooLong};
  std::string body;
  std::vector<char> buffer(1 << 14);
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), cancel, &error);
    if (n < 0) return Failure{"The " + what + " could not be fetched: " + error->message};
    if (n == 0) return body;
    // The check comes before appending, so body never exceeds limit. With a limit of 100 and 90
    // bytes held, a 16-byte read fails.
    if (body.size() + static_cast<std::size_t>(n) > limit) return Failure{tooLong};
    body.append(buffer.data(), static_cast<std::size_t>(n));
    // The deadline is checked only between reads, after each slice is kept.
    if (std::chrono::steady_clock::now() > deadline) return Failure{"The " + what + " took too long."};
  }
}

Result<> downloadUpdate(const std::string& url, const std::filesystem::path& file,
                        std::uint64_t length, GCancellable* cancel) {
  // A fixed 60-second session timeout applies to the archive download.
  auto session = threadSession(60);
  g_autoptr(SoupMessage) message = soup_message_new("GET", url.c_str());
  if (!message) return Failure{"The update's address is not usable."};
  g_autoptr(GError) error = nullptr;
  g_autoptr(GInputStream) stream = soup_session_send(session.get(), message, cancel, &error);
  if (!stream) return Failure{std::string("The update could not be downloaded: ") + error->message};
  auto status = soup_message_get_status(message);
  if (status != SOUP_STATUS_OK) return Failure{"The update could not be downloaded: status " + std::to_string(status) + "."};
  // O_TRUNC overwrites a file left by an earlier attempt, and mode 0600 leaves it readable only by
  // its owner.
  OwnedFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Failure{"The update could not be saved in the cache folder."};
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  std::optional<std::string> failure;
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), cancel, &error);
    if (n < 0) {
      failure = std::string("The update could not be downloaded: ") + error->message;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Stops as soon as more bytes arrive than expected, before those bytes are written.
    if (total > length) {
      failure = "The downloaded update's length is wrong.";
      break;
    }
    // write may take fewer bytes than asked, so this loop resumes from `written`. A break here
    // leaves only this inner loop; the check after it leaves the outer one.
    for (gssize written = 0; written < n;) {
      ssize_t w = write(fd.get(), buffer.data() + written, static_cast<size_t>(n - written));
      if (w < 0) {
        // An interrupted write is retried with the same remaining bytes.
        if (errno == EINTR) continue;
        failure = "The update could not be saved in the cache folder.";
        break;
      }
      written += w;
    }
    if (failure) break;
  }
  // The descriptor is closed before the length check and before any unlink.
  fd.reset();
  // A stream that ends cleanly before `length` bytes is an early end; going over `length` was
  // caught in the loop.
  if (!failure && total != length) failure = "The download of the update ended early.";
  if (!failure) return {};
  // Every failure removes the partial file.
  unlink(file.c_str());
  return Failure{*failure};
}

}  // namespace veltrane
