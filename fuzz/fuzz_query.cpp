/*
 * Checks that a query's single-value lookup agrees with its list of values, and that decoding does
 * not grow the text.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "p2p/http/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto q = p2p::http::parseQuery(raw);
  for (std::string_view name : {"ih", "tr", "idx", ""}) {
    const auto& all = q.all(name);
    // An absent name must give an empty string, and a repeated one its first value.
    FUZZ_CHECK(q.get(name) == (all.empty() ? std::string() : all.front()));
  }
  // Decoding never lengthens its input.
  std::string out;
  if (p2p::http::percentDecode(raw, out, true)) FUZZ_CHECK(out.size() <= raw.size());
  return 0;
}
