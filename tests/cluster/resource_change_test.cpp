// SPDX-License-Identifier: GPL-2.0-or-later
// Creating and changing a resource: the type's validate method decides
// before anything is stored, and an online resource takes a change through
// its update method. The methods are shell scripts that record their
// arguments; each test stops the node daemon it caused to run.
#include <signal.h>
#include <sys/wait.h>

#include "daemon_conn.h"
#include "fixture.h"
#include "proto.h"
#include "state.h"

namespace {

constexpr const char *kType = R"(
[type]
name = TEST.change
method_dir = /nonexistent

[methods]
validate = m_validate
update = m_update

[property Retry_count]
class = standard
kind = int
default = 2

[property Color]
kind = string
default = grey

[property Port]
kind = int
tunable = when_offline
)";

using tqtest::CliRun;

class ResourceChangeTest : public tqtest::ClusterTest {
protected:
    void SetUp() override
    {
        ClusterTest::SetUp();
        methods_ = tmp_ + "/methods";
        calls_ = tmp_ + "/calls";
        std::filesystem::create_directories(methods_);
        tqc::TypeDecl t = tqc::parse_type_file(kType);
        t.method_dir = methods_;
        registry().add_type(t);
        // validate refuses any value holding "bad", saying so on stderr.
        script("validate", "case \"$*\" in *bad*) echo \"Color is bad\" >&2; exit 1;; esac");
        script("update", "[ -e " + methods_ + "/fail.update ] && exit 3");
    }

    void TearDown() override
    {
        (void)stop_daemon();
        ClusterTest::TearDown();
    }

    // m_<name>: records "<name> <args>" in calls_, then runs body.
    void script(const std::string &name, const std::string &body)
    {
        std::string p = methods_ + "/m_" + name;
        std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> " << calls_ << "\n"
                         << body << "\nexit 0\n";
        chmod(p.c_str(), 0755);
    }

    std::vector<std::string> calls()
    {
        std::vector<std::string> out;
        std::istringstream in(tqtest::read_file(calls_));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        (void)unlink(calls_.c_str());
        return out;
    }

    // The registry without its event history, which records attempts.
    std::string state()
    {
        std::string d = dump();
        size_t from = d.find("[events]\n"), to = d.find("\n[", from + 1);
        return from == std::string::npos ? d : d.erase(from, to - from);
    }

    std::string methods_, calls_;
};

#define CREATE "resource", "create", "w1", "-g", "w-rg", "-t", "TEST.change"

TEST_F(ResourceChangeTest, CreateStoresOnlyWhatValidateAccepted)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;       // 0, or non-zero for any failure
        bool created;
        const char *err;  // in standard error
    };
    const std::vector<Case> cases = {
        {"refused", {CREATE, "-p", "Color=bad"}, 1, false, "Color is bad\n"},
        {"dry_run", {CREATE, "-p", "Color=red", "--dry-run"}, 0, false, ""},
        {"accepted", {CREATE, "-p", "Color=red", "-p", "Retry_count=3"}, 0, true, ""},
    };
    for (const auto &c : cases) {
        std::string before = state();
        CliRun r = tq(c.args);
        EXPECT_EQ(r.status != 0, c.status != 0) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(bool(registry().find_resource("w1")), c.created) << c.what;
        if (!c.created) {
            EXPECT_EQ(state(), before) << c.what;
        }
        // Validation sees the resource as proposed, with -c.
        auto v = calls();
        ASSERT_EQ(v.size(), 1u) << c.what;
        EXPECT_EQ(v[0].rfind("validate -R w1 -G w-rg -T TEST.change -c -x Color=", 0), 0u) << v[0];
    }
    EXPECT_EQ(registry().resource("w1").props.at("Retry_count"), "3");

    // A refusal names what refused; a resource that exists is refused
    // before anything runs.
    CliRun r = tq({"resource", "create", "w2", "-g", "w-rg", "-t", "TEST.change", "-p", "Color=bad"});
    EXPECT_NE(r.err.find("validation of w2 refused the values, nothing changed: method validate "
                         "exited with status 1"),
              std::string::npos)
        << r.err;
    (void)calls();
    r = tq({CREATE});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("resource w1 already exists"), std::string::npos) << r.err;
    EXPECT_TRUE(calls().empty());
}

