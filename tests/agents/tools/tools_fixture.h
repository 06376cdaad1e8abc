#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/files.h"
#include "support/temp_home.h"

namespace veltrane::testing {

// A throw-away home outside /tmp (folders under /tmp are never proposed as
// working folders), with helpers for fake agent executables.
class ToolsHomeBase {
 protected:
  ToolsHomeBase() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp) savedTmp_ = tmp;
    setenv("TMPDIR", "/var/tmp", 1);
  }
  ~ToolsHomeBase() {
    if (savedTmp_)
      setenv("TMPDIR", savedTmp_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> savedTmp_;
};

class ToolsTest : public ::testing::Test, private ToolsHomeBase {
 protected:
  std::filesystem::path path(const std::string& relative) const { return home.path() / relative; }

  // Writes an executable shell script at `relative` under the home.
  std::string script(const std::string& relative, const std::string& body) const {
    auto file = path(relative);
    writeTextFile(file, "#!/bin/sh\n" + body + "\n", 0755);
    return file.string();
  }

  std::string read(const std::filesystem::path& file) const { return readFile(file).value_or("<missing>"); }

  static unsigned modeOf(const std::filesystem::path& file) {
    struct stat st {};
    return lstat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  TempHome home;
};

}  // namespace veltrane::testing
