// SPDX-License-Identifier: GPL-2.0-or-later
#include "proto.h"

#include <cstring>

namespace tqc::proto {

namespace {

// Low byte first whatever the host's byte order: 0x01020304 is sent as 04 03 02 01.
void put_u32(std::string &out, uint32_t v) {
    char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                 static_cast<char>((v >> 16) & 0xff),
                 static_cast<char>((v >> 24) & 0xff)};
    out.append(b, 4);
}

uint32_t get_u32(const char *p) {
    // The bytes are read as unsigned: a signed 0xff would widen to 0xffffffff and overwrite the
    // higher bytes. The caller makes sure that four bytes are there.
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
           static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

}  // namespace

// The type byte is part of the payload, so a payload is never empty; take_frame() and next_frame()
// rely on this when they refuse length 0.
Writer::Writer(Msg type) { payload_.push_back(static_cast<char>(type)); }

Writer &Writer::i32(int32_t v) {
    put_u32(payload_, static_cast<uint32_t>(v));
    return *this;
}

Writer &Writer::i64(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    // The low half goes first, and Reader::i64() reads in that order: 0x100000002 is sent as the
    // words 2 and 1.
    i32(static_cast<int32_t>(static_cast<uint32_t>(u & 0xffffffffu)));
    return i32(static_cast<int32_t>(static_cast<uint32_t>(u >> 32)));
}

Writer &Writer::str(std::string_view s) {
    put_u32(payload_, static_cast<uint32_t>(s.size()));
    payload_.append(s);
    return *this;
}

std::string Writer::frame() const {
    std::string out;
    // The length counts the type byte but not its own four bytes: reply(0) has a payload of 5
    // bytes and a frame of 9.
    put_u32(out, static_cast<uint32_t>(payload_.size()));
    out += payload_;
    return out;
}

// An empty payload has no type, so the reader starts out failed and its reads return zero or an
// empty string. Views handed out by view() point into the payload, which must outlive them.
Reader::Reader(std::string_view payload) : data_(payload) {
    if (data_.empty()) {
        ok_ = false;
        return;
    }
    type_ = static_cast<Msg>(static_cast<unsigned char>(data_[0]));
    pos_ = 1;
}

int32_t Reader::i32() {
    // A failure sticks: once ok_ is false, later reads return zero and do not move. This lets the
    // decoders read a run of fields and check once at the end. pos_ never passes the end, so the
    // subtraction cannot wrap.
    if (!ok_ || data_.size() - pos_ < 4) {
        ok_ = false;
        return 0;
    }
    uint32_t v = get_u32(data_.data() + pos_);
    pos_ += 4;
    return static_cast<int32_t>(v);
}

// If only the low half is present, the result is that half with ok_ false; the value means nothing
// until the reader has been checked.
int64_t Reader::i64() {
    const auto lo = static_cast<uint32_t>(i32());
    const auto hi = static_cast<uint32_t>(i32());
    return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
}

std::string_view Reader::view() {
    if (!ok_ || data_.size() - pos_ < 4) {
        ok_ = false;
        return {};
    }
    uint32_t n = get_u32(data_.data() + pos_);
    // Compares the length with what is left instead of adding it to the position, so a huge length
    // cannot wrap around and pass. The four bytes subtracted were checked above.
    if (n > kMaxString || data_.size() - pos_ - 4 < n) {
        ok_ = false;
        return {};
    }
    std::string_view s = data_.substr(pos_ + 4, n);
    // A string with a zero byte inside would look shorter to code that uses it as a C string.
    // Binary data has to go through stuff() first.
    if (s.find('\0') != std::string_view::npos) {
        ok_ = false;
        return {};
    }
    pos_ += 4 + n;
    return s;
}

std::string Reader::str() {
    return std::string(view());
}

// Returns 1 for a frame moved from buf to payload, 0 when more bytes are needed, and -1 for a
// length that cannot be valid. On 0 and -1 buf is unchanged.
int take_frame(std::string &buf, std::string &payload) {
    if (buf.size() < 4)
        return 0;
    uint32_t n = get_u32(buf.data());
    // Checked before waiting for the body, so an oversized frame is refused on its first four
    // bytes and not buffered.
    if (n == 0 || n > kMaxPayload)
        return -1;
    if (buf.size() - 4 < n)
        return 0;
    payload.assign(buf, 4, n);
    buf.erase(0, 4 + static_cast<size_t>(n));
    return 1;
}

// The same results as take_frame(), but without copying or erasing: pos moves over the frame and
// payload points into buf, valid only while buf's bytes stay in place. pos must not be past the
// end of buf.
int next_frame(std::string_view buf, size_t &pos, std::string_view &payload) {
    if (buf.size() - pos < 4)
        return 0;
    uint32_t n = get_u32(buf.data() + pos);
    if (n == 0 || n > kMaxPayload)
        return -1;
    if (buf.size() - pos - 4 < n)
        return 0;
    payload = buf.substr(pos + 4, n);
    pos += 4 + static_cast<size_t>(n);
    return 1;
}

void put_tag(Writer &w, const Tag &t) {
    w.str(t.resource).i32(t.kind).i32(t.instance);
}

bool get_tag(Reader &r, Tag &t) {
    t.resource = r.str();
    t.kind = r.i32();
    t.instance = r.i32();
    return r.ok() && !t.resource.empty();
}

std::string encode(const PmfStartReq &q) {
    Writer w(Msg::PmfStart);
    put_tag(w, q.tag);
    w.str(q.group).str(q.type).str(q.method_dir).str(q.command);
    w.i32(q.depth).i32(q.retry_count).i32(q.retry_interval);
    return w.frame();
}

bool decode(Reader &r, PmfStartReq &q) {
    if (!get_tag(r, q.tag))
        return false;
    q.group = r.str();
    q.type = r.str();
    q.method_dir = r.str();
    q.command = r.str();
    q.depth = r.i32();
    q.retry_count = r.i32();
    q.retry_interval = r.i32();
    return r.done();
}

namespace {

void put_strings(Writer &w, const std::vector<std::string> &v) {
    w.i32(static_cast<int32_t>(v.size()));
    for (const auto &s : v)
        w.str(s);
}

bool get_strings(Reader &r, std::vector<std::string> &v) {
    int32_t n = r.i32();
    // Each string takes at least the four bytes of its length, so no payload can hold more than
    // kMaxPayload / 4 of them. A larger count is refused before the loop.
    if (!r.ok() || n < 0 || n > static_cast<int32_t>(kMaxPayload / 4))
        return false;
    v.clear();
    for (int32_t i = 0; i < n && r.ok(); ++i)
        v.push_back(r.str());
    return r.ok();
}

}  // namespace

std::string encode(const RunMethodReq &q) {
    Writer w(Msg::RunMethod);
    w.str(q.resource);
    put_strings(w, q.methods);
    w.i32(q.validate);
    put_strings(w, q.values);
    w.i32(q.flags).str(q.operation);
    w.str(q.group).str(q.type);
    // Written last and only when set; without it the message ends after the type, one of the ends
    // that the decoder accepts.
    if (!q.cause.empty())
        w.str(q.cause);
    return w.frame();
}

// The message may end after the values, the operation, the type or the cause. New fields can only
// go at the end, in the same order as in encode().
bool decode(Reader &r, RunMethodReq &q) {
    q.resource = r.str();
    if (!get_strings(r, q.methods))
        return false;
    q.validate = r.i32();
    if (!get_strings(r, q.values))
        return false;
    // Cleared first, because q may be reused and an early return below must not leave values of an
    // earlier request in it.
    q.flags = 0;
    q.operation.clear();
    q.group.clear();
    q.type.clear();
    q.cause.clear();
    if (r.done())
        return true;  // a request of a client without the trailing fields
    q.flags = r.i32();
    q.operation = r.str();
    if (r.done())
        return true;
    q.group = r.str();
    q.type = r.str();
    if (r.done())
        return true;
    q.cause = r.str();
    return r.done();
}

std::string encode(const MethodProgress &p) {
    return Writer(Msg::Progress).str(p.method).i32(p.waits).frame();
}

bool decode(Reader &r, MethodProgress &p) {
    p.method = r.str();
    p.waits = r.i32();
    return r.done();
}

std::string encode(const MethodReply &m) {
    return Writer(Msg::Reply).i32(m.code).i32(m.exit).str(m.method).str(m.message).frame();
}

bool decode(Reader &r, MethodReply &m) {
    m.code = r.i32();
    m.exit = r.i32();
    m.method = r.str();
    m.message.clear();
    if (r.done())
        return true;
    m.message = r.str();
    return r.done();
}

void put_info(Writer &w, const TagInfo &t) {
    put_tag(w, t.tag);
    w.str(t.program).i32(static_cast<int32_t>(t.pids.size()));
    for (int32_t p : t.pids)
        w.i32(p);
    w.i32(t.restarts).i32(t.failed).i32(t.monitored).i32(t.supervised);
}

bool get_info(Reader &r, TagInfo &t) {
    if (!get_tag(r, t.tag))
        return false;
    t.program = r.str();
    int32_t n = r.i32();
    // The same bound as in get_strings(): a pid takes four bytes.
    if (!r.ok() || n < 0 || n > static_cast<int32_t>(kMaxPayload / 4))
        return false;
    t.pids.clear();
    for (int32_t i = 0; i < n && r.ok(); ++i)
        t.pids.push_back(r.i32());
    t.restarts = r.i32();
    t.failed = r.i32();
    t.monitored = r.i32();
    t.supervised = r.i32();
    return r.ok();
}

std::string reply(int32_t code) { return Writer(Msg::Reply).i32(code).frame(); }

std::string reply(int32_t code, int32_t value) {
    return Writer(Msg::Reply).i32(code).i32(value).frame();
}

// Removes zero bytes so that binary data passes Reader::view(): 0 becomes 1 1 and 1 becomes 1 2,
// other bytes stay. The bytes 41 00 01 turn into 41 01 01 01 02.
std::string stuff(std::string_view raw) {
    // Written through a pointer into room for the worst case, then cut to
    // size: records are full of zero bytes, so escapes come every few.
    std::string out(raw.size() * 2, '\0');
    char *o = out.data();
    for (char c : raw) {
        if (c == '\0' || c == '\1') {
            *o++ = '\1';
            c = static_cast<char>(c + 1);
        }
        *o++ = c;
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

// Undoes stuff() behind what raw already holds. On a bad escape it returns false, and raw keeps
// the bytes decoded before it. text must not point into raw, whose storage may move when it grows.
bool unstuff_append(std::string_view text, std::string &raw) {
    const size_t at = raw.size();
    // Decoding never lengthens the text, so its size is room enough; the end is cut off below.
    raw.resize(at + text.size());
    char *o = raw.data() + at;
    bool ok = true;
    for (const char *p = text.data(), *end = p + text.size(); p < end;) {
        char c = *p++;
        if (c == '\1') {
            // Only 1 1 and 1 2 are escapes; a lone 1 at the end or before another byte is an
            // error.
            if (p == end || (*p != '\1' && *p != '\2')) {
                ok = false;
                break;
            }
            c = static_cast<char>(*p++ - 1);
        }
        *o++ = c;
    }
    raw.resize(static_cast<size_t>(o - raw.data()));
    return ok;
}

bool unstuff(std::string_view text, std::string &raw) {
    raw.clear();
    return unstuff_append(text, raw);
}

std::string encode(const ResourceSnapshot &s) {
    Writer w(Msg::StatusSnapshot);
    w.str(s.name).str(s.state).str(s.operation).str(s.step).i64(s.changed_at).i64(s.last_failure_at);
    w.str(s.last_failure_reason).i32(s.recoveries).i32(s.retry_count).i32(s.has_report).i32(s.sum);
    w.i32(s.elapsed_ms).i64(s.report_at).i64(s.recoveries_total).i64(s.failures_total);
    w.i64(s.grace_left_ms).i32(s.recovery_pending).i32(s.budget_left);
    w.i32(s.pmf_restarts).i32(s.unmanaged).i32(s.enabled);
    return w.frame();
}

bool decode(Reader &r, ResourceSnapshot &s) {
    s.name = r.str();
    s.state = r.str();
    s.operation = r.str();
    s.step = r.str();
    s.changed_at = r.i64();
    s.last_failure_at = r.i64();
    s.last_failure_reason = r.str();
    s.recoveries = r.i32();
    s.retry_count = r.i32();
    s.has_report = r.i32();
    s.sum = r.i32();
    s.elapsed_ms = r.i32();
    s.report_at = r.i64();
    s.recoveries_total = r.i64();
    s.failures_total = r.i64();
    // The last two groups of fields are optional, each as a whole. A message that ends before one
    // leaves those members of s as they were, so pass a fresh snapshot if defaults are wanted.
    if (r.ok() && !r.done()) {
        s.grace_left_ms = r.i64();
        s.recovery_pending = r.i32();
        s.budget_left = r.i32();
    }
    if (r.ok() && !r.done()) {
        s.pmf_restarts = r.i32();
        s.unmanaged = r.i32();
        s.enabled = r.i32();
    }
    return r.done();
}

}  // namespace tqc::proto
