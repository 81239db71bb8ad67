/*
 * Turns text from a request into checked values, and torrent state back into reply text, without
 * keeping any state between calls. Info hashes go through one decoder: parseInfoHash reports why
 * it failed, and parseInfoHashStrict wraps it and drops the reason. Origins are compared as plain
 * text, first against the application host and then against the local development addresses.
 */
#include "p2p/parse.hpp"

#include "p2p/hex.hpp"
#include "p2p/http/text.hpp"

#include <cstdio>
#include <limits>

namespace p2p {

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Latin-1 code points that have a visible glyph (no controls, no
// no-break space, no soft hyphen).
bool printableCodePoint(unsigned cp) {
  return (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA1 && cp <= 0xAC) || (cp >= 0xAE && cp <= 0xFF);
}

// The decoder's message names the byte as a code point so that a control
// byte in a URL is visible in the reply.
std::string invalidByteMessage(unsigned char b) {
  // A byte gives at most "U+00FF", six characters and the terminator, so 16 is ample.
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", unsigned(b));
  std::string msg = "hex: invalid byte: ";
  msg += buf;
  if (printableCodePoint(b)) {
    msg += " '";
    if (b < 0x80) {
      msg.push_back(static_cast<char>(b));
    } else {
      // Latin-1 bytes from 0x80 up become two UTF-8 bytes, keeping the message valid UTF-8: 0xE9
      // gives 0xC3 0xA9.
      msg.push_back(static_cast<char>(0xC0 | (b >> 6)));
      msg.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    msg += "'";
  }
  return msg;
}

constexpr std::string_view appSchemePrefix = "https://";

bool isLocalDevOrigin(std::string_view origin) {
  for (std::string_view base : {std::string_view("http://localhost"), std::string_view("http://127.0.0.1")}) {
    if (origin.substr(0, base.size()) != base) continue;
    std::string_view rest = origin.substr(base.size());
    if (rest.empty()) return true;
    if (rest[0] != ':' || rest.size() < 2) continue;
    bool digits = true;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') digits = false;
    if (digits) return true;
  }
  return false;
}

}  // namespace

std::string InfoHash::hex() const {
  return hexEncode(bytes.data(), bytes.size());
}

Result<InfoHash> parseInfoHash(std::string_view raw) {
  Result<InfoHash> res;
  if (raw.size() != 40) {
    res.err = Error("bad info hash");
    return res;
  }
  // Lowering only ASCII letters keeps the length a byte count, so the 40
  // test above and the decoder's report agree on what was sent.
  std::string lowered(raw);
  // Lowering comes before decoding, so an invalid 'G' is reported as U+0067 'g'.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::size_t i = 0; i < 20; ++i) {
    auto hiC = static_cast<unsigned char>(lowered[2 * i]), loC = static_cast<unsigned char>(lowered[2 * i + 1]);
    int hi = hexValue(hiC);
    if (hi < 0) {
      // Bytes decoded before the bad one stay in res.value, so callers must test err before using
      // it.
      res.err = Error(invalidByteMessage(hiC));
      return res;
    }
    int lo = hexValue(loC);
    if (lo < 0) {
      res.err = Error(invalidByteMessage(loC));
      return res;
    }
    // Two digits make one byte, high half first: "a7" gives 10 << 4 | 7 = 167.
    res.value.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return res;
}

std::optional<InfoHash> parseInfoHashStrict(std::string_view raw) {
  auto r = parseInfoHash(raw);
  if (r.err) return std::nullopt;
  return r.value;
}

// The -1 for unreadable text is also what makes pickFile choose a file by itself.
std::int64_t parseIndex(std::string_view raw) { return http::parseDecimal(raw).value_or(-1); }

std::vector<std::string> filterTrackers(const std::vector<std::string>& trs) {
  std::vector<std::string> kept;
  for (const auto& t : trs) {
    std::string_view v(t);
    // substr clamps to the string's length, so an address shorter than a prefix compares unequal
    // instead of throwing. The match is case-sensitive.
    if (v.substr(0, 6) == "udp://" || v.substr(0, 7) == "http://" || v.substr(0, 8) == "https://") kept.push_back(t);
  }
  return kept;
}

// With an empty appHost only the local development origins can pass.
bool originAllowed(std::string_view origin, std::string_view appHost) {
  if (!appHost.empty()) {
    // Equal total length makes this an exact match, so a port or path after the host fails it.
    if (origin.size() == appSchemePrefix.size() + appHost.size() && origin.substr(0, appSchemePrefix.size()) == appSchemePrefix &&
        origin.substr(appSchemePrefix.size()) == appHost)
      return true;
    // Any sub-domain, whatever its scheme: the suffix alone decides.
    if (origin.size() > appHost.size() && origin[origin.size() - appHost.size() - 1] == '.' &&
        origin.substr(origin.size() - appHost.size()) == appHost)
      return true;
  }
  return isLocalDevOrigin(origin);
}

std::string statusBody(bool known, bool info, const TorrentCounters& c) {
  if (!known) return "{\"known\":false}\n";
  std::string s = "{\"info\":";
  s += info ? "true" : "false";
  // "read" carries the useful counter, not a field of its own name.
  s += ",\"known\":true,\"peers\":" + std::to_string(c.peers);
  s += ",\"read\":" + std::to_string(c.useful);
  s += ",\"seeds\":" + std::to_string(c.seeds);
  s += "}\n";
  return s;
}

}  // namespace p2p
