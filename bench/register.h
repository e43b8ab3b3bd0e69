// SPDX-License-Identifier: GPL-2.0-or-later
// Registers a bench resource straight in a fresh registry. The benches'
// resources carry only what a probe needs (addresses, ports, intervals), not
// a broker's configuration, which `tqcluster resource create` would have the
// type's validate method refuse.
#ifndef OVMQ_BENCH_REGISTER_H
#define OVMQ_BENCH_REGISTER_H

#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "registry.h"

// Creates the root's registry and the type on first use; false after
// printing the reason.
inline bool bench_register(const std::string &root, const std::string &type_file, const std::string &name,
                           const std::string &group, const std::map<std::string, std::string> &props)
{
    try {
        tqc::Registry::initialize(root);
        tqc::Registry reg(root, tqc::Registry::Mode::read_write);
        std::ifstream in(type_file);
        std::stringstream text;
        text << in.rdbuf();
        tqc::TypeDecl type = tqc::parse_type_file(text.str());
        bool known = false;
        try {
            (void)reg.type(type.name);
            known = true;
        } catch (const std::exception &) {
        }
        if (!known)
            reg.add_type(type);
        tqc::Resource r;
        r.name = name;
        r.group = group;
        r.type = type.name;
        r.props = props;
        reg.add_resource(r);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cannot register %s: %s\n", name.c_str(), e.what());
        return false;
    }
    return true;
}

#endif
