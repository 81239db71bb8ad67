/*
 * Turns an argument vector into Flags, or into a FlagExit holding the exit status and the text to
 * print. parseFlags walks the arguments from left to right and stops at the first error; kFlags
 * supplies both the names it accepts and the lines usageText prints. Numbers go through
 * parseGoInt, which strips the sign and leaves the digits, base prefix and underscores to
 * parseUint. A refused value is quoted by goQuote, which decodes UTF-8 and escapes what is not in
 * the printable table. The functions share no mutable state.
 */
#include "cmd/vornex/flags.hpp"

#include "p2p/hex.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace vornex {
namespace {

// Both ends are included. The table has to be sorted by lo without overlaps, because isPrint
// searches it by bisection.
struct RuneRange {
  char32_t lo, hi;
};
constexpr RuneRange kPrintable[] = {
#include "cmd/vornex/printable_ranges.inc"
};

bool isPrint(char32_t r) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& g) { return v < g.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

// utf8.DecodeRuneInString: an invalid or truncated sequence decodes as one
// byte of width 1, reported here as nullopt.
std::optional<char32_t> decodeRune(std::string_view s, std::size_t& width) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  width = 1;
  if (c0 < 0x80) return c0;
  std::size_t n;
  // Bounds for the second byte. The narrower ones below refuse overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) return std::nullopt;
  if (b(1) < lo || b(1) > hi) return std::nullopt;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return std::nullopt;
  char32_t r = c0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  // For E2 82 AC, r goes from 2 to 0x82 and then to 0x20AC.
  for (std::size_t i = 1; i < n; ++i) r = (r << 6) | (b(i) & 0x3F);
  width = n;
  return r;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += p2p::kHexDigits[(v >> s) & 0xF];
}

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

bool underscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' start, '0' digit, '_' underscore, '!'
  // other. An underscore needs a digit or base prefix before it and a digit after it, so "0x_1f"
  // passes while "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';  // the base prefix counts as a digit
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// strconv.ParseUint(s, 0, 64). A range error is reported as soon as the
// value overflows, before the rest of the text is looked at; Go does the same.
std::optional<std::uint64_t> parseUint(std::string_view s, std::string& err) {
  if (s.empty()) {
    err = kParseError;
    return std::nullopt;
  }
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // Needs a character after the prefix: a bare "0x" takes the octal branch, where x is no digit.
    // A lone "0" ends up empty there and yields 0, and "010" yields 8.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t maxVal = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with base overflows. In base 10 it is 1844674407370955162; one
  // less still fits when multiplied, and then the wrap test after the addition catches a last
  // digit above 5.
  const std::uint64_t cutoff = maxVal / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      err = kParseError;
      return std::nullopt;
    }
    if (d >= base) {
      err = kParseError;
      return std::nullopt;
    }
    if (n >= cutoff) {
      err = kRangeError;
      return maxVal;
    }
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n) {
      err = kRangeError;
      return maxVal;
    }
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) {
    err = kParseError;
    return std::nullopt;
  }
  return n;
}

struct FlagDef {
  const char* name;
  const char* kind;
  const char* usage;
  // Display only: the values in force come from the initialisers in Flags, so a changed default
  // must be edited in both places.
  const char* defaultText;  // empty: no " (default ...)" in the usage text
};

// In order of name, as the usage text lists them.
constexpr std::array<FlagDef, 4> kFlags{{
    {"conns", "int", "peer connections per torrent", "30"},
    {"dir", "string", "cache folder (its p2p subfolder is wiped)", ""},
    {"keep", "int", "torrents kept at once", "1"},
    {"reserve-mb", "int", "stop when free space falls below this", "600"},
}};

// The byte count is the value shifted left by 20 bits; beyond these bounds it
// no longer fits a signed 64-bit number.
constexpr std::int64_t kMaxReserveMb = (std::numeric_limits<std::int64_t>::max() >> 20);
constexpr std::int64_t kMinReserveMb = (std::numeric_limits<std::int64_t>::min() >> 20);

FlagExit fail(const std::string& program, const std::string& msg) {
  return FlagExit{2, msg + "\n" + usageText(program)};
}

}  // namespace

IntParse parseGoInt(std::string_view s) {
  IntParse out;
  if (s.empty()) {
    out.err = kParseError;
    return out;
  }
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::string err;
  auto un = parseUint(s, err);
  // A range error carries on, because parseUint then returned the largest value and the tests
  // below clamp it to the right sign.
  if (!err.empty() && err != kRangeError) {
    out.err = err;
    return out;
  }
  // 2^63 is one too many for a positive number but exactly the magnitude of the smallest negative
  // one, hence >= in one test and > in the other.
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!neg && *un >= cutoff) {
    out.value = std::numeric_limits<std::int64_t>::max();
    out.err = kRangeError;
    return out;
  }
  if (neg && *un > cutoff) {
    out.value = std::numeric_limits<std::int64_t>::min();
    out.err = kRangeError;
    return out;
  }
  out.value = neg ? static_cast<std::int64_t>(0 - *un) : static_cast<std::int64_t>(*un);
  return out;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    std::size_t width = 1;
    auto r = decodeRune(s, width);
    if (!r) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    char32_t c = *r;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrint(c)) {
      out.append(s.substr(0, width));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string usageText(std::string_view program) {
  std::string out = "Usage of ";
  out.append(program);
  out += ":\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    out += ' ';
    out += f.kind;
    out += "\n    \t";
    out += f.usage;
    if (*f.defaultText) {
      out += " (default ";
      out += f.defaultText;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

FlagResult parseFlags(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  Flags flags;
  std::size_t i = 1;
  while (i < argv.size()) {
    const std::string& s = argv[i];
    if (s.size() < 2 || s[0] != '-') break;  // a plain argument or a lone "-"
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" is consumed and ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(program, "bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits, so a value may contain more of them; "-dir=" gives an empty value
    // and does not take the next argument.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags)
      if (name == f.name) def = &f;
    if (!def) {
      if (name == "help" || name == "h") return FlagExit{0, usageText(program)};
      return fail(program, "flag provided but not defined: -" + name);
    }
    // The next argument is taken whatever it looks like: "-keep -1" stores -1, and "-dir -keep"
    // makes the folder "-keep".
    if (!hasValue && i < argv.size()) {
      value = argv[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(program, "flag needs an argument: -" + name);
    if (name == "dir") {
      flags.dir = value;
      continue;
    }
    IntParse n = parseGoInt(value);
    if (n.err.empty() && name == "reserve-mb" && (n.value > kMaxReserveMb || n.value < kMinReserveMb))
      n.err = kRangeError;
    if (!n.err.empty())
      return fail(program, "invalid value " + goQuote(value) + " for flag -" + name + ": " + n.err);
    // A repeated flag overwrites the earlier value. The last branch takes whatever number is left,
    // so a new numeric flag needs its own branch here.
    if (name == "keep") flags.keep = n.value;
    else if (name == "reserve-mb") flags.reserveMb = n.value;
    else flags.conns = n.value;
  }
  return flags;
}

}  // namespace vornex
