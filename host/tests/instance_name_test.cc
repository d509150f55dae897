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

TEST(InstanceName, TheSameProgramOwnsTheName) {
  using qv::ProgramIdentity;
  const ProgramIdentity self{"/usr/bin/quorvane", "deb"};
  const ProgramIdentity portable{"/home/a/bin/quorvane", ""};
  struct Case {
    std::string link;
    std::string kind;
    const ProgramIdentity& self;
    bool same;
  };
  const Case cases[] = {
      {"/usr/bin/quorvane", "deb", self, true},
      // dpkg unpacked a new file over the running one; an update renamed one over a portable copy.
      {"/usr/bin/quorvane (deleted)", "deb", self, true},
      {"/home/a/bin/quorvane (deleted)", "", portable, true},
      // Another kind of install at the same path, another path, another program.
      {"/usr/bin/quorvane", "", self, false},
      {"/home/a/bin/quorvane", "", self, false},
      {"/usr/bin/python3.11", "", self, false},
      {"/usr/bin/quorvane (deleted) (deleted)", "deb", self, false},
      {"/usr/bin/quorvane.dpkg-new", "deb", self, false},
      // Nothing known is nothing trusted.
      {"", "", ProgramIdentity{"", ""}, false},
      {"quorvane", "", ProgramIdentity{"quorvane", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::same_program({qv::exe_of_link(c.link), c.kind}, c.self), c.same) << c.link;
  }
}
