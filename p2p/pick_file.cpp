/*
 * Chooses which file of a torrent to serve: a valid index wins outright, and anything else falls
 * through to a choice by type and length.
 */
#include "p2p/pick_file.hpp"

#include "p2p/http/path.hpp"

namespace p2p {

const std::set<std::string, std::less<>> videoExtensions = {
    ".mkv", ".mp4", ".m4v", ".avi", ".webm", ".mov", ".ts", ".m2ts", ".wmv", ".mpg",
};

namespace {

// The set's entries are lower-case with their dot, so the extension is lowered in a copy before
// the exact lookup.
bool isVideo(const TorrentFile& f) {
  std::string ext(http::extensionOf(f.path));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return videoExtensions.count(ext) != 0;
}

}  // namespace

std::optional<TorrentFile> pickFile(const std::vector<TorrentFile>& files, std::int64_t index) {
  // The sign test must precede the cast, which would turn -1 into a huge unsigned value.
  if (index >= 0 && static_cast<std::uint64_t>(index) < files.size()) return files[static_cast<std::size_t>(index)];

  bool anyVideo = false;
  for (const auto& f : files)
    if (isVideo(f)) {
      anyVideo = true;
      break;
    }
  // Strictly greater keeps the first of equal lengths.
  const TorrentFile* best = nullptr;
  for (const auto& f : files) {
    if (anyVideo && !isVideo(f)) continue;
    if (!best || f.length > best->length) best = &f;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<TorrentFile> pickFile(TorrentHandle& t, std::int64_t index) {
  // A null list gives no file, the same answer as an empty one.
  auto files = t.files();
  if (!files) return std::nullopt;
  return pickFile(*files, index);
}

}  // namespace p2p
