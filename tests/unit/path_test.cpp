/*
 * Pins the path helpers, which work on the text alone and never ask the file system. cleanPath is
 * the base rule; joinPath and cleanRequestPath give cleaned results too, but treat empty input and
 * trailing slashes in their own way. extensionOf and baseName look at the last path element.
 */
#include "p2p/http/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace p2p::http;

TEST(Path, CleanIsLexical) {
  // A ".." removes the element before it. With none left, it is kept in a relative path and
  // dropped at the root: "a/../.." gives "..", "/../a" gives "/a". In
  // "abc/def/../../../ghi/jkl/../../../mno" each run of three has one ".." to spare, hence
  // "../../mno".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../x", "../x"},
      {"/x", "/x"},
      {"a/./b", "a/b"},
      {"a//b", "a/b"},
      {"-", "-"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/", "/"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"..a", "..a"},
      {".a/..b/...", ".a/..b/..."},
      {"a/../..", ".."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), want);
    // Cleaning a clean path must change nothing, so callers may clean twice.
    EXPECT_EQ(cleanPath(cleanPath(in)), want);
  }
}

TEST(Path, JoinPutsOneSeparatorAndCleans) {
  struct Case {
    std::string a, b, want;
  };
  // An empty part adds no separator, so "" and "b" give "b", not "/b", and two empty parts give ""
  // where cleanPath would give ".". A leading slash in b does not restart at the root, but ".."
  // does climb out of a: "/cache/p2p" and "../x" give "/cache/x".
  const std::vector<Case> cases = {
      {"a", "b", "a/b"},
      {"a", "", "a"},
      {"", "b", "b"},
      {"", "", ""},
      {"/", "a", "/a"},
      {"a/", "b", "a/b"},
      {"a", "b/", "a/b"},
      {"/cache/p2p", "../x", "/cache/x"},
      {"/cache/p2p", "/name", "/cache/p2p/name"},
      {"/cache/p2p", ".", "/cache/p2p"},
      {"/cache/p2p", "..", "/cache"},
      {"/cache/p2p", "a/./b//c", "/cache/p2p/a/b/c"},
      {"", "/x/../y", "/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(joinPath(c.a, c.b), c.want);
  }
}

TEST(Path, RequestPathKeepsTrailingSlash) {
  // The result starts with a slash even if the input does not. Cleaning strips a final slash, so
  // it is put back when the input had one, except on the root, which would become "//".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/a/", "/a/"},
      {"/a/../b", "/b"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"//x", "/x"},
      {"/./", "/"},
      {"/..", "/"},
      {"/tok/stream", "/tok/stream"},
      {"/tok/stream/", "/tok/stream/"},
      {"/tok//stream", "/tok/stream"},
      {"/tok/./status", "/tok/status"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanRequestPath(in), want);
  }
}

TEST(Path, ExtensionAndBaseName) {
  // The last dot counts, and only after the last slash. The case is kept, so a caller that
  // compares extensions has to fold it.
  const std::vector<std::pair<std::string, std::string>> ext = {
      {"Movie.2019.MKV", ".MKV"}, {"season.1/readme", ""}, {"file.", "."},      {"a/b.c/d", ""},
      {".hidden", ".hidden"},     {"noext", ""},            {"dir/x.mp4", ".mp4"}, {"", ""},
  };
  for (const auto& [in, want] : ext) {
    SCOPED_TRACE(in);
    EXPECT_EQ(extensionOf(in), want);
  }
  const std::vector<std::pair<std::string, std::string>> base = {
      {"a/b/c.mkv", "c.mkv"}, {"c.mkv", "c.mkv"}, {"a/b/", "b"}, {"", "."}, {"/", "/"}, {"//", "/"},
  };
  for (const auto& [in, want] : base) {
    SCOPED_TRACE(in);
    EXPECT_EQ(baseName(in), want);
  }
}

}  // namespace
