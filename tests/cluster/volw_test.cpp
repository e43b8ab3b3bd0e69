// SPDX-License-Identifier: GPL-2.0-or-later
// tqds_volw_check: the storage dependencies of a resource, from the
// registry's status of each ORVT.Volwarden dependency and the mount points
// of this node (/proc/self/mountinfo).
#include "fixture.h"

namespace {

class VolwTest : public tqtest::ClusterTest {
protected:
    void SetUp() override
    {
        ClusterTest::SetUp();
        std::string unmounted = tmp_ + "/not-a-mount";
        ASSERT_EQ(mkdir(unmounted.c_str(), 0700), 0);
        auto reg = registry();
        auto add = [&](const char *name, const char *group, const std::string &mounts,
                       int status) {
            reg.add_resource({name, group, "ORVT.Volwarden", status, "", 0,
                              {{"Mount_points", mounts}}});
        };
        add("v_root", "mq-rg", "/", tqc::status_online);
        add("v_proc", "mq-rg", "/proc/,/", tqc::status_online);
        add("v_unmounted", "mq-rg", unmounted, tqc::status_online);
        add("v_offline", "mq-rg", "/", tqc::status_offline);
        add("v_faulted", "mq-rg", "/", tqc::status_faulted);
        add("v_other", "other-rg", "/", tqc::status_online);
        reg.add_resource({"mq2", "mq-rg", "ORVT.ovmq", tqc::status_online, "", 0, {}});
    }

    // The status for a proposed Resource_dependencies (unset when null).
    int check(const char *deps, int *status)
    {
        tqds_close(&handle_);
        std::string arg = std::string("Resource_dependencies=") + (deps ? deps : "");
        int rc = deps ? init({"ovmq_validate", "-u", "-R", "mq1", "-G", "mq-rg", "-T",
                              "ORVT.ovmq", "-r", arg})
                      : init_mq1();
        EXPECT_EQ(rc, 0);
        *status = -99;
        return tqds_volw_check(handle_, status);
    }
};

TEST_F(VolwTest, StatusFollowsGroupRegistryStateAndMounts)
{
    struct Case {
        const char *deps;
        int status;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"mq2", 0},                     // not a storage resource
        {"v_root", 4},
        {"v_root,v_proc,mq2", 4},       // "/proc/" names the mount point /proc
        {"v_root,v_unmounted", 3},      // online, but not mounted here
        {"v_unmounted,v_offline", 2},   // online nowhere beats not here
        {"v_faulted", 2},
        {"v_offline,v_other", 1},       // another group beats everything
    };
    for (const auto &c : cases) {
        int status = 0;
        EXPECT_EQ(check(c.deps, &status), 0) << (c.deps ? c.deps : "unset");
        EXPECT_EQ(status, c.status) << (c.deps ? c.deps : "unset");
    }
}

TEST_F(VolwTest, UnknownDependencyIsAnError)
{
    int status = 0;
    EXPECT_EQ(check("v_root,ghost", &status), TQDS_ENORESOURCE);
    EXPECT_NE(log().find("dependency ghost is no resource"), std::string::npos) << log();
}

}  // namespace
