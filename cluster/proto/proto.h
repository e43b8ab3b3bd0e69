// SPDX-License-Identifier: GPL-2.0-or-later
// proto.h - requests and replies between libtqds, tqclusterd and tqcluster.
//
// A frame is a 4-byte little-endian payload length followed by the payload.
// The payload starts with one message-type byte; the fields follow in a fixed
// order per type: int32 as 4 bytes little-endian, strings as an int32 length
// and the bytes (no NUL inside). Decoding is strict: a short field, a length
// out of bounds, a NUL in a string or trailing bytes make the message
// malformed, and the daemon answers it with TQDS_EPROTO.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tqc::proto {

// Largest payload either side accepts.
inline constexpr uint32_t kMaxPayload = 64 * 1024;
// Largest string field.
inline constexpr uint32_t kMaxString = 16 * 1024;

enum class Msg : uint8_t {
    Ping = 1,              // -> Reply(code, daemon pid)
    PmfStart = 2,          // PmfStartReq -> Reply(code)
    PmfStop = 3,           // TagReq, sig, timeout -> Reply(code)
    PmfStopMonitoring = 4, // TagReq -> Reply(code)
    PmfStatus = 5,         // TagReq -> Reply(code, status)
    PmfRestartFm = 6,      // TagReq, retry_count, retry_interval -> Reply(code)
    SvcWait = 7,           // resource, seconds -> Reply(code)
    List = 8,              // [resource] -> Reply(code, count, TagInfo...): every tag, or one resource's
    RunMethod = 9,         // RunMethodReq -> Output... then MethodReply
    FmReport = 10,         // resource, sum, elapsed_ms -> Reply(code), and with
                           // code 0 the registry generation (see fm_report.cpp)
    ResourceFlag = 11,     // resource, flag (unmanage manage enable disable) -> Reply(code)
    StatusSnapshot = 12,   // [resource [asker]] -> Output... (records, see ResourceSnapshot) then
                           // Reply(code, resources, tags); asker "agent": a resource agent's state query
    ResourceDelete = 13,   // resource -> MethodReply (code 0, or the refusal and its reason as message)
    ResourceStatus = 14,   // resource, group, status, message -> Reply(code): a method's status
                           // message, written behind the daemon's memory like its own
    Reply = 100,
    Output = 101,          // a chunk of a method's output
    Progress = 102,        // a method run's progress: method (str), waits (i32)
};

// Status values of PmfStatus.
inline constexpr int kStatusRunning = 0;   // watched and not failed
inline constexpr int kStatusFailed = 1;    // restarts exhausted
inline constexpr int kStatusUnwatched = 2; // monitoring ended or tree gone

class Writer {
public:
    explicit Writer(Msg type);
    Writer &i32(int32_t v);
    Writer &i64(int64_t v);  // as two int32, low half first
    Writer &str(std::string_view s);
    // The frame: length prefix and payload.
    [[nodiscard]] std::string frame() const;

private:
    std::string payload_;
};

class Reader {
public:
    // payload: one frame's payload, type byte included.
    explicit Reader(std::string_view payload);
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] Msg type() const { return type_; }
    int32_t i32();
    int64_t i64();
    std::string str();
    // The same string in place, valid while the payload is.
    std::string_view view();
    // True when every byte was consumed and no field was short.
    [[nodiscard]] bool done() const { return ok_ && pos_ == data_.size(); }

private:
    std::string_view data_;
    size_t pos_ = 0;
    bool ok_ = true;
    Msg type_{};
};

// Takes one frame's payload off the front of buf. Returns 1 with payload
// set, 0 when more bytes are needed, -1 when the length prefix is invalid
// (zero or above kMaxPayload): the stream cannot be resynchronised.
int take_frame(std::string &buf, std::string &payload);
// The same over a run of frames read in place: the frame at pos, pos then
// past it.
int next_frame(std::string_view buf, size_t &pos, std::string_view &payload);

struct Tag {
    std::string resource;
    int32_t kind = 0;
    int32_t instance = 0;
};

struct PmfStartReq {
    Tag tag;
    std::string group, type, method_dir, command;
    int32_t depth = -1, retry_count = 0, retry_interval = 0;
};

