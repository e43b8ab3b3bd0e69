// SPDX-License-Identifier: GPL-2.0-or-later
#include "status_layout.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "registry.h"
#include "state.h"

namespace tqcli {
namespace {

// Gap between two columns.
constexpr size_t gap = 2;
// A cut status keeps at least this much of its text.
constexpr size_t min_status_width = 12;
// cut() subtracts this mark's byte count from a width in columns, so the mark has to stay plain
// ASCII, where the two are equal.
constexpr std::string_view cut_mark = "...";

// Columns on a terminal: UTF-8 code points (a continuation byte takes none).
// Eight bytes at a time: a continuation byte has its top bit set and the
// next one clear.
size_t columns(std::string_view s)
{
    // The top bit of each of the eight bytes. Shifting x left by one puts a byte's second-highest
    // bit in that place, and the bit that crosses in from the byte below lands at the bottom,
    // where this mask drops it.
    constexpr uint64_t tops = 0x8080808080808080;
    const char *p = s.data();
    // Starts from the byte count and takes one off per continuation byte: a two-byte letter gives
    // 2 - 1 = 1. A double-width character still counts as one column.
    size_t n = s.size(), cols = n;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t x;
        // memcpy because p need not be aligned for a uint64_t. Byte order does not matter, since
        // the bits are only counted, and a sum of at most 8 cannot overflow the top byte.
        std::memcpy(&x, p, 8);
        // One bit per continuation byte, at the bottom of its byte, summed
        // into the top byte.
        cols -= static_cast<size_t>((((x & tops & ~(x << 1)) >> 7) * 0x0101010101010101) >> 56);
    }
    // The last zero to seven bytes, one at a time: a string of 11 bytes takes one round above and
    // three here.
    for (; n > 0; ++p, --n)
        cols -= (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
    return cols;
}

// s cut to at most width columns, its end marked when cut.
std::string cut(const std::string &s, size_t width)
{
    if (columns(s) <= width)
        return s;
    // Columns of text left beside the mark. Width 12 keeps 9 and adds the whole mark; width 2
    // keeps none, and the mark itself is shortened to two dots.
    size_t keep = width > cut_mark.size() ? width - cut_mark.size() : 0;
    size_t i = 0;
    // seen goes up only on a byte that starts a character, because && skips it for continuation
    // bytes. The loop therefore stops at the start of character keep + 1, and no character is
    // split.
    for (size_t seen = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == keep)
            break;
    }
    return s.substr(0, i) + std::string(cut_mark.substr(0, width - keep));
}

// "12 s", "3 min", "2 h" ago.
std::string age(int64_t ms)
{
    // A time ahead of the caller's clock reads as "0 s" instead of a negative age.
    int64_t s = ms < 0 ? 0 : ms / 1000;
    if (s < 120)
        return std::to_string(s) + " s";
    // The units change at two of the next one, so 119 s stays "119 s", 120 s becomes "2 min" and
    // 7200 s becomes "2 h". Divisions round down: 179 s is still "2 min".
    if (s < 7200)
        return std::to_string(s / 60) + " min";
    return std::to_string(s / 3600) + " h";
}

// "1,2,3" appended to out.
void append_pids(std::string &out, const std::vector<int64_t> &pids)
{
    // An int64_t takes at most 20 characters with its sign, so to_chars cannot run out of room
    // here and its error code is not looked at.
    char buf[24];
    for (size_t i = 0; i < pids.size(); ++i) {
        if (i > 0)
            out += ',';
        out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, pids[i]).ptr - buf));
    }
}

