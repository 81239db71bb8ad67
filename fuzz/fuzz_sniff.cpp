#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "p2p/http/media_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto type = p2p::http::sniffContentType(in);
  FUZZ_CHECK(!type.empty());
  // Only the first 512 bytes count.
  if (in.size() > 512) FUZZ_CHECK(type == p2p::http::sniffContentType(in.substr(0, 512)));
  // The same bytes read as an extension must not upset the table.
  (void)p2p::http::typeByExtension(in.substr(0, 16));
  return 0;
}
