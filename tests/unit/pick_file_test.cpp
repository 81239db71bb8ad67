/*
 * Pins which file of a torrent gets served. A valid index decides by itself; otherwise the largest
 * video wins, and without a video the largest file. One overload takes a plain list, the other a
 * torrent handle whose list may not be there yet. Both give an empty result when there is nothing
 * to choose.
 */
#include "p2p/pick_file.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using p2p::TorrentFile;

constexpr std::int64_t MB = 1000 * 1000;
constexpr std::int64_t GB = 1000 * MB;

// Lays the files end to end, as a torrent does: each offset is the sum of the lengths before it.
// The index is the size of the list before the push, so it equals the position. Files of 700 MB
// and 2 GB get offsets 0 and 700000000.
std::vector<TorrentFile> filesOf(const std::vector<std::pair<std::string, std::int64_t>>& list) {
  std::vector<TorrentFile> out;
  std::int64_t offset = 0;
  for (const auto& [path, len] : list) {
    out.push_back(TorrentFile{static_cast<int>(out.size()), path, len, offset});
    offset += len;
  }
  return out;
}

TEST(PickFile, Choice) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::int64_t>> files;
    std::int64_t index;
    int want;  // file index, or -1 for none
  };
  // An index outside the list, negative or too large, is not an error but falls back to the
  // automatic choice: index 3 of three files gives the largest video, file 1. The index is 64 bits
  // wide and must be compared before it is narrowed to int. Equal lengths keep the earlier file. A
  // video of length 0 still beats other files, so the search must note that it found a video and
  // not just look for a length above zero.
  const std::vector<Case> cases = {
      {"a video beats a larger non-video", {{"a.mkv", 700 * MB}, {"b.txt", 2 * GB}}, -1, 0},
      {"the largest video", {{"sample.mkv", 50 * MB}, {"movie.mkv", 4 * GB}}, -1, 1},
      {"no video: the largest file", {{"image.iso", 3 * GB}, {"info.nfo", 2000}}, -1, 0},
      {"upper-case extension", {{"Clip.MP4", 10}, {"big.bin", 1000}}, -1, 0},
      {"mpeg is no video", {{"clip.mpeg", 1000}, {"small.avi", 10}}, -1, 1},
      {"flv is no video", {{"clip.flv", 1000}, {"small.wmv", 10}}, -1, 1},
      {"named index wins", {{"a.mkv", 100}, {"b.mkv", 200}, {"notes.txt", 5}}, 2, 2},
      {"index past the end", {{"a.mkv", 100}, {"b.mkv", 200}, {"notes.txt", 5}}, 3, 1},
      {"no index", {{"a.mkv", 100}, {"b.mkv", 200}, {"notes.txt", 5}}, -1, 1},
      {"negative index", {{"a.mkv", 100}, {"b.mkv", 200}, {"notes.txt", 5}}, -7, 1},
      {"huge index", {{"a.mkv", 100}}, std::numeric_limits<std::int64_t>::max(), 0},
      {"an empty file by index", {{"a.mkv", 100}, {"empty", 0}}, 1, 1},
      {"equal lengths: the first", {{"x.txt", 1}, {"one.mp4", 500}, {"two.mkv", 500}}, -1, 1},
      {"no files", {}, -1, -1},
      {"no files, index 0", {}, 0, -1},
      {"dot in a folder name only", {{"season.1/readme", 900}, {"ep1.m2ts", 10}}, -1, 1},
      {"trailing dot is no video", {{"weird.", 900}, {"other", 100}}, -1, 0},
      {"extension in the folder only", {{"video.mkv/file", 900}, {"x.ts", 1}}, -1, 1},
      {"every member counts",
       {{"a.mkv", 1}, {"a.mp4", 2}, {"a.m4v", 3}, {"a.avi", 4}, {"a.webm", 5},
        {"a.mov", 6}, {"a.ts", 7}, {"a.m2ts", 8}, {"a.wmv", 9}, {"a.mpg", 10}, {"big.iso", 99}},
       -1, 9},
      {"empty videos still beat non-video", {{"a.mkv", 0}, {"b.iso", 10}}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto files = filesOf(c.files);
    auto got = p2p::pickFile(files, c.index);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // ASSERT leaves the test here, so the lines below never read an empty optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->index, c.want);
    EXPECT_EQ(got->path, files[static_cast<std::size_t>(c.want)].path);
    EXPECT_EQ(got->length, files[static_cast<std::size_t>(c.want)].length);
  }
}

