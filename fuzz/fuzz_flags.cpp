#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cmd/vornex/flags.hpp"
#include "fuzz/fuzz_check.hpp"

// The input is a command line, arguments split at NUL bytes. A parent passes
// what its own configuration says; whatever that is, the parser answers with
// flags or with a status and a message, never anything else.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv{"vornex"};
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  argv.push_back(cur);

  auto r = vornex::parseFlags(argv);
  if (auto* e = std::get_if<vornex::FlagExit>(&r)) {
    FUZZ_CHECK(e->status == 0 || e->status == 2);
    FUZZ_CHECK(!e->stderrText.empty());
    FUZZ_CHECK(e->stderrText.back() == '\n');
  }

  // Every number the parser accepts reads back the same from its decimal form.
  auto n = vornex::parseGoInt(cur);
  if (n.err.empty()) {
    auto again = vornex::parseGoInt(std::to_string(n.value));
    FUZZ_CHECK(again.err.empty() && again.value == n.value);
  } else {
    FUZZ_CHECK(n.err == "parse error" || n.err == "value out of range");
  }
  auto q = vornex::goQuote(cur);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  return 0;
}
