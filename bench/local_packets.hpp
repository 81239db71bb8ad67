#pragma once
// The packets of a local media file as ffprobe lists them, for the figures
// that need to know which bytes a span of time takes.
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"

namespace vbench {

// Video or not (and a key frame or not), time, byte offset and size.
struct Packet {
  bool video = false, key = false;
  double t = 0;
  std::uint64_t pos = 0, size = 0;
};

// Throws std::runtime_error when ffprobe fails or lists nothing.
inline std::vector<Packet> packetsOf(const std::string& path) {
  using namespace std::chrono_literals;
  auto r = vtest::run({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time,pos,size,flags", "-of",
                       "csv=p=0", path},
                      120s);
  if (r.timedOut || r.status.code != 0) throw std::runtime_error("ffprobe packets: " + r.err.substr(0, 300));
  std::vector<Packet> out;
  std::istringstream in(r.out);
  std::string line;
  for (int i = 0; i < 10'000'000 && std::getline(in, line); ++i) {
    char type[16] = "", flags[16] = "";
    Packet p;
    unsigned long long size = 0, pos = 0;
    // ffprobe prints the fields in its own order: type, time, size, pos, flags.
    if (std::sscanf(line.c_str(), "%15[^,],%lf,%llu,%llu,%15s", type, &p.t, &size, &pos, flags) != 5) continue;
    p.video = std::string(type) == "video";
    p.key = p.video && flags[0] == 'K';
    p.size = size;
    p.pos = pos;
    out.push_back(p);
  }
  if (out.empty()) throw std::runtime_error("ffprobe listed no packets of " + path);
  return out;
}

}  // namespace vbench
