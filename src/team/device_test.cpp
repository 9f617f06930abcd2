#include "team/device.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace pellomar::team {
namespace {

TEST(DeviceID, DigestOfHostAndHome) {
  // The first half of sha256("box:/home/ana"), as sha256sum prints it.
  const std::string id = DeviceID("box", "/home/ana");
  EXPECT_EQ(id, "0f87842b2cf4f92a3d1a03c1f9289b0f");
  EXPECT_NE(DeviceID("box", "/home/bob"), id);
}

// The host's name as the kernel holds it and the home as the environment
// gives it, read here without the platform module.
std::string kernelHostName() {
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.nodename) : "";
}

TEST(DeviceID, ThisMachineIsTheDigestOfItsHostAndHome) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr) << "the test needs HOME";
  const std::string id = DeviceID();
  EXPECT_EQ(id, DeviceID(kernelHostName(), home));
  EXPECT_EQ(DeviceID(), id);
  // Another home on the same machine is another device.
  const std::string saved = home;
  ::setenv("HOME", "/home/pellomar-elsewhere", 1);
  const std::string elsewhere = DeviceID();
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(elsewhere, DeviceID(kernelHostName(), "/home/pellomar-elsewhere"));
  EXPECT_NE(elsewhere, id);
}

}  // namespace
}  // namespace pellomar::team