// The readers from here to ints_of do not throw on a key that is missing or null or has another
// type; they fall back to an empty or zero value.
std::string text_of(const nlohmann::json &obj, const char *key)
{
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t int_of(const nlohmann::json &obj, const char *key)
{
    // A fractional number is accepted too and loses its fraction; a boolean is no number here and
    // gives 0.
    auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<int64_t>() : 0;
}

bool bool_of(const nlohmann::json &obj, const char *key)
{
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::vector<int64_t> ints_of(const nlohmann::json &obj, const char *key)
{
    // Elements that are not numbers are skipped, so the result can be shorter than the array.
    std::vector<int64_t> out;
    if (auto it = obj.find(key); it != obj.end() && it->is_array())
        for (const auto &v : *it)
            if (v.is_number())
                out.push_back(v.get<int64_t>());
    return out;
}

// The inverse of text_of for optional texts: "" is written as null, and null is read back as "".
nlohmann::json text_or_null(const std::string &s)
{
    return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s);
}

// The values index a Row and headers, and their order is the column order of a wide table. count
// is the number of columns, so it has to stay last.
enum Column { name, group, state, status, pids, fm, probe, recoveries, restarts, failure, count };

// In the order of Column. A column added there without a header here would leave a null pointer,
// from which status_text would build a std::string.
constexpr const char *headers[count] = {"NAME",      "GROUP",      "STATE",        "STATUS",
                                        "BROKER PIDS", "FM PID",   "PROBE SUM",    "RECOVERIES",
                                        "PMF RESTARTS", "LAST FAILURE"};
constexpr Column narrow[] = {name, group, state, status, probe, recoveries};
// What a narrow table leaves out, in this order, when it does not fit.
constexpr Column dropped_first[] = {recoveries, group, probe};

using Row = std::vector<std::string>;

// Fills every column, also those a narrow table leaves out; table() picks what is shown. now_ms is
// used for the age of the probe alone.
Row cells(const StatusRow &obj, int64_t now_ms)
{
    Row row(count);
    char num[24];
    auto put_int = [&](std::string &cell, int64_t v) {
        cell.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, v).ptr - num));
    };
    row[name] = obj.name;
    row[group] = obj.group;
    std::string &st = row[state];
    st = obj.state;
    const std::string &op = obj.operation;
    const std::string &step = obj.step;
    // An operation named like the state adds nothing unless it has a step: "starting" with
    // operation "starting" stays as it is, but with step "x" it becomes "starting (starting: x)".
    // A step without an operation is not shown.
    const bool op_shown = !op.empty() && (op != obj.state || !step.empty());
    if (op_shown || obj.unmanaged) {
        st += " (";
        if (op_shown) {
            st += op;
            if (!step.empty()) {
                st += ": ";
                st += step;
            }
        }
        if (obj.unmanaged)
            st += op_shown ? "; unmanaged" : "unmanaged";
        st += ')';
    }
    std::string &status_cell = row[status];
    // Room for the longest int64_t, 20 characters, and the space after it.
    status_cell.reserve(21 + obj.status_message.size());
    put_int(status_cell, obj.status);
    status_cell += ' ';
    status_cell += obj.status_message;
    if (obj.broker_pids.empty())
        row[pids] = "-";
    else
        append_pids(row[pids], obj.broker_pids);
    // A missing pid shows as "-", unlike a stored 0, which would show as "0".
    if (obj.fm_pid)
        put_int(row[fm], *obj.fm_pid);
    else
        row[fm] = "-";
    // With sum 110, at_ms 7000 and now_ms 10000 the cell reads "110 (3 s ago)"; without at_ms it
    // is the sum alone.
    if (obj.last_probe) {
        put_int(row[probe], obj.last_probe->sum);
        if (obj.last_probe->at_ms) {
            row[probe] += " (";
            row[probe] += age(now_ms - *obj.last_probe->at_ms);
            row[probe] += " ago)";
        }
    } else {
        row[probe] = "-";
    }
    put_int(row[recoveries], obj.recoveries);
    row[recoveries] += '/';
    put_int(row[recoveries], obj.retry_count);
    put_int(row[restarts], obj.pmf_restarts);
    if (obj.last_failure)
        row[failure] = obj.last_failure->at + " " + obj.last_failure->reason;
    else
        row[failure] = "-";
    return row;
}

