/*
 * Checks the info-hash and index parsers against second readings of the same raw bytes, the strict
 * parser and referenceIndex, and the origin check against the two origins it must refuse whatever
 * the host.
 */
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "p2p/parse.hpp"

namespace {

// An independent reading of an optional sign and decimal digits.
std::int64_t referenceIndex(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is dropped by hand; without this check
    // "+-5" would read as -5.
    if (!s.empty() && s[0] == '-') return -1;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets ec and "12x" stops short of the end; both read as -1, as does a plain "-1".
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return -1;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto r = p2p::parseInfoHash(in);
  auto strict = p2p::parseInfoHashStrict(in);
  FUZZ_CHECK(strict.has_value() == !r.err);
  if (!r.err) {
    FUZZ_CHECK(*strict == r.value);
    std::string lowered(in);
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    FUZZ_CHECK(r.value.hex() == lowered);
  } else if (in.size() == 40) {
    FUZZ_CHECK(r.err.message().rfind("hex: invalid byte: U+00", 0) == 0);
  } else {
    FUZZ_CHECK(r.err.message() == "bad info hash");
  }

  FUZZ_CHECK(p2p::parseIndex(in) == referenceIndex(in));

  auto appHost = in.substr(0, in.size() / 3);
  auto origin = in.substr(in.size() / 3);
  bool allowed = p2p::originAllowed(origin, appHost);
  if (origin.empty() || origin == "null") FUZZ_CHECK(!allowed);
  return 0;
}
