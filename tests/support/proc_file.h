#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace veltrane::testing {

// The whole of a /proc file, or empty. Plain reads: a process that ends
// while its file is read fails the read (ESRCH), which a file stream's
// buffer would throw for.
inline std::string readProcFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace veltrane::testing
