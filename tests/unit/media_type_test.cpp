#include "p2p/http/media_type.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using p2p::http::MediaTypeTable;
using p2p::http::sniffContentType;
using p2p::http::typeByExtension;

// Keeps zero bytes inside a literal, where building a string from a plain pointer would stop at
// the first one. N counts the terminator the compiler adds, hence N - 1: the literal "\x00" has N
// = 2 and gives a string of one byte.
template <std::size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// Extensions match in any case but need their leading dot, so "mp4" finds nothing. Text types come
// back with a charset added, and an unknown extension gives an empty string rather than a default
// type.
TEST(MediaType, SystemTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".mp4", "video/mp4"},
      {".MP4", "video/mp4"},
      {".Mkv", "video/x-matroska"},
      {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},
      {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".png", "image/png"},
      {".zzz", ""},
      {"", ""},
      {"mp4", ""},
  };
  for (const auto& [ext, want] : cases) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(typeByExtension(ext), want);
  }
}

// Holds a file with the given content for as long as the object lives, so it must outlive the
// load() that reads it.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // Must be a writable array: mkstemp puts the unique name in place of the X's, and path_ is
    // copied from it only afterwards.
    char tmpl[] = "/tmp/vornex-mime-XXXXXX";
    int fd = ::mkstemp(tmpl);
    // Only the name is needed from here on, as the content is written through a stream opened by
    // path.
    if (fd >= 0) ::close(fd);
    path_ = tmpl;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the content is on file before the constructor returns.
    std::ofstream(path_) << content;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(MediaType, TableFileOverridesBuiltins) {
  // The words "mp4" and "zzz" inside comments must not become extensions; .zzz is looked up below
  // to prove it. The line with a type and no extension adds nothing and must not upset the lines
  // after it. Tabs and runs of spaces both separate fields, and the last line shows type and
  // extension being lowered in case.
  TempFile f(
      "# comment line mp4\n"
      "video/mp4\t\tmp4 m4v\n"
      "text/x-custom   cst # trailing comment zzz\n"
      "text/plain; charset=latin1  lat\n"
      "application/x-nothing\n"
      "image/x-mine   png\n"
      "Video/X-Upper  UPX\n");
  auto t = MediaTypeTable::load(f.path());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".mp4", "video/mp4"},
      {".M4V", "video/mp4"},
      {".cst", "text/x-custom; charset=utf-8"},
      {".zzz", ""},
      {".png", "image/x-mine"},             // the file wins over the built-in entry
      {".css", "text/css; charset=utf-8"},  // built-ins stay when not overridden
      {".upx", "video/x-upper"},
      {".UPX", "video/x-upper"},
      {".mkv", ""},  // a table file exists, so no stand-in video types
  };
  for (const auto& [ext, want] : cases) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(t.lookup(ext), want);
  }
}

TEST(MediaType, MissingTableFallsBackForVideo) {
  auto t = MediaTypeTable::load("/nonexistent/vornex/mime.types");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".mkv", "video/x-matroska"}, {".mp4", "video/mp4"},   {".m4v", "video/mp4"},
      {".avi", "video/x-msvideo"},  {".webm", "video/webm"}, {".mov", "video/quicktime"},
      {".ts", "video/mp2t"},        {".m2ts", "video/mp2t"}, {".wmv", "video/x-ms-wmv"},
      {".MPG", "video/mpeg"},       {".json", "application/json"}, {".txt", ""},
  };
  for (const auto& [ext, want] : cases) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(t.lookup(ext), want);
  }
}

TEST(MediaType, TypesThatCanRunScript) {
  // Parameters, letter case and blanks around the type are ignored. Any of the XML forms counts,
  // whether the subtype is xml or ends in +xml, but a bare "xml" without a slash is not a type and
  // does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"text/html", true},
      {"text/html; charset=utf-8", true},
      {" Text/HTML ;charset=x", true},
      {"image/svg+xml", true},
      {"application/xhtml+xml", true},
      {"application/rss+xml", true},
      {"text/xml", true},
      {"application/xml", true},
      {"text/xsl", true},
      {"video/mp4", false},
      {"text/plain; charset=utf-8", false},
      {"application/octet-stream", false},
      {"application/json", false},
      {"xml", false},
      {"", false},
  };
  for (auto& [type, runs] : cases) EXPECT_EQ(p2p::http::canRunScript(type), runs) << type;
}

