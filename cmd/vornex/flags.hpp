#pragma once
// The command line of vornex, read the way Go's standard "flag" package reads
// it, so the parent process sees the same messages and exit statuses whatever
// the engine was built with.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornex {

struct Flags {
  std::string dir;
  std::int64_t keep = 1;
  std::int64_t reserveMb = 600;
  std::int64_t conns = 30;
};

// The process ends before the engine starts: usage asked for (status 0) or a
// command-line error (status 2). stderrText is everything to write there.
struct FlagExit {
  int status = 0;
  std::string stderrText;
};

using FlagResult = std::variant<Flags, FlagExit>;

// argv[0] is the program path as invoked; it appears in the usage text.
FlagResult parseFlags(const std::vector<std::string>& argv);

std::string usageText(std::string_view program);

// strconv.ParseInt(s, 0, 64). On failure err is "parse error" or
// "value out of range".
struct IntParse {
  std::int64_t value = 0;
  std::string err;
};
IntParse parseGoInt(std::string_view s);

// strconv.Quote.
std::string goQuote(std::string_view s);

}  // namespace vornex
