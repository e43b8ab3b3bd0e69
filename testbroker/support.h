// SPDX-License-Identifier: GPL-2.0-or-later
// Shared pieces of the stand-in broker programs: the properties reader, the
// record file, the fault file and the administration line protocol.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testbroker {

// Java properties text to key/value pairs: '#' and '!' comment lines, key
// ended by '=', ':' or blank, backslash escapes (\t \n \r \f \uXXXX as UTF-8,
// any other escaped character stands for itself) and line continuation by a
// trailing backslash. A later key replaces an earlier one.
std::map<std::string, std::string> parse_properties(std::string_view text);

// Whole file into *out; false when it cannot be opened or read.
[[nodiscard]] bool read_whole_file(const std::string& path, std::string* out);

// One value of a record line: in double quotes, printable ASCII as it is
// except '"' and '\\', which are escaped, \n \t \r by name and every other
// byte as \xHH. The form is unambiguous: every byte has one spelling.
std::string quote(std::string_view bytes);

// Lowercase hex of the bytes, and back; nullopt for odd length or a non-hex
// character.
std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view hex);

// Appends line plus '\n' with one write on an O_APPEND descriptor, so the
// lines of several writers never interleave. Failures are ignored: a record
// that cannot be written must not change the program's behaviour.
void append_record(const std::string& path, std::string_view line);

// Appends "argc=N" and one "argv[i]=<quoted>" line per argument.
void record_argv(const std::string& path, int argc, char** argv);

// The fault modes read from the fault file: one word per line, optionally
// followed by a number of milliseconds (or an exit status for crash); blank
// lines and lines starting with '#' are skipped.
struct Faults {
  bool silent = false;
  int slow_greeting_ms = 0;  // > 0: greet this long after the accept
  bool refuse = false;
  bool hang = false;
  bool close = false;
  bool crash = false;
  int crash_status = 0;  // 0: abort(); otherwise _exit(crash_status)
  bool exit_at_start = false;
  int slow_start_ms = 0;
  bool ignore_term = false;
  bool daemon_child = false;
  bool shutdown_hang = false;  // take a shutdown request and never answer
  bool shutdown_fail = false;  // refuse every shutdown request
  std::string unknown;         // words not understood, blank separated

  bool operator==(const Faults&) const = default;
};

Faults parse_faults(std::string_view text);

// A missing or unreadable fault file means no fault.
Faults read_faults(const std::string& path);

// "HOST:PORT", split at the last ':'; "[v6]:PORT" is accepted too. The port
// must be decimal 1..65535.
[[nodiscard]] bool split_host_port(std::string_view text, std::string* host, int* port);

// Greeting sent on every accepted connection and the administration protocol:
// the client sends "SHUTDOWN u=<hex user> p=<hex password>\n" and the broker
// answers one line starting with "OK" or "ERR".
inline constexpr std::string_view kGreeting = "ORVBROKER READY\n";
inline constexpr std::string_view kShutdownVerb = "SHUTDOWN";

// Decimal milliseconds or seconds values of the fault file and the properties.
[[nodiscard]] bool parse_int(std::string_view text, long long min, long long max, long long* out);

}  // namespace testbroker
