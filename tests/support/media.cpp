/*
 * Produces repeatable test data: pseudo-random files, and short clips that ffmpeg encodes from
 * synthetic picture and tone sources. File content is a function of seed and position, so
 * randomBytes can compute what any range of a writeRandomFile file holds without opening it. The
 * hashing and range-reading helpers give tests the other side of such comparisons. File and ffmpeg
 * failures surface as exceptions.
 */
#include "p2p/hex.hpp"
#include "tests/support/media.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tests/support/subprocess.hpp"

namespace vtest {
namespace {

// Reads errno, so call it straight after the failed call, before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Counter-based, so any word can be computed on its own (see randomBytes).
inline uint64_t word(uint64_t seed, uint64_t i) {
  // The result depends on seed and i alone, and unsigned arithmetic wraps modulo 2^64, so it is
  // the same on every platform. Written files and expected bytes both come from here.
  uint64_t z = seed * 0xd1342543de82ef95ULL + i * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Stores each word lowest byte first by shifting, whatever the machine's byte order:
// 0x0102030405060708 becomes 08 07 06 05 04 03 02 01. out needs room for words * 8 bytes.
void fillWords(uint64_t seed, uint64_t firstWord, unsigned char* out, size_t words) {
  for (size_t k = 0; k < words; ++k) {
    uint64_t w = word(seed, firstWord + k);
    for (int b = 0; b < 8; ++b) out[k * 8 + b] = static_cast<unsigned char>(w >> (8 * b));
  }
}

// Closes the descriptor on every way out of the scope, including a throw from fail. Keep it as a
// local and do not copy it, since each copy would close the same number.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string toHex(const unsigned char* p, size_t n) { return p2p::hexEncode(p, n); }

// One object makes one digest: the constructor starts it, update may run many times, and hex
// finalises it, so nothing may be added afterwards.
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Sha256() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("EVP sha256 init");
  }
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return toHex(md, len);
  }
};

}  // namespace

// Replaces an existing file. The data is made and written in pieces of 1 MiB, so memory use does
// not grow with size.
void writeRandomFile(const std::string& path, uint64_t size, uint64_t seed) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.fd < 0) fail("open " + path);
  constexpr size_t chunk = 1 << 20;
  std::vector<unsigned char> buf(chunk);
  for (uint64_t off = 0; off < size; off += chunk) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, size - off));
    // chunk is a multiple of 8, so off / 8 is an exact word index. The word count is rounded up:
    // for a last piece of 13 bytes two words are made and 13 of their 16 bytes written.
    fillWords(seed, off / 8, buf.data(), (n + 7) / 8);
    // write may accept fewer bytes than asked, so the loop continues from where it stopped.
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(f.fd, buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) fail("write " + path);
      done += static_cast<size_t>(w);
    }
  }
}

std::string randomBytes(uint64_t seed, uint64_t offset, size_t length) {
  // Covers the range with whole words, then cuts. For offset 13 and length 4, first is 1 and last
  // is 3, giving file bytes 8 to 23; substr(5, 4) picks bytes 13 to 16.
  uint64_t first = offset / 8, last = (offset + length + 7) / 8;
  std::string words((last - first) * 8, '\0');
  fillWords(seed, first, reinterpret_cast<unsigned char*>(words.data()), last - first);
  return words.substr(offset % 8, length);
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex();
}

// Hashes at most length bytes from offset, in pieces of up to 1 MiB.
std::string sha256File(const std::string& path, uint64_t offset, uint64_t length) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) fail("open " + path);
  Sha256 h;
  std::vector<char> buf(1 << 20);
  uint64_t left = length;
  while (left > 0) {
    ssize_t n = ::pread(f.fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), left)),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read " + path);
    // At the end of the file the digest covers just the bytes found, with no error; a file that is
    // too short shows up as a different hash.
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  return h.hex();
}

// Loops because pread may return less than asked.
std::string readFileRange(const std::string& path, uint64_t offset, size_t length) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) fail("open " + path);
  std::string out(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(f.fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read " + path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A range that passes the end of the file gives a shorter string, empty if it starts there, so
  // callers can check its size.
  out.resize(got);
  return out;
}

uint64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fail("stat " + path);
  return static_cast<uint64_t>(st.st_size);
}

