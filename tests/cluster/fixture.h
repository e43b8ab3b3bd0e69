// A temporary cluster root with the registry initialised, both shipped
// types added and one broker resource, for the framework tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "registry.h"
#include "tqds.h"

namespace tqtest {

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// argv for tqds_initialize, owning its strings.
class Argv {
public:
    Argv(std::initializer_list<std::string> args) : args_(args)
    {
        for (auto &a : args_)
            ptrs_.push_back(a.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args_.size()); }
    char **argv() { return ptrs_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<char *> ptrs_;
};

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tqcluster-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        root_ = tmp_ + "/root";
        setenv("TQCLUSTER_ROOT", root_.c_str(), 1);
        tqc::Registry::initialize(root_);
        tqc::Registry reg(root_, tqc::Registry::Mode::read_write);
        for (const char *t : {"ORVT.ovmq", "ORVT.Volwarden"})
            reg.add_type(tqc::parse_type_file(read_file(std::string(TQ_TYPES_DIR) + "/" + t)));
        tqc::Resource r;
        r.name = "mq1";
        r.group = "mq-rg";
        r.type = "ORVT.ovmq";
        r.props = {{"Network_resources_used", "hostA,127.0.0.1"},
                   {"Port_list", "7676/tcp,7677/tcp"},
                   {"Confdir_list", "/srv/mq/instances/b1"},
                   {"Broker_Name", "b1"},
                   {"Probe_timeout", "12"}};
        reg.add_resource(r);
    }

    void TearDown() override
    {
        tqds_close(&handle_);
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }

    tqc::Registry registry() { return tqc::Registry(root_, tqc::Registry::Mode::read_write); }
    std::string dump() { return registry().dump(); }
    std::string log() { return read_file(tqc::log_file(root_)); }

    int init(Argv args) { return tqds_initialize(&handle_, args.argc(), args.argv()); }
    int init_mq1() { return init({"ovmq_probe", "-R", "mq1", "-G", "mq-rg", "-T", "ORVT.ovmq"}); }

    std::string tmp_, root_;
    tqds_handle_t handle_ = nullptr;
};

}  // namespace tqtest
