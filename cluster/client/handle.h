// handle.h - the resource handle of libtqds (internal to cluster/client).
//
// tqds_initialize loads everything a method program needs into the handle
// and closes the registry again, so a long-running fault monitor holds no
// database connection or page cache between reports. Records and lists that
// the getters hand out are built on first use and live as long as the
// handle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logfile.h"
#include "tqds.h"
#include "typefile.h"

struct tqds_handle {
    struct Prop {
        std::string name;
        tqc::Kind kind = tqc::Kind::string;
        bool standard = false;
        std::optional<std::string> value;  // canonical text; none when unset

        // Built by the getters on first use.
        std::unique_ptr<tqds_prop_value_t> record;
        std::vector<std::string> items;
        std::vector<char *> item_ptrs;
        tqds_strarr_t array{};
        bool array_built = false;
    };

    std::string root;
    tqc::LogContext ctx;  // type, group, resource, method program
    std::string method_dir;
    int debug_level = 0;
    std::vector<Prop> props;

    std::vector<tqds_port_t> ports;
    tqds_port_list_t port_list{};
    bool ports_built = false;

    Prop *find(std::string_view name);
    // The items of a string-array property, or null when it is unset.
    tqds_strarr_t *array(Prop &p);
};

namespace tqc {

// Process-wide context of tqds_syslog: set by tqds_initialize (also when it
// fails, with what the arguments gave), cleared by tqds_close.
void set_log_context(const tqds_handle *handle, const std::string &root,
                     const LogContext &ctx, int debug_level);
void clear_log_context(const tqds_handle *handle);
// Logs one framework message of its own (no format).
void log_message(int priority, const std::string &message);

// The values of the handle's password properties, to mask in what is logged.
std::vector<std::string> secret_values(const tqds_handle *handle);

}  // namespace tqc
