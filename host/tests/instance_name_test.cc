#include "instance_name.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(InstanceName, OneNamePerDataFolder) {
  const std::string a =
      qv::instance_bus_name("app.quorvane.shell", "/home/a/.local/share/app.quorvane.shell");
  EXPECT_EQ(a,
            qv::instance_bus_name("app.quorvane.shell", "/home/a/.local/share/app.quorvane.shell"));
  EXPECT_NE(a,
            qv::instance_bus_name("app.quorvane.shell", "/home/b/.local/share/app.quorvane.shell"));
  EXPECT_NE(a,
            qv::instance_bus_name("app.quorvane.dev", "/home/a/.local/share/app.quorvane.shell"));
}

TEST(InstanceName, ValidBusNameForAnyFolder) {
  // Elements of letters, digits, "_" and "-", none starting with a digit; at most 255 long.
  const std::regex bus(R"([A-Za-z_-][A-Za-z0-9_-]*(\.[A-Za-z_-][A-Za-z0-9_-]*)+)");
  for (std::string folder : {std::string(), std::string("/tmp/qv-device-Ab3/data/x"),
                             std::string("/home/ü ñ/.local/share/9.9"), std::string(4096, '/'),
                             std::string("\0\n.\t", 4)}) {
    std::string name = qv::instance_bus_name("app.quorvane.shell", folder);
    EXPECT_TRUE(std::regex_match(name, bus)) << name;
    EXPECT_LE(name.size(), 255u);
  }
}

}  // namespace