TEST(Sniff, SignatureFamilies) {
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string bin = "application/octet-stream";
  // Places "LP" at offset 34, where this font format has its mark. The filler is plain text, so
  // only those two bytes can lead to the font type.
  std::string eot(34, 'x');
  eot += "LP";
  // A tag counts only when a space or ">" follows it, so "<br/>" and an unfinished "<html" stay
  // text. For mp4 the first four bytes are the box size, 0x18 or 24; brands are read at offset 8
  // and from 16 on, and the version at 12 is skipped. A size of 0x40 exceeds the 24 bytes given,
  // so that row fails. Literals are split after some escapes because a following letter such as
  // the f of "ftyp" would be read as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Markup, after leading whitespace, any case, then a tag-terminating byte.
      {"<!DOCTYPE html><html>", html},
      {" \t\r\n\x0c<HtMl>", html},
      {"<head>", html},
      {"<script src=x>", html},
      {"<iframe>", html},
      {"<h1>", html},
      {"<div>", html},
      {"<font>", html},
      {"<table>", html},
      {"<a href=x>", html},
      {"<style>", html},
      {"<title>", html},
      {"<b>", html},
      {"<body>", html},
      {"<br>", html},
      {"<p>", html},
      {"<!-- c -->", html},
      {"<br/>", text},
      {"<htmlx>", text},
      {"<html", text},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"  <?xml", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", text},
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks.
      {bytes("\xFE\xFF\x00h"), "text/plain; charset=utf-16be"},
      {bytes("\xFF\xFEh\x00"), "text/plain; charset=utf-16le"},
      {bytes("\xEF\xBB\xBFhi"), "text/plain; charset=utf-8"},
      // Images.
      {bytes("\x00\x00\x01\x00\x01\x00"), "image/x-icon"},
      {bytes("\x00\x00\x02\x00\x01\x00"), "image/x-icon"},
      {"BM\x36\x10", "image/bmp"},
      {"GIF87a..", "image/gif"},
      {"GIF89a..", "image/gif"},
      {bytes("RIFF\x24\x00\x00\x00WEBPVP8 "), "image/webp"},
      {bytes("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"), "image/png"},
      {bytes("\xFF\xD8\xFF\xE0\x00\x10JFIF"), "image/jpeg"},
      // Audio and video.
      {bytes(".snd\x00\x00\x00\x18"), "audio/basic"},
      {bytes("FORM\x00\x00\x10\x00" "AIFFCOMM"), "audio/aiff"},
      {bytes("ID3\x04\x00\x00"), "audio/mpeg"},
      {bytes("OggS\x00\x02\x00\x00"), "application/ogg"},
      {bytes("MThd\x00\x00\x00\x06\x00\x01"), "audio/midi"},
      {bytes("RIFF\x10\x00\x00\x00" "AVI LIST"), "video/avi"},
      {bytes("RIFF\x10\x00\x00\x00WAVEfmt "), "audio/wave"},
      {bytes("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isommp42"), "video/mp4"},
      {bytes("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isommp41"), "video/mp4"},
      {bytes("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00isomavc1"), bin},
      // "mp4" in the major brand's version field is no brand.
      {bytes("\x00\x00\x00\x18" "ftypisommp42isomavc1"), bin},
      {bytes("\x00\x00\x01\x00" "ftypmp42\x00\x00\x00\x00isommp42"), "image/x-icon"},
      {bytes("\x00\x00\x00\x40" "ftypmp42\x00\x00\x00\x00isommp42"), bin},  // box longer than the data
      {bytes("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87\x81\x02"), "video/webm"},
      {bytes("\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87\x81\x04"), bin},
      {bytes("\x1A\x45\xDF\xA3\x9F\x42\x82\x86\x00\x00webm\x42\x87\x81\x02"), "video/webm"},
      // Fonts.
      {eot, "application/vnd.ms-fontobject"},
      {bytes("\x00\x01\x00\x00\x00\x10"), "font/ttf"},
      {"OTTO\x01", "font/otf"},
      {"ttcf\x01", "font/collection"},
      {"wOFF\x01", "font/woff"},
      {"wOF2\x01", "font/woff2"},
      // Archives.
      {bytes("\x1F\x8B\x08\x00"), "application/x-gzip"},
      {bytes("PK\x03\x04\x14\x00"), "application/zip"},
      {bytes("Rar!\x1A\x07\x00\xCF"), "application/x-rar-compressed"},
      {bytes("Rar!\x1A\x07\x01\x00\x33"), "application/x-rar-compressed"},
      {bytes("\x00" "asm\x01\x00\x00\x00"), "application/wasm"},
      // Neither: text unless a binary byte shows up.
      {"", text},
      {"hello world\n", text},
      {"caf\xC3\xA9 \x1B[0m\x0c", text},
      {bytes("hello\x01"), bin},
      {bytes("a\x0B"), bin},
      {bytes("a\x1F"), bin},
      {bytes("\x00"), bin},
  };
  for (const auto& [data, want] : cases) {
    // Prints the data with its unprintable bytes escaped, so a failing row can be recognized.
    SCOPED_TRACE(::testing::PrintToString(data));
    EXPECT_EQ(sniffContentType(data), want);
  }
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  std::string data(600, 'a');
  // Index 520 lies past the 512 bytes examined, so this binary byte must not change the result.
  data[520] = '\x01';
  EXPECT_EQ(sniffContentType(data), "text/plain; charset=utf-8");
  // Index 511 is the last byte examined. The byte at 520 was already there, so the change of type
  // is due to this one alone.
  data[511] = '\x01';
  EXPECT_EQ(sniffContentType(data), "application/octet-stream");
}

}  // namespace
