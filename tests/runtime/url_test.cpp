/*
 * Checks that pathQueryAndFragment keeps escapes, query and fragment as written, and gives "/" for
 * a bare host or text that does not parse.
 */
#include "runtime/url.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

TEST(UrlPaths, PathQueryAndFragment) {
  EXPECT_EQ(pathQueryAndFragment("https://veltrane.app"), "/");
  EXPECT_EQ(pathQueryAndFragment("https://veltrane.app/a%20b?q=%2F#f"), "/a%20b?q=%2F#f");
  EXPECT_EQ(pathQueryAndFragment("not a url"), "/");
}

}  // namespace
}  // namespace veltrane