// The header is expected among the rows, so it counts towards the widths like any other. shown is
// a copy because columns are dropped from it below.
std::string table(const std::vector<Row> &rows, std::vector<Column> shown, const StatusLayout &layout)
{
    // Each cell's columns, counted once.
    std::vector<size_t> cols(rows.size() * count);
    std::vector<size_t> width(count, 0);
    for (size_t r = 0; r < rows.size(); ++r)
        for (Column c : shown) {
            // One flat array, count entries per row; entries of columns not in shown stay 0 and
            // are not read.
            cols[r * count + c] = columns(rows[r][c]);
            width[c] = std::max(width[c], cols[r * count + c]);
        }
    if (!layout.wide) {
        // The status message gives way first: names and figures stay
        // whole. Then whole columns go, the least telling first.
        const size_t least = std::min(width[status], min_status_width);
        // Columns are separated by one gap fewer than there are columns, so charging a gap to each
        // one but STATUS gives the exact total.
        size_t others = 0;
        for (Column drop : dropped_first) {
            others = 0;
            for (Column c : shown)
                others += c == status ? 0 : width[c] + gap;
            if (others + least <= layout.width)
                break;
            // erase needs the column to be found, so each entry of dropped_first must also be in
            // narrow.
            shown.erase(std::find(shown.begin(), shown.end(), drop));
        }
        // Counted again because the loop may end right after an erase, with a sum that still holds
        // the dropped column.
        others = 0;
        for (Column c : shown)
            others += c == status ? 0 : width[c] + gap;
        // At layout.width 80 with 63 columns taken by the others, room is 17 and a message cell of
        // 40 is cut to 17. When even the last drop was not enough, the status column still gets
        // its minimum and the table is wider than asked.
        size_t room = layout.width > others ? layout.width - others : 0;
        width[status] = std::min(width[status], std::max(room, min_status_width));
    }
    // Each cell written into the table's text as it is, unless it is cut;
    // the text's size is known but for the cut cells.
    std::string out;
    size_t line = 1;
    for (Column c : shown)
        line += width[c] + gap;
    out.reserve(line * rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        const Row &row = rows[r];
        for (size_t i = 0; i < shown.size(); ++i) {
            Column c = shown[i];
            const std::string &text = row[c];
            size_t n = cols[r * count + c];
            // In a narrow table only a status cell can be wider than its column; the other widths
            // are the maxima taken above.
            if (!layout.wide && n > width[c]) {
                std::string cell = cut(text, width[c]);
                n = columns(cell);
                out += cell;
            } else {
                out += text;
            }
            // The last column is not padded, so lines carry no trailing blanks from it. n is at
            // most width[c] here, which keeps the unsigned subtraction from wrapping round.
            if (i + 1 < shown.size())
                out.append(width[c] - n + gap, ' ');
        }
        out += '\n';
    }
    return out;
}

// Fields as one line "  a  b  c", or, when wrap is not 0, as lines of at
// most wrap columns, broken between fields, the lines after the first
// indented by two more; a field too long for a line of its own (a long pid
// list) is broken after one of its commas. Appended to out.
void append_field_lines(std::string &out, const std::string_view *fields, size_t n, size_t wrap)
{
    constexpr std::string_view first = "  ", next = "    ";
    out += first;
    // The columns of the line being written, and whether it holds only
    // its indent.
    size_t line_cols = first.size();
    bool at_start = true;
    // With wrap 0 everything fits, so neither of the breaks below happens and the fields stay on
    // one line.
    auto fits = [&](size_t more) { return wrap == 0 || line_cols + more <= wrap; };
    auto new_line = [&] {
        out += '\n';
        out += next;
        line_cols = next.size();
        at_start = true;
    };
    for (size_t i = 0; i < n; ++i) {
        std::string_view field = fields[i];
        size_t cols = columns(field);
        // A line that holds only its indent is not broken again: that would leave a blank line and
        // gain no room.
        if (!at_start && !fits(gap + cols))
            new_line();
        if (!at_start) {
            out.append(gap, ' ');
            line_cols += gap;
        }
        while (!fits(cols)) {
            // The comma is searched by bytes within room, and columns never exceed bytes, so the
            // piece fits with its comma. With wrap 16 and an indent of 4, "pids 100,200,300,400"
            // has room 12: "pids 100," is written, then "200,300,400" fits in 15 columns. Without
            // a comma in reach the rest is written whole, past wrap.
            size_t room = wrap > line_cols ? wrap - line_cols : 0;
            size_t comma = room ? field.rfind(',', room - 1) : std::string_view::npos;
            if (comma == std::string_view::npos)
                break;
            out.append(field.substr(0, comma + 1));
            new_line();
            field.remove_prefix(comma + 1);
            cols = columns(field);
        }
        out.append(field);
        line_cols += cols;
        at_start = at_start && field.empty();
    }
}