// A small file of a video kind wins over a far larger one of any other kind.
TEST(PickFile, WhichExtensionsCountAsVideo) {
  // The whole extension has to match, in either case: ".mk" and ".mp" are too short, and ".mp4 "
  // and ".webm~" have one character too many.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".mkv", true},   {".mp4", true},  {".m4v", true},  {".avi", true},   {".webm", true},
      {".mov", true},   {".ts", true},   {".m2ts", true}, {".wmv", true},   {".mpg", true},
      {".MKV", true},   {".Mp4", true},  {".mpeg", false}, {".flv", false}, {".mk", false},
      {".mp", false},   {".mp4 ", false}, {".webm~", false}, {"", false},   {".iso", false},
  };
  for (const auto& [ext, video] : cases) {
    auto files = filesOf({{"big.bin", 99 * GB}, {"clip" + ext, 1}});
    auto got = p2p::pickFile(files, -1);
    ASSERT_TRUE(got.has_value()) << ext;
    EXPECT_EQ(got->index, video ? 1 : 0) << '"' << ext << '"';
  }
}

// A handle with a fixed file list. The other overrides return empty defaults, and metadata() stays
// empty even when there is a list, so the handle overload of pickFile has to work from files()
// alone.
class ListHandle : public p2p::TorrentHandle {
 public:
  explicit ListHandle(std::shared_ptr<const std::vector<TorrentFile>> files) : files_(std::move(files)) {}
  p2p::InfoHash infoHash() const override { return {}; }
  p2p::Error addTrackers(const std::vector<std::vector<std::string>>&) override { return {}; }
  p2p::Signal& metadataReady() override { return ready_; }
  std::optional<p2p::TorrentMetadata> metadata() override { return std::nullopt; }
  std::shared_ptr<const std::vector<TorrentFile>> files() override { return files_; }
  p2p::Error skip(const TorrentFile&) override { return {}; }
  p2p::Result<std::unique_ptr<p2p::FileReader>> openReader(std::int64_t, std::int64_t) override { return {}; }
  p2p::Result<p2p::TorrentCounters> counters() override { return {}; }

 private:
  // Shared and const, so a pick cannot reorder the list the handle gives out. Null stands for a
  // torrent whose metadata has not arrived.
  std::shared_ptr<const std::vector<TorrentFile>> files_;
  // A member because metadataReady() returns a reference, which must stay valid after the call.
  p2p::Signal ready_;
};

TEST(PickFile, FromHandleNeverReorders) {
  auto files = std::make_shared<const std::vector<TorrentFile>>(
      filesOf({{"small.mkv", 10}, {"big.mkv", 1000}, {"readme.txt", 1}}));
  ListHandle h(files);
  // Automatic and indexed picks take turns on one handle. If the first sorted the list by size,
  // index 0 would name big.mkv in the second.
  for (int i = 0; i < 3; ++i) {
    auto automatic = p2p::pickFile(h, -1);
    ASSERT_TRUE(automatic);
    EXPECT_EQ(automatic->path, "big.mkv");
    auto first = p2p::pickFile(h, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "small.mkv");
  }
  EXPECT_EQ((*files)[0].path, "small.mkv");

  // Without a list, index 0 gives nothing either, so null has to be checked before the index is
  // used.
  ListHandle noMetadata(nullptr);
  EXPECT_FALSE(p2p::pickFile(noMetadata, -1).has_value());
  EXPECT_FALSE(p2p::pickFile(noMetadata, 0).has_value());
}

}  // namespace
