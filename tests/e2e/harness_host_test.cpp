// SPDX-License-Identifier: GPL-2.0-or-later
// in_namespace.sh seen from the host: what it shows inside, that the host
// sees none of it during or after the run, and when it refuses to run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "standin_util.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 20000;

const std::string kHarness = IN_NAMESPACE_SH;
const std::string kStandins = STANDIN_DIR;

bool host_is_clean() {
  return !fs::exists("/usr/bin/orvbrokerd") && !fs::exists("/usr/bin/orvcmd") &&
         !fs::exists("/opt/ORVTtqovmq");
}

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the harness needs root";
    ASSERT_TRUE(host_is_clean()) << "the host already has the broker's paths";
    fs::create_directories(tmpdir());
  }
  // The harness's own temporary files go here, so leftovers are visible.
  std::string tmpdir() const { return tmp_.path() + "/tmp"; }

  std::vector<std::string> env() const {
    auto e = standin::base_env();
    e.push_back("TMPDIR=" + tmpdir());
    return e;
  }

  std::optional<int> run(const std::vector<std::string>& args, std::vector<std::string> e = {}) {
    std::vector<std::string> argv{"/bin/sh", kHarness};
    argv.insert(argv.end(), args.begin(), args.end());
    if (e.empty()) e = env();
    standin::Child c(argv, e);
    auto st = c.wait(kWaitMs);
    if (!st || !WIFEXITED(*st)) return std::nullopt;
    return WEXITSTATUS(*st);
  }

  standin::TempDir tmp_;
};

TEST_F(Harness, InsideSeesStandInsAndCataloguesTheHostNeverDoes) {
  std::string locale = tmp_.path() + "/locale";
  fs::create_directories(locale + "/de/LC_MESSAGES");
  std::string ready = tmp_.path() + "/ready", go = tmp_.path() + "/go";
  // Inside: check the paths, tell the host, wait (bounded) for its go, end 7.
  const std::string script =
      "cmp -s /usr/bin/orvbrokerd \"$1/orvbrokerd\" && cmp -s /usr/bin/orvcmd \"$1/orvcmd\" &&"
      " test -d /opt/ORVTtqovmq/lib/locale/de/LC_MESSAGES && touch \"$2\" || exit 1;"
      " i=0; while [ ! -e \"$3\" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; exit 7";
  std::vector<std::string> argv{"/bin/sh", kHarness, kStandins, locale, "--", "/bin/sh", "-c",
                                script,    "sh",     kStandins, ready,  go};
  standin::Child c(argv, env());
  ASSERT_TRUE(standin::wait_path(ready, kWaitMs)) << "the inside checks failed";
  EXPECT_TRUE(host_is_clean());  // while the namespace lives
  standin::write_file(go, "");
  auto st = c.wait(kWaitMs);
  ASSERT_TRUE(st && WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 7);  // the command's status comes through
  EXPECT_TRUE(host_is_clean());
  EXPECT_TRUE(fs::is_empty(tmpdir())) << "staging directory left behind";
}

TEST_F(Harness, WithoutLocaleDirOptIsUntouched) {
  EXPECT_EQ(run({kStandins, "--", "/bin/sh", "-c",
                 "test -x /usr/bin/orvbrokerd && test ! -e /opt/ORVTtqovmq"}),
            0);
  EXPECT_TRUE(host_is_clean());
}

TEST_F(Harness, RefusesWithoutRootOrUnshareAndOnBadArguments) {
  // Not root: the harness runs as nobody.
  auto nobody = env();
  std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups",   "/bin/sh",       kHarness,
                                     kStandins,          "--",            "/bin/true"};
  standin::Child c(as_nobody, nobody);
  auto st = c.wait(kWaitMs);
  ASSERT_TRUE(st && WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 2);

  // No unshare on PATH: a directory with every other tool the script uses.
  std::string bin = tmp_.path() + "/bin";
  fs::create_directories(bin);
  for (const char* tool : {"id", "mktemp", "cp", "chmod", "mkdir", "rm", "mount", "true"}) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
      if (fs::exists(std::string(dir) + tool)) {
        fs::create_symlink(std::string(dir) + tool, bin + "/" + tool);
        break;
      }
    }
  }
  auto no_unshare = env();
  no_unshare[0] = "PATH=" + bin;
  EXPECT_EQ(run({kStandins, "--", "/bin/true"}, no_unshare), 2);

  for (const auto& bad : std::vector<std::vector<std::string>>{
           {},
           {kStandins},
           {kStandins, "/bin/true"},
           {kStandins, "--"},
           {kStandins, tmp_.path(), "x", "/bin/true"},
           {tmp_.path(), "--", "/bin/true"},                      // no stand-ins there
           {kStandins, tmp_.path() + "/missing", "--", "/bin/true"}}) {
    EXPECT_EQ(run(bad), 64) << testing::PrintToString(bad);
  }
  EXPECT_TRUE(host_is_clean());
  EXPECT_TRUE(fs::is_empty(tmpdir()));
}

}  // namespace
