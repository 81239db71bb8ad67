// What the media routes make of a worker's answer and a client's query: the
// probe lines (a worker that a hostile file took over may write anything),
// the caps, the cut and the playlists built from them. Input: probe text,
// then "\x01" and the caps, then "\x01" and a language.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "p2p/media/plan.hpp"

namespace m = p2p::media;

namespace {

// Each line of a playlist is a tag or a URI of ours: nothing from the input
// starts a line of its own.
void checkLines(const std::string& text, std::string_view uriPrefix) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    FUZZ_CHECK(nl != std::string::npos);
    std::string_view line(text.data() + at, nl - at);
    FUZZ_CHECK(line.rfind("#EXT", 0) == 0 || line.rfind(uriPrefix, 0) == 0);
    FUZZ_CHECK(line.find('\r') == std::string_view::npos);
    at = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cut1 = in.find('\x01');
  std::string_view probe = in.substr(0, cut1);
  std::string_view rest = cut1 == std::string_view::npos ? std::string_view() : in.substr(cut1 + 1);
  auto cut2 = rest.find('\x01');
  std::string_view caps = rest.substr(0, cut2);
  std::string_view lang = cut2 == std::string_view::npos ? std::string_view() : rest.substr(cut2 + 1);

  auto info = m::parseProbe(probe);
  if (!info) return 0;
  // A cut of an absurd time base or index must stay small.
  if (info->keys.size() > 4096) return 0;
  auto plan = m::makePlan(*info, m::parseCaps(caps), lang, {{3, "a\"b\n.srt", "x\"y"}});
  auto segs = m::cutSegments(*info);
  FUZZ_CHECK(segs.size() <= info->keys.size());
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    FUZZ_CHECK(segs[i].end == segs[i + 1].start);
    FUZZ_CHECK(segs[i].start < segs[i].end);
  }
  const std::string query = "ih=0123";
  checkLines(m::masterPlaylist(*info, plan, query), "media.m3u8?");
  checkLines(m::mediaPlaylist(segs, query, plan.video, -1, "copy"), "seg.m4s?");
  checkLines(m::subtitlePlaylist(segs, query, 2, -1), "sub.vtt?");
  std::string json = m::probeJson(*info, plan, "h", "d", "b/", query);
  FUZZ_CHECK(json.find('\n') == json.size() - 1);
  return 0;
}
