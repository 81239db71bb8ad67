/*
 * Finds a content type in two separate ways: from a file's extension or from its first bytes. The
 * extension path fills two maps once, built-in entries before the system's file, and afterwards
 * only reads them. The sniffing path tries one signature table, the mp4 and webm parsers, then a
 * second table, and stops at the first match; what is left is split into binary and text. A last
 * check judges from the type's name alone whether it can carry script.
 */
#include "p2p/http/media_type.hpp"

#include "p2p/http/text.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace p2p::http {

namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Entry {
  const char* ext;
  const char* type;
};

constexpr Entry builtinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// Only used when the system has no table at all: the engine exists to serve
// video, and a player needs a video type rather than a sniffed guess.
constexpr Entry videoFallback[] = {
    {".mkv", "video/x-matroska"}, {".mp4", "video/mp4"},       {".m4v", "video/mp4"},
    {".avi", "video/x-msvideo"},  {".webm", "video/webm"},     {".mov", "video/quicktime"},
    {".ts", "video/mp2t"},        {".m2ts", "video/mp2t"},     {".wmv", "video/x-ms-wmv"},
    {".mpg", "video/mpeg"},
};

// Text types are served as UTF-8 unless the table names a charset.
std::string normaliseType(std::string type) {
  auto semi = type.find(';');
  // Only the part before ";" is lowered, as a parameter's value may be case-sensitive.
  // "Text/Plain" becomes "text/plain; charset=utf-8", while "text/x;charset=Latin1" keeps its own
  // charset.
  std::string base = asciiLower(type.substr(0, semi));
  std::string params = semi == std::string::npos ? std::string() : type.substr(semi);
  if (base.rfind("text/", 0) == 0 && asciiLower(params).find("charset=") == std::string::npos)
    return base + params + "; charset=utf-8";
  return base + params;
}

}  // namespace

// The last call for an extension wins in each map. ".C" and ".c" stay apart in exact_ but share
// one key in lower_, where the later one replaces the earlier.
void MediaTypeTable::set(const std::string& ext, const std::string& type) {
  exact_[ext] = type;
  lower_[asciiLower(ext)] = type;
}

MediaTypeTable MediaTypeTable::load(const std::string& mimeTypesPath) {
  MediaTypeTable t;
  for (const auto& e : builtinTypes) t.set(e.ext, e.type);
  std::ifstream in(mimeTypesPath);
  // The fallback types are added only here, so a readable but empty file leaves ".mkv" unknown.
  if (!in) {
    for (const auto& e : videoFallback) t.set(e.ext, e.type);
    return t;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type) || type[0] == '#') continue;
    // A type that names no extension (common in the Debian table) adds nothing.
    std::string ext;
    std::string normalised = normaliseType(type);
    while (fields >> ext) {
      if (ext[0] == '#') break;
      t.set("." + ext, normalised);
    }
  }
  return t;
}

std::string MediaTypeTable::lookup(std::string_view ext) const {
  if (auto it = exact_.find(ext); it != exact_.end()) return it->second;
  if (auto it = lower_.find(asciiLower(ext)); it != lower_.end()) return it->second;
  return {};
}

std::string typeByExtension(std::string_view ext) {
  // The static is built by the first call, and concurrent first calls wait for it. Later edits to
  // the file are not seen until the process restarts.
  static const MediaTypeTable table = MediaTypeTable::load("/etc/mime.types");
  return table.lookup(ext);
}

// ---- Sniffing ---------------------------------------------------------------

namespace {

using Bytes = std::basic_string_view<unsigned char>;

bool isWhitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool isTagTerminating(unsigned char b) { return b == ' ' || b == '>'; }

bool hasPrefix(Bytes data, std::string_view pat) {
  return data.size() >= pat.size() && std::equal(pat.begin(), pat.end(), data.begin(),
                                                 [](char p, unsigned char d) { return static_cast<unsigned char>(p) == d; });
}

// pat and mask of equal length; data must be at least as long.
bool maskedMatch(Bytes data, std::string_view pat, std::string_view mask) {
  if (data.size() < pat.size()) return false;
  // Only data is masked, so pat must hold zero wherever mask does; any other value there could
  // never match.
  for (std::size_t i = 0; i < pat.size(); ++i)
    if ((data[i] & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i])) return false;
  return true;
}

