#include <gtest/gtest.h>

#include "agents/wake/memory_pressure.h"

namespace veltrane {
namespace {

struct Reading {
  const char* text;
  std::optional<bool> low;
};

TEST(MemoryPressureTest, TheKernelsStallShareDecides) {
  for (const Reading& r : {
           Reading{"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", false},
           Reading{"some avg10=10.00 avg60=1.00 avg300=0.00 total=5\n", false},
           Reading{"some avg10=27.31 avg60=9.00 avg300=2.00 total=99\nfull avg10=3.00 avg60=0 avg300=0 total=1\n", true},
           Reading{"full avg10=50.00\n", std::nullopt},
           Reading{"some total=12\n", std::nullopt},
           Reading{"", std::nullopt},
       })
    EXPECT_EQ(MemoryPressure::lowFromPressure(r.text), r.low) << r.text;
}

TEST(MemoryPressureTest, WithoutStallsTheAvailableShareDecides) {
  for (const Reading& r : {
           Reading{"MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    8000000 kB\n", false},
           Reading{"MemTotal:       16000000 kB\nMemAvailable:     700000 kB\n", true},
           Reading{"MemTotal:       16000000 kB\nMemFree:  100 kB\n", std::nullopt},
           Reading{"garbage", std::nullopt},
       })
    EXPECT_EQ(MemoryPressure::lowFromMeminfo(r.text), r.low) << r.text;
}

}  // namespace
}  // namespace veltrane
