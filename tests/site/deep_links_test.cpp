#include "site/deep_links.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

TEST(DeepLinks, WhichLinksOpenWhichPath) {
  struct Case {
    const char* link;
    std::optional<std::string> path;
  };
  for (const Case& c : std::vector<Case>{
           {"ai.veltrane.app://open?path=%2Finbox", "/inbox"},
           {"ai.veltrane.app://open?path=/inbox", "/inbox"},
           {"ai.veltrane.app://open?path=%2Fchat%3Fq%3Da%2Bb%26x%3D1", "/chat?q=a+b&x=1"},
           {"ai.veltrane.app://open?path=/a+b", "/a+b"},
           {"ai.veltrane.app://open?x=1&path=%2Fboards#frag", "/boards"},
           // The first "path" decides, even when a later one would pass.
           {"ai.veltrane.app://open?path=inbox&path=%2Finbox", std::nullopt},
           {"ai.veltrane.app://open?path=%2Finbox&path=%2F%2Fevil.example", "/inbox"},
           // Another host names nothing here, whatever it carries.
           {"ai.veltrane.app://auth/callback?path=%2Finbox", std::nullopt},
           {"ai.veltrane.app://OPEN?path=%2Finbox", std::nullopt},
           // The scheme as written, case and all.
           {"AI.veltrane.app://open?path=%2Finbox", std::nullopt},
           {"ai.veltrane.apps://open?path=%2Finbox", std::nullopt},
           {"https://open?path=%2Finbox", std::nullopt},
           // Paths that could name another host, or no place.
           {"ai.veltrane.app://open?path=%2F%2Fevil.example", std::nullopt},
           {"ai.veltrane.app://open?path=%2F%5Cevil.example", std::nullopt},
           {"ai.veltrane.app://open?path=inbox", std::nullopt},
           {"ai.veltrane.app://open?path=", std::nullopt},
           {"ai.veltrane.app://open?path", std::nullopt},
           {"ai.veltrane.app://open", std::nullopt},
           {"ai.veltrane.app://open?other=%2Finbox", std::nullopt},
           // Control characters and whitespace hidden in the path.
           {"ai.veltrane.app://open?path=%2F%09%2Fevil.example", std::nullopt},
           {"ai.veltrane.app://open?path=%2F%0A%2Fevil.example", std::nullopt},
           {"ai.veltrane.app://open?path=%2Finbox%20x", std::nullopt},
           {"ai.veltrane.app://open?path=%2Fa%00b", std::nullopt},
           {"ai.veltrane.app://open?path=%2Fa%7Fb", std::nullopt},
           {"ai.veltrane.app://open?path=%2Fa%C2%A0b", std::nullopt},
           // Broken escapes and text that is not UTF-8.
           {"ai.veltrane.app://open?path=%2Finbox%zz", std::nullopt},
           {"ai.veltrane.app://open?path=%2F%FF", std::nullopt},
       })
    EXPECT_EQ(DeepLinks::openPath(c.link), c.path) << c.link;
}

}  // namespace
}  // namespace veltrane