TEST_F(ResourceChangeTest, SetValidatesThenUpdatesAnOnlineResource)
{
    ASSERT_EQ(tq({CREATE, "-p", "Color=red"}).status, 0);
    (void)calls();

    // Offline: validate with -u and the value an unset falls back to; no
    // update runs.
    CliRun r = tq({"resource", "set", "w1", "-p", "Retry_count=4", "--unset", "Color"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls(), std::vector<std::string>{
                           "validate -R w1 -G w-rg -T TEST.change -u -x Color=grey -r Retry_count=4"});

    std::string before = state();
    r = tq({"resource", "set", "w1", "-p", "Color=bad"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Color is bad\n"), std::string::npos) << r.err;
    r = tq({"resource", "set", "w1", "-p", "Color=blue", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(state(), before);
    EXPECT_EQ(calls().size(), 2u);

    // Online: the change is stored, then the update method runs; a value
    // that does not change runs no update.
    ASSERT_EQ(tqha_resource_setstatus("w1", "w-rg", tqc::status_online, "Online"), 0);
    r = tq({"resource", "set", "w1", "-p", "Color=green"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(registry().resource("w1").props.at("Color"), "green");
    EXPECT_EQ(calls(), (std::vector<std::string>{"validate -R w1 -G w-rg -T TEST.change -u -x Color=green",
                                                 "update -R w1 -G w-rg -T TEST.change"}));
    ASSERT_EQ(tq({"resource", "set", "w1", "-p", "Color=green"}).status, 0);
    EXPECT_EQ(calls().size(), 1u);

    // A failed update says that the values are stored.
    std::ofstream(methods_ + "/fail.update") << "";
    r = tq({"resource", "set", "w1", "-p", "Color=pink"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("the values of w1 are stored, but its update failed: method update "
                         "exited with status 3"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(registry().resource("w1").props.at("Color"), "pink");

    // A property that may change only offline is refused before validation.
    (void)calls();
    before = state();
    r = tq({"resource", "set", "w1", "-p", "Port=8080"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("property Port cannot change while w1 is online; take it offline first"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(state(), before);
}

// The lifecycle state decides too: a resource on its way up or being
// recovered keeps its offline-only properties and gets no update (its
// methods read the new values when they run); a faulted one runs nothing.
TEST_F(ResourceChangeTest, StateDecidesWhatMayChangeAndWhetherUpdateRuns)
{
    ASSERT_EQ(tq({CREATE, "-p", "Color=red"}).status, 0);
    struct Case {
        const char *state;
        bool port_allowed;
        bool update_runs;
    };
    const Case cases[] = {
        {tqc::state_starting, false, false},
        {tqc::state_recovering, false, false},
        {tqc::state_online, false, true},
        {tqc::state_faulted, true, false},
        {tqc::state_offline, true, false},
    };
    int color = 0;
    for (const auto &c : cases) {
        {
            auto reg = registry();
            tqc::StateStore store(reg);
            tqc::ResourceState st = store.get("w1");
            st.state = c.state;
            store.put(st);
        }
        (void)calls();
        CliRun r = tq({"resource", "set", "w1", "-p", "Port=" + std::to_string(9000 + color)});
        EXPECT_EQ(r.status == 0, c.port_allowed) << c.state << ": " << r.err;
        if (!c.port_allowed) {
            EXPECT_NE(r.err.find(std::string("cannot change while w1 is ") + c.state),
                      std::string::npos)
                << r.err;
        }
        (void)calls();
        r = tq({"resource", "set", "w1", "-p", "Color=c" + std::to_string(++color)});
        EXPECT_EQ(r.status, 0) << c.state << ": " << r.err;
        auto v = calls();
        EXPECT_EQ(v.size(), c.update_runs ? 2u : 1u) << c.state;
    }
}

}  // namespace
