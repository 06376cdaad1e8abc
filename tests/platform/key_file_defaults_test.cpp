#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/linux/key_file_defaults.h"
#include "support/temp_home.h"

namespace veltrane {
namespace {

using platform::linux_gtk::KeyFileDefaults;

TEST(KeyFileDefaults, ValuesSurviveANewInstanceInAPrivateFile) {
  testing::TempHome home;
  auto file = KeyFileDefaults::standardFile();
  EXPECT_EQ(file, home.configHome() / "Veltrane" / "defaults.ini");
  {
    KeyFileDefaults defaults(file);
    EXPECT_FALSE(defaults.string("VeltraneRelaunchState"));
    defaults.setString("VeltraneRelaunchState", "{\"hidden\":true}\n[not a group]");
    defaults.setBool("SelfInstallFailureShown", true);
    defaults.setBool("Other", false);
    defaults.remove("Other");
  }
  KeyFileDefaults again(file);
  EXPECT_EQ(again.string("VeltraneRelaunchState"), "{\"hidden\":true}\n[not a group]");
  EXPECT_EQ(again.boolean("SelfInstallFailureShown"), true);
  EXPECT_FALSE(again.boolean("Other"));
  EXPECT_FALSE(again.boolean("VeltraneRelaunchState"));  // a text is not a Boolean
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace veltrane
