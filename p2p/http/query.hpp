#pragma once
// Reading a request's query string as a form: split at "&", pieces holding ";"
// or empty are skipped, name and value percent-decoded with "+" as a blank, a
// piece whose decoding fails is skipped.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::http {

class Query {
 public:
  // First value of name, or "" when absent.
  std::string get(std::string_view name) const;
  // Every value of name in order of occurrence (empty when absent).
  const std::vector<std::string>& all(std::string_view name) const;
  void add(std::string name, std::string value);

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

Query parseQuery(std::string_view raw);

// Percent-encoding: ASCII letters, digits and the bytes of `keep` stay as
// they are, every other byte becomes %XX (upper-case hex).
std::string percentEncode(std::string_view in, std::string_view keep);

// Percent-decoding; plusAsSpace turns "+" into " ". False on a bad escape.
bool percentDecode(std::string_view in, std::string& out, bool plusAsSpace);

}  // namespace p2p::http