// A tag's line(s), appended to out; scratch holds the fields' text.
void append_tag_line(std::string &out, const StatusTag &t, size_t wrap, std::string &scratch)
{
    char num[24];
    auto put_int = [&](int64_t v) {
        scratch.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, v).ptr - num));
    };
    // Each field's end in scratch.
    size_t ends[6];
    size_t n = 0;
    // Cleared for each tag but kept by the caller, so that its memory can be used again for the
    // next one.
    scratch.clear();
    scratch += "tag ";
    put_int(t.kind);
    scratch += '.';
    put_int(t.instance);
    ends[n++] = scratch.size();
    scratch += "program ";
    scratch += t.program.empty() ? std::string_view("?") : std::string_view(t.program);
    ends[n++] = scratch.size();
    scratch += "pids ";
    if (t.pids.empty())
        scratch += "none";
    else
        append_pids(scratch, t.pids);
    ends[n++] = scratch.size();
    // Four fields for an unsupervised tag, six for a supervised one; ends and fields are sized for
    // six, so a further field needs both enlarged.
    if (!t.supervised) {
        scratch += "unsupervised";
        ends[n++] = scratch.size();
    } else {
        scratch += "restarts ";
        put_int(t.restarts);
        ends[n++] = scratch.size();
        scratch += t.failed ? "failed" : "not failed";
        ends[n++] = scratch.size();
        scratch += t.monitored ? "monitored" : "not monitored";
        ends[n++] = scratch.size();
    }
    // The views are made only now that scratch is complete: an append could move its text and
    // leave earlier views dangling.
    std::string_view fields[6];
    // Each field runs from the end of the one before it: ends 7 and 19 give bytes 0 to 6 and 7 to
    // 18.
    for (size_t i = 0, at = 0; i < n; at = ends[i++])
        fields[i] = std::string_view(scratch).substr(at, ends[i] - at);
    append_field_lines(out, fields, n, wrap);
}

// indent and a sentence in lines of at most wrap columns (0: one line),
// broken between words, the lines after the first indented by two more.
std::string wrapped(const std::string &indent, const std::string &text, size_t wrap)
{
    // Text that fits is returned unchanged; once it is wrapped, runs of spaces shrink to one. The
    // result has no line end, so the caller adds it.
    if (wrap == 0 || columns(indent) + columns(text) <= wrap)
        return indent + text;
    const std::string next = indent + "  ";
    std::string out, line = indent;
    bool empty = true;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find(' ', b);
        std::string word = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
        b = e == std::string::npos ? text.size() : e + 1;
        if (word.empty())
            continue;
        // The check needs a word already on the line, so a word longer than wrap gets a line of
        // its own and is left whole.
        if (!empty && columns(line) + 1 + columns(word) > wrap) {
            out += line + "\n";
            line = next;
            empty = true;
        }
        line += (empty ? "" : " ") + word;
        empty = false;
    }
    return out + line;
}

