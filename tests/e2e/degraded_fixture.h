// SPDX-License-Identifier: GPL-2.0-or-later
// A fixture for end-to-end tests of the daemon under pressure: one broker
// resource mq1, its daemon started by the test (so that its limits can be
// chosen), and helpers that read what runs and what the registry holds.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace e2e {

class DegradedTest : public ClusterTest {
public:
    using ClusterTest::cluster;

    void make(const std::string &name = "mq1", const std::vector<std::string> &props = {},
              const std::string &broker = "b1") {
        std::vector<std::string> p = {"Thorough_probe_interval=1", "Probe_timeout=2", "Retry_count=2",
                                      "Retry_interval=300", "Smooth_shutdown=FALSE"};
        p.insert(p.end(), props.begin(), props.end());
        broker_ = cluster().make_broker(broker);
        Result r = cluster().create_resource(name, "mq-rg", broker_, p);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    nlohmann::json status(const std::string &name = "mq1") { return cluster().status(name); }
    std::string state(const std::string &name = "mq1") {
        nlohmann::json j = status(name);
        return j.is_object() && j["state"].is_string() ? j["state"].get<std::string>() : "";
    }
    Result tq(const std::vector<std::string> &args, int limit_ms = 60000) {
        return cluster().tqcluster(args, limit_ms);
    }

    // Pids the stand-in recorded as started.
    std::vector<pid_t> started() {
        std::vector<pid_t> out;
        for (const auto &l : broker_.record())
            if (l.rfind("started pid=", 0) == 0)
                out.push_back(static_cast<pid_t>(std::stol(l.substr(12))));
        return out;
    }
    size_t live_brokers() {
        size_t n = 0;
        for (pid_t p : started())
            n += proc_alive(p);
        return n;
    }

    // Online, and a healthy report arrived.
    void online(const std::string &name = "mq1") {
        Result r = tq({"resource", "online", name});
        ASSERT_EQ(r.status, 0) << r.out << r.err << cluster().log();
        ASSERT_TRUE(wait_for(
            [&] {
                nlohmann::json j = status(name);
                return j.is_object() && j["last_probe"].is_object() && j["last_probe"]["sum"] == 0;
            },
            15000, 100))
            << cluster().log();
    }

    // Starts the root's daemon as argv_prefix... tqclusterd (a service
    // manager's way, not on demand) and waits until it serves.
    void start_daemon(const std::vector<std::string> &argv_prefix = {}) {
        std::vector<std::string> argv = argv_prefix;
        argv.push_back(program("cluster/daemon/tqclusterd"));
        cluster().keep(std::make_unique<standin::Child>(argv, cluster().env()));
        ASSERT_TRUE(wait_for(
            [&] {
                Result r = tq({"status", "--json"}, 10000);
                nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
                return j.is_object() && j["state_source"] == "daemon";
            },
            10000, 50))
            << cluster().log();
    }

    // A query's first column, from the registry itself.
    std::string stored(const std::string &sql) {
        Result r = run({"/usr/bin/sqlite3", cluster().root() + "/registry.db", sql}, {}, 10000);
        std::string s = r.out;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }

    size_t count_log(const std::string &part) {
        size_t n = 0;
        for (const auto &l : cluster().log_lines())
            n += l.find(part) != std::string::npos;
        return n;
    }

    Broker broker_;
};

}  // namespace e2e
