// SPDX-License-Identifier: GPL-2.0-or-later
// tracking_bench - the cost of process tracking at many resources, with a
// cgroup v2 group per tag and by session (TQCLUSTER_CGROUP=off), side by
// side. Per mode, a fresh daemon supervises N resources, each a tree of two
// processes ("sleep 1000 & exec sleep 1000"), and the bench measures:
//  - the daemon's CPU time to start all N trees;
//  - the latency of the tag list one resource's status asks for (List by
//    name; a daemon without it is asked for every tag, as status then did)
//    and of the full list;
//  - the daemon's CPU time for one restart: both processes of one resource
//    killed until its new tree runs.
// Run: build/bench/tracking_bench [resources]   (as root for cgroups)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_conn.h"
#include "proto.h"
#include "tqds.h"

using Clock = std::chrono::steady_clock;
using tqc::proto::Msg;
using tqc::proto::Writer;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// CPU milliseconds (user and system) the process has used.
double cpu_ms(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t c = s.rfind(')');
    if (c == std::string::npos)
        return -1;
    std::istringstream in(s.substr(c + 2));
    std::string field;
    long long t = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
        if (i >= 14)
            t += std::atoll(field.c_str());
    return 1000.0 * static_cast<double>(t) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The tags of one resource (or all); code -1 when the daemon failed.
int list(const std::string &root, const std::string &name, std::vector<tqc::proto::TagInfo> &out) {
    out.clear();
    Writer w(Msg::List);
    if (!name.empty())
        w.str(name);
    std::string reply;
    if (tqc::daemon_request(root, w.frame(), reply, {}, false) != 0)
        return -1;
    tqc::proto::Reader r(reply);
    int code = r.i32();
    int n = r.i32();
    if (code != 0)
        return code;
    for (int i = 0; i < n; ++i) {
        tqc::proto::TagInfo t;
        if (!get_info(r, t))
            return -1;
        if (name.empty() || t.tag.resource == name)
            out.push_back(std::move(t));
    }
    return 0;
}

// Status of one resource as tqcluster asks for it.
int status_tags(const std::string &root, const std::string &name, std::vector<tqc::proto::TagInfo> &out) {
    int rc = list(root, name, out);
    if (rc == TQDS_EPROTO) {  // no List by name: every tag, filtered here
        rc = list(root, {}, out);
        std::erase_if(out, [&](const tqc::proto::TagInfo &t) { return t.tag.resource != name; });
    }
    return rc;
}

size_t pid_count(const std::vector<tqc::proto::TagInfo> &tags) {
    size_t n = 0;
    for (const auto &t : tags)
        n += t.pids.size();
    return n;
}

bool wait_until(const std::function<bool()> &pred, int limit_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (Clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

struct Row {
    std::string mode;
    double start_cpu = -1, status_one = -1, list_all = -1, restart_cpu = -1, restart_ms = -1;
};

// "r<i>", appended: GCC 12 at -O3 reports a false -Wrestrict overlap for a
// literal prepended to a std::string temporary.
std::string resource_name(int i) {
    std::string s = "r";
    s += std::to_string(i);
    return s;
}

bool measure(bool sessions, int n, Row &row) {
    char tmpl[] = "/tmp/trackbench.XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    std::string root = tmpl;
    if (sessions)
        setenv("TQCLUSTER_CGROUP", "off", 1);
    else
        unsetenv("TQCLUSTER_CGROUP");
    int dpid = 0;
    bool ok = tqc::daemon_call(root, Writer(Msg::Ping).frame(), &dpid) == 0;
    std::string log = root + "/log/tqclusterd.log";
    std::vector<tqc::proto::TagInfo> tags;
    auto finish = [&](bool result) {
        for (int i = 0; i < n; ++i) {
            Writer w(Msg::PmfStop);
            tqc::proto::put_tag(w, {resource_name(i), 0, 0});
            (void)tqc::daemon_call(root, w.i32(SIGKILL).i32(10).frame());
        }
        if (dpid > 0) {
            kill(dpid, SIGTERM);
            (void)wait_until([&] { return kill(dpid, 0) != 0; }, 10000);
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        return result;
    };
    if (!ok)
        return finish(false);
    {
        std::ifstream f(log);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        row.mode = text.find("by cgroup v2") != std::string::npos ? "cgroup v2" : "session";
    }
    double c0 = cpu_ms(dpid);
    for (int i = 0; i < n; ++i) {
        // Member by member from strings: GCC 12 at -O3 reports a false
        // -Wmaybe-uninitialized for this aggregate built from literals.
        tqc::proto::PmfStartReq q;
        q.tag.resource = resource_name(i);
        q.group = std::string("g");
        q.type = std::string("t");
        q.command = std::string("sleep 1000 & exec sleep 1000");
        q.retry_count = -1;
        q.retry_interval = 60;
        if (tqc::daemon_call(root, encode(q)) != 0)
            return finish(false);
    }
    if (!wait_until([&] { return list(root, {}, tags) == 0 && pid_count(tags) == static_cast<size_t>(2 * n); }, 30000))
        return finish(false);
    row.start_cpu = cpu_ms(dpid) - c0;

    std::vector<double> one, all;
    for (int i = 0; i < 20; ++i) {
        auto t0 = Clock::now();
        if (status_tags(root, "r1", tags) != 0 || tags.size() != 1)
            return finish(false);
        one.push_back(ms(Clock::now() - t0));
        t0 = Clock::now();
        if (list(root, {}, tags) != 0)
            return finish(false);
        all.push_back(ms(Clock::now() - t0));
    }
    row.status_one = median(one);
    row.list_all = median(all);

    if (status_tags(root, "r1", tags) != 0 || tags.empty() || tags[0].pids.size() != 2)
        return finish(false);
    std::vector<int32_t> old = tags[0].pids;
    c0 = cpu_ms(dpid);
    auto t0 = Clock::now();
    for (int32_t p : old)
        kill(p, SIGKILL);
    bool restarted = wait_until([&] {
        if (status_tags(root, "r1", tags) != 0 || tags.empty() || tags[0].pids.size() != 2)
            return false;
        for (int32_t p : tags[0].pids)
            if (std::find(old.begin(), old.end(), p) != old.end())
                return false;
        return true;
    }, 10000);
    row.restart_ms = ms(Clock::now() - t0);
    // The bench's own status requests are served by the daemon too: their
    // share is small against a walk of /proc per tag, and the same in both modes.
    row.restart_cpu = cpu_ms(dpid) - c0;
    return finish(restarted);
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 100;
    if (n <= 1)
        n = 100;
    setenv("TQCLUSTERD", TQCLUSTERD_BUILT, 0);
    std::vector<Row> rows(2);
    for (int i = 0; i < 2; ++i) {
        if (!measure(i == 1, n, rows[i])) {
            fprintf(stderr, "tracking_bench: the %s run failed\n", i ? "session" : "cgroup");
            return 1;
        }
    }
    printf("process tracking at %d resources (2 processes each)\n", n);
    printf("%-34s", "");
    for (const auto &r : rows)
        printf("%14s", r.mode.c_str());
    printf("\n");
    auto line = [&](const char *what, double Row::*f) {
        printf("%-34s", what);
        for (const auto &r : rows)
            printf("%11.1f ms", r.*f);
        printf("\n");
    };
    line("daemon CPU, starting every tree", &Row::start_cpu);
    line("status of one resource (median)", &Row::status_one);
    line("list of every tag (median)", &Row::list_all);
    line("daemon CPU, one restart", &Row::restart_cpu);
    line("one restart, kill to new tree", &Row::restart_ms);
    return 0;
}
