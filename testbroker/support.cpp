// SPDX-License-Identifier: GPL-2.0-or-later
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

namespace testbroker {

namespace {

// Parses the text the broker programs take in and writes what they record. parse_properties has
// logical_lines join physical lines, then runs unescape twice over each line, for the key and then
// the value, with one shared index carrying the position between them. read_faults passes a file
// through read_whole_file to parse_faults, while record_argv sends each argument through quote to
// append_record. Fault numbers and ports both go through parse_int, which writes its result only
// on success. No state is kept between calls.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Logical lines of a properties text: physical lines joined where a line ends
// in an odd number of backslashes, the continuation's leading blanks dropped.
std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool continuing = false;
  size_t pos = 0;
  // The bound includes text.size(), so empty text or text ending in a line break still yields a
  // last, empty line, which parse_properties skips.
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (continuing) {
      size_t i = 0;
      while (i < line.size() && is_blank(line[i])) ++i;
      line.remove_prefix(i);
    }
    size_t slashes = 0;
    while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) {
      cur.append(line.substr(0, line.size() - 1));
      continuing = true;
    } else {
      cur.append(line);
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // built in it.
      cur.clear();
      continuing = false;
    }
    if (end >= text.size()) break;
    pos = end + 1;
    // CR LF counts as one break. Without this step the LF would end a second, empty line, and a
    // continuation would join that instead of the real next line.
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  // Reached with a pending line when the text itself ends in a continuing backslash; what was
  // collected is kept.
  if (continuing) out.push_back(std::move(cur));
  return out;
}

// Three bytes are enough because the caller passes at most four hex digits, so cp stays within
// 0xFFFF. For example 0xE9 becomes C3 A9.
void append_utf8(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unescapes s[i..] up to the end or, for a key, the first unescaped
// separator; i is left on the separator.
std::string unescape(std::string_view s, size_t* i, bool key) {
  std::string out;
  while (*i < s.size()) {
    char c = s[*i];
    // Tested before the index moves, which leaves it on the separator. An escaped separator never
    // gets here, since the backslash branch consumes both characters together.
    if (key && (c == '=' || c == ':' || is_blank(c))) break;
    ++*i;
    // A backslash with nothing after it is dropped.
    if (c != '\\' || *i >= s.size()) {
      if (c != '\\') out.push_back(c);
      continue;
    }
    char e = s[(*i)++];
    switch (e) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        unsigned cp = 0;
        size_t n = 0;
        while (n < 4 && *i < s.size()) {
          char h = s[*i];
          unsigned v;
          if (h >= '0' && h <= '9') v = h - '0';
          else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
          else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
          else break;
          cp = cp * 16 + v;
          ++*i;
          ++n;
        }
        if (n == 4) append_utf8(&out, cp);
        else out.push_back('u');
        break;
      }
      default: out.push_back(e); break;
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parse_properties(std::string_view text) {
  std::map<std::string, std::string> props;
  for (const std::string& line : logical_lines(text)) {
    std::string_view s = line;
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i == s.size() || s[i] == '#' || s[i] == '!') continue;
    // For the line "a\:b : c" the key becomes "a:b" and i stops at the blank; the steps below pass
    // the blank, one ':' and another blank, leaving "c" as the value.
    std::string key = unescape(s, &i, true);
    while (i < s.size() && is_blank(s[i])) ++i;
    // At most one separator is taken, so k==v gives the value "=v". A key with nothing after it
    // gets an empty value.
    if (i < s.size() && (s[i] == '=' || s[i] == ':')) ++i;
    while (i < s.size() && is_blank(s[i])) ++i;
    props[key] = unescape(s, &i, false);
  }
  return props;
}

bool read_whole_file(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Cleared only once the file is open, so a failed open leaves *out as it was. A read error later
  // leaves the part read so far in it, and callers must go by the return value.
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::string quote(std::string_view bytes) {
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up positive, so the range test and the two-digit %02x
  // hold for them.
  for (unsigned char c : bytes) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          // Backslash, x, two digits and the terminating NUL make five.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // The end pointer must be checked too: "4g" parses as 4 without an error but stops at the g.
    if (r.ec != std::errc() || r.ptr != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

void append_record(const std::string& path, std::string_view line) {
  // An empty path turns recording off.
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string buf(line);
  buf.push_back('\n');
  ssize_t n;
  do {
    // Line and newline go out from one buffer. Only an interrupted call that wrote nothing is
    // repeated, so no part of a line is written twice.
    n = write(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  (void)n;
  close(fd);
}

void record_argv(const std::string& path, int argc, char** argv) {
  append_record(path, "argc=" + std::to_string(argc));
  for (int i = 0; i < argc; ++i)
    append_record(path, "argv[" + std::to_string(i) + "]=" + quote(argv[i]));
}

bool parse_int(std::string_view text, long long min, long long max, long long* out) {
  long long v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The whole text has to be the number: "7x" stops early and is refused, as are a leading blank
  // and a '+'.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

Faults parse_faults(std::string_view text) {
  Faults f;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Both lambdas hold line by reference and shorten it, so each call to word returns the next
    // word, or an empty one at the end.
    auto skip = [&line] {
      while (!line.empty() && (is_blank(line.front()) || line.front() == '\r')) line.remove_prefix(1);
    };
    auto word = [&line, &skip] {
      skip();
      size_t n = 0;
      while (n < line.size() && !is_blank(line[n]) && line[n] != '\r') ++n;
      std::string_view w = line.substr(0, n);
      line.remove_prefix(n);
      return w;
    };
    std::string_view w = word();
    if (w.empty() || w.front() == '#') continue;
    std::string_view arg = word();
    long long n = 0;
    // The upper limit is 86400000, one day in milliseconds, which fits an int and makes the cast
    // below lossless. An absent or malformed number is no error; the word then takes its default,
    // so "slow-start abc" means 1000.
    bool has_n = parse_int(arg, 0, 24LL * 3600 * 1000, &n);
    int num = has_n ? static_cast<int>(n) : 0;
    if (w == "silent") f.silent = true;
    else if (w == "slow-greeting") f.slow_greeting_ms = has_n ? num : 1000;
    else if (w == "refuse") f.refuse = true;
    else if (w == "hang") f.hang = true;
    else if (w == "close") f.close = true;
    else if (w == "crash") { f.crash = true; f.crash_status = has_n ? num : 0; }
    else if (w == "exit-at-start") f.exit_at_start = true;
    else if (w == "slow-start") f.slow_start_ms = has_n ? num : 1000;
    else if (w == "ignore-term") f.ignore_term = true;
    else if (w == "daemon-child") f.daemon_child = true;
    else if (w == "shutdown-hang") f.shutdown_hang = true;
    else if (w == "shutdown-fail") f.shutdown_fail = true;
    else {
      if (!f.unknown.empty()) f.unknown.push_back(' ');
      f.unknown.append(w);
    }
  }
  return f;
}

Faults read_faults(const std::string& path) {
  std::string text;
  if (!read_whole_file(path, &text)) return Faults{};
  return parse_faults(text);
}

bool split_host_port(std::string_view text, std::string* host, int* port) {
  // Searching from the right lets an unbracketed "::1:80" split into "::1" and 80. Brackets are
  // removed from "[::1]:80", and "[]:80" is refused because the host is then empty.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  long long p = 0;
  if (h.empty() || !parse_int(text.substr(colon + 1), 1, 65535, &p)) return false;
  *host = std::string(h);
  *port = static_cast<int>(p);
  return true;
}

}  // namespace testbroker
