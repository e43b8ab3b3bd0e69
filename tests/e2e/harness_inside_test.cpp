// SPDX-License-Identifier: GPL-2.0-or-later
// Runs inside the mount namespace of in_namespace.sh: the fixed paths hold
// the stand-ins, and the broker's own command lines work through them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "standin_util.h"

namespace {

constexpr int kWaitMs = 5000;

std::string build_dir() {
  const char* d = std::getenv("OVMQ_BUILD_DIR");
  return d ? d : "";
}

TEST(Namespace, FixedPathsHoldTheStandInsAndTheCatalogueDirectory) {
  ASSERT_STREQ(std::getenv("OVMQ_IN_NAMESPACE"), "1");
  ASSERT_FALSE(build_dir().empty());
  for (const char* prog : {"orvbrokerd", "orvcmd"}) {
    std::string fixed = std::string("/usr/bin/") + prog;
    EXPECT_EQ(access(fixed.c_str(), X_OK), 0) << fixed;
    EXPECT_EQ(standin::read_file(fixed), standin::read_file(build_dir() + "/testbroker/" + prog))
        << fixed;
  }
  EXPECT_EQ(access("/usr/bin/env", X_OK), 0);  // the host's programs stay visible
  int fd = open("/usr/bin/ovmq-write-probe", O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EROFS);

  // The catalogue directory is bind-mounted: same file system object.
  struct stat mounted {}, locale {};
  ASSERT_EQ(stat("/opt/ORVTtqovmq/lib/locale", &mounted), 0);
  ASSERT_EQ(stat((build_dir() + "/locale").c_str(), &locale), 0);
  EXPECT_EQ(mounted.st_dev, locale.st_dev);
  EXPECT_EQ(mounted.st_ino, locale.st_ino);
}

// The start and shutdown command lines exactly as the agent builds them for
// ordinary values, run through /bin/sh as the framework runs them.
TEST(Namespace, StartAndShutdownCommandLinesReachTheStandIn) {
  standin::TempDir home;
  std::string inst = home.path() + "/instances/b1";
  standin::write_file(inst + "/props/config.properties",
                      "listen.port=0\nadmin.user=admin\nadmin.password=secret\n");
  char start[512];
  std::snprintf(start, sizeof start,
                "ORV_VARHOME=%s; export ORV_VARHOME; /usr/bin/orvbrokerd -silent -name %s",
                home.path().c_str(), "b1");
  standin::Child broker({"/bin/sh", "-c", start}, standin::base_env());
  auto line = standin::wait_line(inst + "/record", "listening ", kWaitMs);
  ASSERT_TRUE(line) << standin::read_file(inst + "/record");
  int port = std::stoi(line->substr(line->rfind('=') + 1));
  int fd = standin::connect_loopback(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(standin::read_some(fd, kWaitMs), "ORVBROKER READY\n");
  close(fd);

  char stop[512];
  std::snprintf(stop, sizeof stop, "/usr/bin/orvcmd shutdown bkr -s -b %s:%d -u %s -p %s -f",
                "127.0.0.1", port, "admin", "secret");
  standin::Child cmd({"/bin/sh", "-c", stop}, standin::base_env());
  auto cmd_status = cmd.wait(kWaitMs);
  ASSERT_TRUE(cmd_status && WIFEXITED(*cmd_status));
  EXPECT_EQ(WEXITSTATUS(*cmd_status), 0);
  auto st = broker.wait(kWaitMs);
  ASSERT_TRUE(st && WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 0);

  auto args = standin::recorded_argv(standin::read_lines(inst + "/record"));
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"/usr/bin/orvbrokerd", "-silent", "-name", "b1"}));
  EXPECT_TRUE(standin::wait_line(inst + "/record", "shutdown by command user=\"admin\"", 0));
}

}  // namespace
