// Devices with a policy of their own reach the capture plan, and changing them makes
// the running connection out of date. What the rules do with them is in
// tests/capture (devices_test.cc, and lab_netns_test.cc for the kernel's view).
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "fixture.h"

namespace dorv::engine {
namespace {

using enginetest::Rig;

TEST(EngineDevices, PlanCarriesThemAndAChangeAsksForAReconnect) {
  Rig rig;
  rig.edit([](config::Data& d) {
    config::Device tv;
    tv.ID = "d1";
    tv.Address = "02:00:5e:10:00:03";
    tv.Policy = config::DevicePolicy::Proxy;
    d.Settings.Devices = {tv};
    d.Settings.DeviceDefault = "direct";
  });
  Engine& e = rig.engine();
  ASSERT_FALSE(e.Connect("pa")) << rig.logText();
  ASSERT_EQ(rig.fw->plans.size(), 1u);
  const capture::Plan& plan = rig.fw->plans[0];
  ASSERT_EQ(plan.Devices.size(), 1u);
  EXPECT_EQ(plan.Devices[0].Address, "02:00:5e:10:00:03");
  EXPECT_TRUE(plan.DefaultDirect);
  EXPECT_FALSE(plan.Check());
  EXPECT_FALSE(e.ConfigChanged());

  rig.edit([](config::Data& d) { d.Settings.Devices[0].Policy = config::DevicePolicy::Direct; });
  EXPECT_TRUE(e.ConfigChanged());
  rig.edit([](config::Data& d) { d.Settings.Devices[0].Policy = config::DevicePolicy::Proxy; });
  EXPECT_FALSE(e.ConfigChanged());
  rig.edit([](config::Data& d) { d.Settings.DeviceDefault.clear(); });
  EXPECT_TRUE(e.ConfigChanged());

  // Any other device_default value captures every device, as before devices existed.
  rig.edit([](config::Data& d) { d.Settings.DeviceDefault = "proxy"; });
  ASSERT_FALSE(e.Connect("pa")) << rig.logText();
  EXPECT_FALSE(rig.fw->plans.back().DefaultDirect);
  ASSERT_FALSE(e.Disconnect());
}

}  // namespace
}  // namespace dorv::engine
