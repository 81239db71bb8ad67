/*
 * Holds the path cleaners, the join and the name helpers to properties that must be true of any
 * bytes, chiefly that cleaning an already clean path changes nothing.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "p2p/http/path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string c = cleanPath(in);
  FUZZ_CHECK(!c.empty());
  FUZZ_CHECK(cleanPath(c) == c);
  FUZZ_CHECK(c.find("//") == std::string::npos);
  FUZZ_CHECK(c == "/" || c.back() != '/');
  // Cleaning may only shorten; empty input is the exception, since its result may not be empty.
  FUZZ_CHECK(c.size() <= in.size() || in.empty());
  FUZZ_CHECK((c[0] == '/') == (!in.empty() && in[0] == '/'));

  const std::string r = cleanRequestPath(in);
  FUZZ_CHECK(!r.empty() && r[0] == '/');
  FUZZ_CHECK(cleanRequestPath(r) == r);
  FUZZ_CHECK(r.find("/../") == std::string::npos && r.find("/./") == std::string::npos);

  // Split the input in two for a join: a rooted base never escapes "/".
  auto half = in.size() / 2;
  const std::string j = joinPath(in.substr(0, half), in.substr(half));
  FUZZ_CHECK(j.empty() == in.empty());
  if (!j.empty()) FUZZ_CHECK(cleanPath(j) == j);
  // With a lone "/" half is 0, so the base is empty and the slash arrives in the second part; the
  // result must still be rooted.
  if (!in.empty() && in[0] == '/') FUZZ_CHECK(j[0] == '/');

  auto ext = extensionOf(in);
  FUZZ_CHECK(ext.empty() || (ext[0] == '.' && ext.find('/') == std::string_view::npos));
  auto base = baseName(in);
  FUZZ_CHECK(!base.empty());
  return 0;
}
