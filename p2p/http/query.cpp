/*
 * Turns a raw query string into decoded names and values, and converts between bytes and %XX
 * escapes. parseQuery cuts the text first and decodes each half afterwards, so an escaped "&" or
 * "=" ends up as data, not as a separator. Query keeps the values of a name in arrival order, and
 * its lookups insert nothing.
 */
#include "p2p/http/query.hpp"

namespace p2p::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives all() an object to return by reference when the name is absent.
const std::vector<std::string>& noValues() {
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

// out is cleared first, so in must not view it; after a failure it holds what was decoded before
// the bad escape.
bool percentDecode(std::string_view in, std::string& out, bool plusAsSpace) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // For "a%4" at i = 1, 3 - 1 = 2 bytes remain, so in[i + 2] is never read past the end.
      if (in.size() - i < 3) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string Query::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Query::all(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? noValues() : it->second;
}

void Query::add(std::string name, std::string value) {
  auto it = values_.find(name);
  if (it == values_.end()) it = values_.emplace(std::move(name), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

Query parseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    std::string_view piece;
    if (auto amp = raw.find('&'); amp == std::string_view::npos) {
      piece = raw;
      raw = {};
    } else {
      piece = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    // A ";" used to be a second separator; such pieces are refused rather
    // than read two ways by two servers.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::string_view name = piece, value;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c"; without one the value is empty.
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    std::string n, v;
    if (!percentDecode(name, n, true) || !percentDecode(value, v, true)) continue;
    q.add(std::move(n), std::move(v));
  }
  return q;
}

std::string percentEncode(std::string_view in, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so 0xE9 yields the indexes 14 and 9; a negative char would index outside hex.
  for (unsigned char c : in) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace p2p::http