// Case-insensitive for letters, then a tag-terminating byte.
bool htmlMatch(Bytes data, std::string_view pat) {
  // The extra byte is the terminator: content that ends right after "<HTML" does not match.
  if (data.size() < pat.size() + 1) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(pat[i]);
    unsigned char d = data[i];
    // Clearing bit 0x20 turns "b" (0x62) into "B" (0x42). It is done only opposite a letter in
    // pat, since it would also turn "!" (0x21) into 0x01.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  return isTagTerminating(data[pat.size()]);
}

// Reads the content as starting with an "ftyp" box: a big-endian size, the name, then four-byte
// brands. With size 24 the brands looked at are at 8, 16 and 20; "mp42" at one of them is enough,
// as only three characters are compared.
bool isMp4(Bytes data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = std::uint32_t(data[0]) << 24 | std::uint32_t(data[1]) << 16 | std::uint32_t(data[2]) << 8 | data[3];
  // The whole box must lie in the data, which keeps the substr calls below in range. A size of 0
  // passes but leaves the loop nothing to visit.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (!hasPrefix(data.substr(4), "ftyp")) return false;
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the major brand's version, not a brand
    if (hasPrefix(data.substr(at), "mp4")) return true;
  }
  return false;
}

// An EBML header whose DocType (element 42 82) within its first 38 bytes says
// "webm", possibly after zero padding.
bool isWebm(Bytes data) {
  if (!hasPrefix(data, "\x1A\x45\xDF\xA3")) return false;
  const std::int64_t length = static_cast<std::int64_t>(data.size());
  std::int64_t iter = 4;
  while (iter < length && iter < 38) {
    if (iter + 1 < length && data[iter] == 0x42 && data[iter + 1] == 0x82) {
      iter += 2;
      if (iter >= length) return false;
      // The width of the size that follows: one byte more per leading zero bit.
      unsigned mask = 0x80;
      // A size starting with 0x84 has its top bit set and takes one byte; one starting with 0x40
      // takes two. The limit of eight ends the loop on a zero byte, where no bit is found.
      std::int64_t numberSize = 1;
      while (numberSize < 8 && numberSize < length && (data[iter] & mask) == 0) {
        mask >>= 1;
        ++numberSize;
      }
      iter += numberSize;
      if (iter >= length - 4) return false;
      std::int64_t at = iter;
      while (at < length && data[at] == 0) ++at;
      if (at + 4 <= length && hasPrefix(data.substr(at), "webm")) return true;
    }
    ++iter;
  }
  return false;
}

// mask is read for the two masked kinds only, and there it must be as long as pat, because
// maskedMatch indexes both with one counter.
struct Sig {
  enum Kind { html, exact, masked, maskedSkipWs } kind;
  std::string_view pat, mask;
  const char* type;
};

using namespace std::string_view_literals;

