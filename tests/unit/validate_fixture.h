// SPDX-License-Identifier: GPL-2.0-or-later
// A valid configuration for validation tests: broker programs, instance
// configuration and password file inside the private mounts, and the
// resource's properties in the recording fake.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake.h"
#include "private_mounts.h"

namespace validate_fixture {

inline const std::string home = "/opt/.test/srv/mq"; // variable-data home
inline const std::string conf = home + "/instances/b1"; // configuration dir
inline const std::string conf_props = conf + "/props/config.properties";
inline const std::string password_file = conf + "/tqovmqconfig";
inline const std::string brokerd = "/usr/bin/orvbrokerd";
inline const std::string orvcmd = "/usr/bin/orvcmd";

inline std::string unreachable(const std::string &path)
{
    return "Cannot access file: " + path + " (No such file or directory)";
}

inline fake::Prop text_prop(const std::string &value)
{
    fake::Prop p;
    p.text = value;
    return p;
}

// A valid configuration with smooth shutdown, on storage online here.
inline void arrange_valid()
{
    using private_mounts::put_file;
    ASSERT_TRUE(private_mounts::remove_path("/opt/.test/srv"));
    ASSERT_TRUE(private_mounts::remove_path("/opt/props"));
    ASSERT_TRUE(put_file(brokerd, 0755));
    ASSERT_TRUE(put_file(orvcmd, 0755));
    ASSERT_TRUE(put_file(conf_props, 0600, "listen.port=7676\n"));
    ASSERT_TRUE(put_file(password_file, 0600, "Password secret\n"));

    fake::reset();
    fake::State &s = fake::state();
    s.volw_status = 4;
    s.confdir = std::vector<std::string>{conf};
    fake::Prop smooth;
    smooth.boolean = 1;
    s.props["Smooth_shutdown"] = smooth;
    s.props["Broker_Name"] = text_prop("b1");
    s.props["Broker_User"] = text_prop("admin");
    s.ports = std::vector<int>{7676};
    s.hosts = std::vector<std::string>{"mq-lh"};
}

// The priority-3 lines of a log record, without their "P3 " mark.
inline std::vector<std::string> errors_of(const std::vector<std::string> &logs)
{
    std::vector<std::string> out;
    for (const std::string &l : logs)
        if (l.rfind("P3 ", 0) == 0)
            out.push_back(l.substr(3));
    return out;
}

// A test in a private mount namespace (skipped where there is none) that
// starts from the valid configuration of arrange_valid().
class ValidConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string &why = private_mounts::enter();
        if (!why.empty())
            GTEST_SKIP() << "no private mount namespace: " << why;
        ASSERT_NO_FATAL_FAILURE(arrange_valid());
    }
};

}  // namespace validate_fixture
