#pragma once
// Content for swarm tests and benchmarks, made at run time: random files whose
// bytes can be recomputed from (seed, offset) without reading the file, SHA-256
// of files and byte ranges, and real playable videos from ffmpeg's test sources.
// Everything throws std::runtime_error on failure.
#include <cstdint>
#include <string>
#include <string_view>

namespace vtest {

// Writes `size` pseudo-random bytes to `path` (created or truncated). The bytes
// are a pure function of (seed, offset): the 8-byte word at offset 8*i is
// splitmix64(seed, i), little-endian. About 1 GiB/s here; 512 MiB takes seconds.
void writeRandomFile(const std::string& path, uint64_t size, uint64_t seed);

// The bytes writeRandomFile(path, *, seed) put at [offset, offset + length).
std::string randomBytes(uint64_t seed, uint64_t offset, size_t length);

// Lowercase hex SHA-256 (OpenSSL's libcrypto, linked through libtorrent).
std::string sha256Hex(std::string_view data);
// Of a whole file, or of [offset, offset + length) clipped to the file's end.
std::string sha256File(const std::string& path, uint64_t offset = 0, uint64_t length = UINT64_MAX);

// Reads [offset, offset + length) of a file, clipped to its end.
std::string readFileRange(const std::string& path, uint64_t offset, size_t length);
uint64_t fileSize(const std::string& path);

struct VideoOptions {
  // "mp4": H.264 + AAC, moov first (+faststart). "webm": VP9 + Opus.
  // "mkv": H.264 + AAC in Matroska.
  std::string container = "mp4";
  int seconds = 4;
  int width = 640;
  int height = 360;
  int fps = 25;
  // Video bitrate; 0 leaves it to the encoder (small files). A larger video for
  // benchmarks: e.g. {.seconds = 60, .width = 1280, .height = 720, .videoKbps = 8000}
  // gives about 60 MB, since the test pattern is easy to compress otherwise.
  int videoKbps = 0;
};

// Encodes testsrc2 + a 440 Hz sine into `path` with ffmpeg (a few seconds of
// 360p take well under a second for mp4; VP9 uses the realtime preset).
void makeVideo(const std::string& path, const VideoOptions& opt = {});

// The files browsers do not play as they are, each made small (a few seconds
// of 640x360 with B-frames, a keyframe every 2 s) with subtitles where named.
enum class Fixture {
  mkvH264Ac3Srt,  // H.264 + AC-3 5.1 + SRT, in Matroska
  mkvHevcAacAss,  // HEVC + AAC + ASS, in Matroska
  mp4MoovAtEnd,   // H.264 + AAC, the index after the media data
  mkvNoCues,      // H.264 + AAC in Matroska written as a stream: no Cues
  mkvH264TenBit,  // 10-bit H.264 + AAC, in Matroska
};
void makeFixture(const std::string& path, Fixture f, int seconds = 12);

}  // namespace vtest