// Methods of one resource, run in order until one fails. The daemon takes
// the group, the type, its programs and method directory and each method's
// time limit (<Method>_timeout) from the registry; a method the type does
// not declare is skipped.
struct RunMethodReq {
    std::string resource;
    std::vector<std::string> methods;
    int32_t validate = 0;             // the validate method's -c (1) or -u (2)
    std::vector<std::string> values;  // Name=Value given to validate as -x or -r
    // Optional trailing fields: the lifecycle operation the run is (online,
    // offline, restart, update, clear; empty: told by the methods) and
    // kRunNoWait to be refused rather than wait for another operation.
    int32_t flags = 0;
    std::string operation = {};
    // A resource not yet in the registry (validate of a create): its group
    // and type. Empty for a stored resource.
    std::string group = {}, type = {};
    // Optional, last: why the operation is asked for, when not simply by
    // the requesting user ("shutdown": the system shuts down;
    // "service-stop": the service's stop).
    std::string cause = {};
};

inline constexpr int32_t kRunNoWait = 1;

inline constexpr int kValidatePlain = 0;
inline constexpr int kValidateCreate = 1;
inline constexpr int kValidateUpdate = 2;

// Sent to the requester of a run when a method starts and whenever the
// running method waits through tqds_svc_wait (a start waits that way
// between probes of the service): waits counts those calls of the current
// method.
struct MethodProgress {
    std::string method;
    int32_t waits = 0;
};

// The answer to RunMethod: code 0 and exit 0 when every method succeeded.
// Otherwise method names the one that ended the run and code says how: 0
// with its exit status, TQDS_ETIMEDOUT when it was killed past its limit,
// TQDS_EEXEC (exit -1) when it could not be run. A refused request has
// another code, exit -1 and no method.
// A refusal with TQDS_EEXIST names the running operation in method. message
// (an optional trailing field) is one line for the operator, may be empty.
struct MethodReply {
    int32_t code = 0;
    int32_t exit = 0;
    std::string method;
    std::string message = {};
};

// One process-monitor tag as the List reply describes it.
struct TagInfo {
    Tag tag;
    std::string program;        // program name of the command, no arguments
    std::vector<int32_t> pids;  // live processes of the tag
    int32_t restarts = 0;       // restarts within the retry interval
    int32_t failed = 0;
    int32_t monitored = 0;
    int32_t supervised = 1;     // 0: processes the daemon cannot watch
};

// One resource as the daemon knows it, in a status snapshot.
struct ResourceSnapshot {
    std::string name, state, operation, step;  // operation, step: "" for none
    int64_t changed_at = 0;                    // ms since the epoch
    int64_t last_failure_at = 0;               // 0: none
    std::string last_failure_reason;
    int32_t recoveries = 0;   // recovery restarts within Retry_interval
    int32_t retry_count = 0;
    int32_t has_report = 0;
    int32_t sum = 0, elapsed_ms = 0;
    int64_t report_at = 0;
    int64_t recoveries_total = 0, failures_total = 0;  // since the daemon started
    // Added at the end, absent from an older daemon's records (then -1
    // budget: unknown): what the broker state decision reads.
    int64_t grace_left_ms = 0;   // the restarted broker's time left to answer
    int32_t recovery_pending = 0;  // a local recovery waits or runs
    int32_t budget_left = -1;      // restarts left within Retry_interval
    // Added after them (-1: an older daemon's record, unknown): the
    // process monitor's restarts of the service within Retry_interval as
    // the daemon counts them for its decisions, and the flags it holds.
    int32_t pmf_restarts = -1;
    int32_t unmanaged = -1, enabled = -1;
};

// A snapshot's Output frames carry a run of records, each a whole frame of
// its own: a StatusSnapshot frame per resource, then a List frame per tag
// (put_info). No record is split across two Output frames. A string field
// holds no NUL, so the run is stuffed: 0x00 as 0x01 0x01, 0x01 as 0x01 0x02.
std::string stuff(std::string_view raw);
// The run back; false for a byte sequence stuff() does not make.
bool unstuff(std::string_view text, std::string &raw);
// The same, appended to raw (what it held before is kept); on false raw
// holds what was unstuffed up to the fault.
bool unstuff_append(std::string_view text, std::string &raw);
std::string encode(const ResourceSnapshot &s);
bool decode(Reader &r, ResourceSnapshot &s);

void put_tag(Writer &w, const Tag &t);
bool get_tag(Reader &r, Tag &t);
std::string encode(const PmfStartReq &q);
bool decode(Reader &r, PmfStartReq &q);
std::string encode(const RunMethodReq &q);
bool decode(Reader &r, RunMethodReq &q);
std::string encode(const MethodProgress &p);
bool decode(Reader &r, MethodProgress &p);
std::string encode(const MethodReply &m);
bool decode(Reader &r, MethodReply &m);
void put_info(Writer &w, const TagInfo &t);
bool get_info(Reader &r, TagInfo &t);

// A reply holding only a code, or a code and one int.
std::string reply(int32_t code);
std::string reply(int32_t code, int32_t value);

}  // namespace tqc::proto