// The first match wins. The sv suffix keeps the full length of literals with zero bytes inside: a
// view made from a plain pointer would end the icon patterns at their first byte and, being empty,
// match all content. An html entry needs a terminator after its name, so "<B" does not claim
// "<BODY>" although it comes first.
const Sig signatures[] = {
    {Sig::html, "<!DOCTYPE HTML"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<HTML"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<HEAD"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<SCRIPT"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<IFRAME"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<H1"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<DIV"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<FONT"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<TABLE"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<A"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<STYLE"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<TITLE"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<B"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<BODY"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<BR"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<P"sv, {}, "text/html; charset=utf-8"},
    {Sig::html, "<!--"sv, {}, "text/html; charset=utf-8"},
    {Sig::maskedSkipWs, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8"},
    {Sig::exact, "%PDF-"sv, {}, "application/pdf"},
    {Sig::exact, "%!PS-Adobe-"sv, {}, "application/postscript"},
    // Byte order marks.
    {Sig::masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {Sig::masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {Sig::masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    // Images.
    {Sig::exact, "\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {Sig::exact, "\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {Sig::exact, "BM"sv, {}, "image/bmp"},
    {Sig::exact, "GIF87a"sv, {}, "image/gif"},
    {Sig::exact, "GIF89a"sv, {}, "image/gif"},
    {Sig::masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {Sig::exact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {Sig::exact, "\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video, in the order the standard matches them; mp4 and webm
    // are checked right after this table.
    {Sig::exact, ".snd"sv, {}, "audio/basic"},
    {Sig::masked, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {Sig::exact, "ID3"sv, {}, "audio/mpeg"},
    {Sig::exact, "OggS\x00"sv, {}, "application/ogg"},
    {Sig::exact, "MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {Sig::masked, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {Sig::masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// Reached only when the mp4 and webm checks have failed. The first entry tests nothing but bytes
// 34 and 35, so its place ahead of the others matters: a zip with "LP" there is reported as a
// font.
const Sig laterSignatures[] = {
    // Fonts: embedded OpenType is 34 arbitrary bytes and then "LP".
    {Sig::masked, std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
     std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36),
     "application/vnd.ms-fontobject"},
    {Sig::exact, "\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {Sig::exact, "OTTO"sv, {}, "font/otf"},
    {Sig::exact, "ttcf"sv, {}, "font/collection"},
    {Sig::exact, "wOFF"sv, {}, "font/woff"},
    {Sig::exact, "wOF2"sv, {}, "font/woff2"},
    // Archives.
    {Sig::exact, "\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {Sig::exact, "PK\x03\x04"sv, {}, "application/zip"},
    // RAR as its makers define it (v1.5 to 4, then v5).
    {Sig::exact, "Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {Sig::exact, "Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {Sig::exact, "\x00" "asm"sv, {}, "application/wasm"},
};

// Leading whitespace is skipped for markup only; the other patterns must start at byte 0.
// firstNonWs is at most data.size(), so substr cannot throw.
bool matches(const Sig& s, Bytes data, std::size_t firstNonWs) {
  switch (s.kind) {
    case Sig::html: return htmlMatch(data.substr(firstNonWs), s.pat);
    case Sig::exact: return hasPrefix(data, s.pat);
    case Sig::masked: return maskedMatch(data, s.pat, s.mask);
    case Sig::maskedSkipWs: return maskedMatch(data.substr(firstNonWs), s.pat, s.mask);
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape count as text, and so does each byte from
// 0x20 up, so UTF-8 is not taken for binary.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string sniffContentType(std::string_view head) {
  constexpr std::size_t sniffLen = 512;
  Bytes data(reinterpret_cast<const unsigned char*>(head.data()), std::min(head.size(), sniffLen));
  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWhitespace(data[firstNonWs])) ++firstNonWs;

  for (const auto& s : signatures)
    if (matches(s, data, firstNonWs)) return s.type;
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  for (const auto& s : laterSignatures)
    if (matches(s, data, firstNonWs)) return s.type;

  // Empty content has nothing to test and ends as text/plain.
  for (std::size_t i = firstNonWs; i < data.size(); ++i)
    if (isBinaryByte(data[i])) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

bool canRunScript(std::string_view contentType) {
  auto semi = contentType.find(';');
  // Parameters and case are ignored: "Text/HTML; charset=x" is compared as "text/html".
  std::string essence = asciiLower(trimSpace(contentType.substr(0, semi)));
  if (essence == "text/html" || essence == "text/xml" || essence == "application/xml" || essence == "text/xsl")
    return true;
  // The size test comes first because size() - 4 would wrap on a shorter string. "image/svg+xml"
  // passes here.
  return essence.size() > 4 && essence.compare(essence.size() - 4, 4, "+xml") == 0;
}

}  // namespace p2p::http