// Builds one ffmpeg command line and runs it. Order counts: ffmpeg applies options to the next
// file named, so the inputs come first, then the codec options, and the output path last.
void makeVideo(const std::string& path, const VideoOptions& o) {
  const std::string secs = std::to_string(o.seconds);
  std::vector<std::string> argv = {
      "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i",
      "testsrc2=size=" + std::to_string(o.width) + "x" + std::to_string(o.height) +
          ":rate=" + std::to_string(o.fps) + ":duration=" + secs,
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + secs,
      "-pix_fmt", "yuv420p",
      // A keyframe every 2 s so that seeking inside short files has targets.
      "-g", std::to_string(o.fps * 2)};
  auto add = [&](std::initializer_list<std::string> xs) { argv.insert(argv.end(), xs); };
  if (o.container == "mp4" || o.container == "mkv") {
    add({"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "128k"});
    // Moves the moov index in front of the media data, so a reader gets it without going to the
    // end of the file.
    if (o.container == "mp4") add({"-movflags", "+faststart"});
  } else if (o.container == "webm") {
    add({"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1",
         "-c:a", "libopus", "-b:a", "96k"});
  } else {
    throw std::invalid_argument("makeVideo: unknown container " + o.container);
  }
  // A videoKbps of 800 gives a target and peak of 800k with a 1600k buffer; 0 leaves the rate to
  // the encoder.
  if (o.videoKbps > 0) {
    std::string b = std::to_string(o.videoKbps) + "k";
    add({"-b:v", b, "-maxrate", b, "-bufsize", std::to_string(o.videoKbps * 2) + "k"});
  }
  // ffmpeg's muxer for mkv is called matroska; mp4 and webm go by their own names.
  add({"-shortest", "-f", o.container == "mkv" ? "matroska" : o.container, path});
  // Grows with the clip: 10 seconds of video allow 160 seconds of encoding.
  auto timeout = std::chrono::seconds(60 + o.seconds * 10);
  RunResult r = run(argv, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (r.timedOut || !r.status.exited || r.status.code != 0)
    throw std::runtime_error("ffmpeg failed for " + path + ": " + r.err);
}

// Writes a subtitle file beside path, encodes the variant asked for, and removes the subtitle file
// at the end.
void makeFixture(const std::string& path, Fixture f, int seconds) {
  const std::string secs = std::to_string(seconds);
  const std::string srt = path + ".srt";
  {
    std::string cues;
    // Cue i lasts from second 2i to 2i + 1, numbered from 1: a 10 second clip gets five cues, the
    // last from 8 to 9. Minutes are fixed at 00, so this format suits clips of up to a minute.
    for (int i = 0; i < seconds / 2; ++i) {
      auto ts = [](int s) {
        char b[32];
        std::snprintf(b, sizeof b, "00:00:%02d,000", s);
        return std::string(b);
      };
      cues += std::to_string(i + 1) + "\n" + ts(2 * i) + " --> " + ts(2 * i + 1) + "\nCue " + std::to_string(i + 1) + "\n\n";
    }
    std::FILE* out = std::fopen(srt.c_str(), "wb");
    if (!out) fail("write " + srt);
    std::fwrite(cues.data(), 1, cues.size(), out);
    std::fclose(out);
  }
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                   "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=" + secs,
                                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + secs};
  auto add = [&](std::initializer_list<std::string> xs) { argv.insert(argv.end(), xs); };
  bool subs = f == Fixture::mkvH264Ac3Srt || f == Fixture::mkvHevcAacAss;
  // ffmpeg numbers inputs in the order given: picture 0, sound 1 and this one 2, which the "2:s"
  // mapping below relies on. It has to be added before any output option.
  if (subs) add({"-i", srt});
  add({"-map", "0:v", "-map", "1:a"});
  if (subs) add({"-map", "2:s", "-metadata:s:s:0", "language=eng"});
  // At 25 frames a second, 50 frames put keyframes 2 seconds apart; with libx264 the zero
  // threshold stops scene cuts from adding others.
  add({"-metadata:s:a:0", "language=eng", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0"});
  // Each case finishes the command with its codecs, format and output, so options added after the
  // switch would come too late.
  switch (f) {
    case Fixture::mkvH264Ac3Srt:
      add({"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-ac", "6", "-c:s", "srt",
           "-f", "matroska", path});
      break;
    case Fixture::mkvHevcAacAss:
      add({"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:bframes=2", "-pix_fmt",
           "yuv420p", "-c:a", "aac", "-c:s", "ass", "-f", "matroska", path});
      break;
    // Without the faststart flag that makeVideo passes, the muxer leaves the moov box behind the
    // media data.
    case Fixture::mp4MoovAtEnd:
      add({"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mp4", path});
      break;
    case Fixture::mkvNoCues:
      // Written through a pipe, the muxer cannot go back for an index.
      add({"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "matroska",
           "pipe:1"});
      break;
    case Fixture::mkvH264TenBit:
      add({"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p10le", "-c:a", "aac", "-f", "matroska",
           path});
      break;
  }
  RunResult r = run(argv, std::chrono::seconds(120));
  if (r.timedOut || !r.status.exited || r.status.code != 0)
    throw std::runtime_error("ffmpeg failed for " + path + ": " + r.err);
  // This variant was encoded to standard output, so the captured bytes are the clip and still have
  // to be stored at path.
  if (f == Fixture::mkvNoCues) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) fail("write " + path);
    std::fwrite(r.out.data(), 1, r.out.size(), out);
    std::fclose(out);
  }
  ::unlink(srt.c_str());
}

}  // namespace vtest
