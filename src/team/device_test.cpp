#include "team/device.h"

#include <gtest/gtest.h>

namespace pellomar::team {
namespace {

TEST(DeviceID, DigestOfHostAndHome) {
  // The first half of sha256("box:/home/ana"), as sha256sum prints it.
  const std::string id = DeviceID("box", "/home/ana");
  EXPECT_EQ(id, "0f87842b2cf4f92a3d1a03c1f9289b0f");
  EXPECT_NE(DeviceID("box", "/home/bob"), id);
}

TEST(DeviceID, ThisMachineIsStable) { EXPECT_EQ(DeviceID(), DeviceID()); }

}  // namespace
}  // namespace pellomar::team