// Compares two runs of digits by value; 0 when equal.
int compare_numbers(std::string_view a, std::string_view b)
{
    // The digits are not converted to an integer, so a run of any length compares without
    // overflow. "007" becomes "7", and a run of zeros becomes empty and equals any other such run.
    // Without leading zeros the longer run is the larger number.
    auto strip = [](std::string_view s) {
        size_t z = s.find_first_not_of('0');
        return z == std::string_view::npos ? std::string_view() : s.substr(z);
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool natural_less(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Runs are compared only where both texts have a digit; a digit against another character
        // is compared as a byte below. For mq2 and mq10, "2" is shorter than "10", so mq2 comes
        // first.
        if (is_digit(a[i]) && is_digit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && is_digit(a[ie]))
                ++ie;
            while (je < b.size() && is_digit(b[je]))
                ++je;
            if (int c = compare_numbers(a.substr(i, ie - i), b.substr(j, je - j)); c != 0)
                return c < 0;
            // Equal runs can differ in length, so the two positions move apart: after "01" and "1"
            // they are one byte from each other.
            i = ie;
            j = je;
            continue;
        }
        // Compared unsigned so that bytes of non-ASCII characters sort after ASCII whether or not
        // char is signed.
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One text ran out first, and it sorts first: "mq" before "mq1".
    if (i < a.size() || j < b.size())
        return j < b.size();
    // Equal but for leading zeros: one order still, by the text.
    return a < b;
}

std::string status_text(const StatusView &view, const StatusLayout &layout)
{
    // The header is row 0, so resource i is row i + 1.
    std::vector<Row> rows = {Row(std::begin(headers), std::end(headers))};
    for (const auto &obj : view.resources)
        rows.push_back(cells(obj, layout.now_ms));
    std::vector<Column> shown;
    if (layout.wide)
        for (int c = 0; c < count; ++c)
            shown.push_back(static_cast<Column>(c));
    else
        shown.assign(std::begin(narrow), std::end(narrow));
    std::string out = table(rows, shown, layout);
    const size_t wrap = layout.wide ? 0 : layout.width;
    // Room for the tags' lines too, by their usual length.
    size_t tag_count = view.others.size();
    for (const StatusRow &obj : view.resources)
        tag_count += obj.processes ? obj.processes->size() : 0;
    out.reserve(out.size() + tag_count * 80 + view.resources.size() * 8);
    std::string scratch;
    for (size_t i = 0; i < view.resources.size(); ++i) {
        const StatusRow &obj = view.resources[i];
        const bool tags = obj.processes && !obj.processes->empty();
        // extra may be shorter than resources; a resource past its end has no extra line.
        const bool extra = i < view.extra.size() && !view.extra[i].empty();
        if (!tags && !extra)
            continue;
        // The name goes out without a line end: each tag and the extra line bring one before them,
        // and the last comes after both.
        out += obj.name;
        if (tags)
            for (const auto &t : *obj.processes) {
                out += '\n';
                append_tag_line(out, t, wrap, scratch);
            }
        if (extra) {
            out += '\n';
            out += wrapped("  ", view.extra[i], wrap);
        }
        out += '\n';
    }
    for (const auto &t : view.others) {
        out += t.resource;
        out += '\n';
        append_tag_line(out, t, wrap, scratch);
        out += '\n';
    }
    if (!view.daemon_running) {
        // Said once, however many rows come from the registry; the reason in no_daemon follows in
        // either case.
        if (std::any_of(view.resources.begin(), view.resources.end(),
                        [](const StatusRow &obj) { return obj.state_source == "registry"; }))
            out += wrapped("", "tqclusterd is not running: state as last recorded", wrap) + "\n";
        out += wrapped("", view.no_daemon, wrap) + "\n";
    }
    return out;
}

nlohmann::json status_json(const StatusTag &t)
{
    return {{"kind", t.kind},           {"instance", t.instance},
            {"program", t.program},     {"pids", t.pids},
            {"restarts", t.restarts},   {"failed", t.failed},
            {"monitored", t.monitored}, {"supervised", t.supervised}};
}

StatusTag status_tag(const nlohmann::json &obj)
{
    StatusTag t;
    t.resource = text_of(obj, "resource");
    t.kind = int_of(obj, "kind");
    t.instance = int_of(obj, "instance");
    t.program = text_of(obj, "program");
    t.pids = ints_of(obj, "pids");
    t.restarts = int_of(obj, "restarts");
    t.failed = bool_of(obj, "failed");
    t.monitored = bool_of(obj, "monitored");
    t.supervised = bool_of(obj, "supervised");
    return t;
}

nlohmann::json status_json(const StatusRow &row)
{
    nlohmann::json obj = {{"name", row.name},
                          {"group", row.group},
                          {"state", row.state},
                          {"operation", text_or_null(row.operation)},
                          {"step", text_or_null(row.step)},
                          {"status", row.status},
                          {"status_message", row.status_message},
                          {"broker_pids", row.broker_pids},
                          {"fm_pid", row.fm_pid ? nlohmann::json(*row.fm_pid) : nlohmann::json(nullptr)},
                          {"recoveries", row.recoveries},
                          {"retry_count", row.retry_count},
                          {"pmf_restarts", row.pmf_restarts},
                          {"state_source", row.state_source},
                          {"unmanaged", row.unmanaged}};
    if (row.last_probe) {
        // p refers into obj, so "at" is added in place, and only when the probe's time is known.
        nlohmann::json &p = obj["last_probe"] = {{"sum", row.last_probe->sum},
                                                 {"elapsed_ms", row.last_probe->elapsed_ms}};
        if (row.last_probe->at_ms)
            p["at"] = tqc::format_time_ms(*row.last_probe->at_ms);
    } else {
        obj["last_probe"] = nullptr;
    }
    if (row.last_failure)
        obj["last_failure"] = {{"at", row.last_failure->at}, {"reason", row.last_failure->reason}};
    else
        obj["last_failure"] = nullptr;
    // Without processes the key is left out, while an empty list is written as []. status_row
    // keeps the two apart in the same way.
    if (row.processes) {
        nlohmann::json &procs = obj["processes"] = nlohmann::json::array();
        for (const auto &t : *row.processes)
            procs.push_back(status_json(t));
    }
    return obj;
}

StatusRow status_row(const nlohmann::json &obj)
{
    StatusRow row;
    row.name = text_of(obj, "name");
    row.group = text_of(obj, "group");
    row.state = text_of(obj, "state");
    row.operation = text_of(obj, "operation");
    row.step = text_of(obj, "step");
    row.status = int_of(obj, "status");
    row.status_message = text_of(obj, "status_message");
    row.broker_pids = ints_of(obj, "broker_pids");
    if (auto it = obj.find("fm_pid"); it != obj.end() && it->is_number())
        row.fm_pid = it->get<int64_t>();
    if (auto lp = obj.find("last_probe"); lp != obj.end() && lp->is_object()) {
        row.last_probe.emplace();
        row.last_probe->sum = int_of(*lp, "sum");
        row.last_probe->elapsed_ms = int_of(*lp, "elapsed_ms");
        // status_json writes "at" but not "at_ms", so a row read back from its output has no probe
        // time, and the table shows the sum without an age.
        if (lp->contains("at_ms"))
            row.last_probe->at_ms = int_of(*lp, "at_ms");
    }
    row.recoveries = int_of(obj, "recoveries");
    row.retry_count = int_of(obj, "retry_count");
    row.pmf_restarts = int_of(obj, "pmf_restarts");
    if (auto lf = obj.find("last_failure"); lf != obj.end() && lf->is_object())
        row.last_failure = StatusRow::Failure{text_of(*lf, "at"), text_of(*lf, "reason")};
    if (auto procs = obj.find("processes"); procs != obj.end() && procs->is_array()) {
        row.processes.emplace();
        for (const auto &t : *procs)
            row.processes->push_back(status_tag(t));
    }
    // held_unmanaged and held_enabled are not part of the JSON and stay unset in a row read here.
    row.state_source = text_of(obj, "state_source");
    row.unmanaged = bool_of(obj, "unmanaged");
    return row;
}

// The source is checked before the state, so even an online resource gives exit_unknown when only
// the registry says so.
int status_exit_code(const StatusRow &resource)
{
    // What the registry last recorded may be long past: without a daemon
    // nobody can tell.
    if (resource.state_source == "registry")
        return exit_unknown;
    const std::string &st = resource.state;
    if (st == tqc::state_online)
        return exit_online;
    if (st == tqc::state_offline)
        return exit_offline;
    if (st == tqc::state_faulted)
        return exit_faulted;
    if (st == tqc::state_starting || st == tqc::state_stopping || st == tqc::state_recovering)
        return exit_changing;
    // Also reached by an empty state, as in a row read from an object without that key.
    return exit_unknown;
}

}  // namespace tqcli
