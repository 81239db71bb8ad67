// vornex-media: the engine's media worker. One process per request: it probes
// a file, or makes one fMP4 init or media segment of it, reading the file's
// bytes from the engine over fd 3 and writing its answer to stdout.
//
// Media from a swarm is untrusted input and demuxers have bugs, so this runs
// with bounded memory and CPU time, without the right to open sockets or run
// programs, and the engine kills it when its request goes. A crash here ends
// one request.
//
// The byte protocol on fd 3 (both ends little-endian, this machine's order):
//   worker -> engine: int64 offset, int64 length
//   engine -> worker: int64 n (-1: the read failed), then n bytes
//
// Usage (every time is in the stream's time base of `tb`):
//   vornex-media probe SIZE
//   vornex-media init SIZE V A AMODE
//   vornex-media seg  SIZE V A AMODE CUT START END SEQ
//   vornex-media vtt  SIZE S CUT START END MAP
// V, A: stream indexes (-1: none); AMODE: copy, aac (audio) or h264 (video,
// made H.264 of at most 1280x720); CUT: the stream whose
// keyframes the cut follows (START, END are in its time base; END -1: to the
// end); SEQ: the segment's number. vtt writes text subtitle stream S as
// WebVTT: with CUT >= 0 the cues starting in [START, END) (one segment's),
// with CUT -1 all; MAP >= 0 is the X-TIMESTAMP-MAP's MPEG-TS time.
//   vornex-media wait
// starts ahead of need, confined, and reads one of the above from stdin
// (uint32 count, then per argument a uint32 length and its bytes): the engine
// keeps one or two so that a request does not wait for FFmpeg's libraries to
// load.
// The segment holds the video packets from the keyframe at START up to the
// next keyframe at or past END, and the audio packets whose time falls in
// [START, END), so that consecutive segments neither overlap nor leave gaps.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include <iconv.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "p2p/media/plan.hpp"

namespace {

constexpr int kSourceFd = 3;
// Every timestamp is moved by this much, the same in every segment, so that
// decode times that start below zero (B-frame delay, edit lists) never reach
// the muxer negative; players align the timeline on the first segment.
constexpr std::int64_t kShiftMicros = 10'000'000;

[[noreturn]] void die(const char* what, int err = 0) {
  char buf[256] = "";
  if (err) av_strerror(err, buf, sizeof buf);
  std::fprintf(stderr, "vornex-media: %s%s%s\n", what, err ? ": " : "", buf);
  // A failure ends the process where it stands: what it holds goes with it,
  // and no exit handler runs over half-built state.
  std::fflush(stderr);
  ::_exit(2);
}

void confine() {
#ifndef VORNEX_MEDIA_NO_LIMITS
  // Enough for a 4K decode and an encoder's buffers; a hostile file that asks
  // for more fails its own allocation instead of swapping the machine.
  rlimit mem{std::int64_t{1} << 30, std::int64_t{1} << 30};
  setrlimit(RLIMIT_AS, &mem);
#endif
  rlimit cpu{120, 125};
  setrlimit(RLIMIT_CPU, &cpu);
  // No socket, no program: what an exploited demuxer could still reach is
  // fd 3 (bytes of this one file) and stdout.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die("no_new_privs failed");
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_connect, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) die("seccomp failed");
}

bool readAll(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct Source {
  std::int64_t size = 0;
  std::int64_t pos = 0;
  std::int64_t reach = 0;  // the end of the furthest read so far
};

int sourceRead(void* opaque, uint8_t* buf, int size) {
  auto* s = static_cast<Source*>(opaque);
  if (s->pos >= s->size) return AVERROR_EOF;
  std::int64_t req[2] = {s->pos, std::min<std::int64_t>(size, s->size - s->pos)};
  std::int64_t n = -1;
  if (!writeAll(kSourceFd, req, sizeof req) || !readAll(kSourceFd, &n, sizeof n)) return AVERROR(EIO);
  if (n < 0 || n > req[1]) return AVERROR(EIO);
  if (n == 0) return AVERROR_EOF;
  if (!readAll(kSourceFd, buf, static_cast<std::size_t>(n))) return AVERROR(EIO);
  s->pos += n;
  s->reach = std::max(s->reach, s->pos);
  return static_cast<int>(n);
}

int64_t sourceSeek(void* opaque, int64_t offset, int whence) {
  auto* s = static_cast<Source*>(opaque);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return s->size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += s->pos; break;
    case SEEK_END: offset += s->size; break;
    default: return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  s->pos = offset;
  return offset;
}

struct Input {
  Source src;
  AVFormatContext* fmt = nullptr;
  bool keyByPts = false;  // the index holds presentation times (Matroska), else decode times
  int headerIndex = 0;    // index entries the header held (an MP4's sample table)

  // analyze: how much of the start is decoded to learn what the header
  // leaves out (B-frame delay, sample formats); a segment needs less of it.
  Input(std::int64_t size, std::int64_t analyze) {
    src.size = size;
    // Reads of 32 KiB: a round trip to the engine costs microseconds, and a
    // larger buffer reads that much more past a segment's end.
    constexpr int kBuf = 32 * 1024;
    auto* buf = static_cast<unsigned char*>(av_malloc(kBuf));
    AVIOContext* io = avio_alloc_context(buf, kBuf, 0, &src, sourceRead, nullptr, sourceSeek);
    if (!io) die("out of memory");
    fmt = avformat_alloc_context();
    fmt->pb = io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Probing reads no more than it must before the engine's answer.
    fmt->probesize = 2 * 1024 * 1024;
    fmt->max_analyze_duration = analyze;
    int err = avformat_open_input(&fmt, nullptr, nullptr, nullptr);
    if (err < 0) die("not a media file", err);
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
      headerIndex = std::max(headerIndex, avformat_index_get_entries_count(fmt->streams[i]));
    err = avformat_find_stream_info(fmt, nullptr);
    if (err < 0) die("no stream information", err);
    keyByPts = std::strstr(fmt->iformat->name, "matroska") != nullptr;
  }
  ~Input() {
    AVIOContext* io = fmt ? fmt->pb : nullptr;
    avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
  // To the keyframe at or before ts of stream st, as av_seek_frame does.
  // Matroska's demuxer, asked for its index's last keyframe, reads every
  // cluster to the end of the file looking for a later one and then reads
  // them again from the keyframe: a last segment would be read twice. An
  // entry past any time makes the real last one not the last; entries are
  // kept in time order, so the Cues parsed at the seek go before it.
  int seekKeyframe(AVStream* st, std::int64_t ts) {
    if (keyByPts) av_add_index_entry(st, src.size, std::int64_t{1} << 60, 0, 0, AVINDEX_KEYFRAME);
    return av_seek_frame(fmt, st->index, ts, AVSEEK_FLAG_BACKWARD);
  }
  AVStream* stream(int i) const {
    if (i < 0) return nullptr;
    if (static_cast<unsigned>(i) >= fmt->nb_streams) die("no such stream");
    return fmt->streams[i];
  }
};

std::int64_t presentationLead(const Input& in, AVStream* cut);
std::int64_t decodeDelay(AVStream* vst);

const char* kindOf(AVMediaType t) {
  switch (t) {
    case AVMEDIA_TYPE_VIDEO: return "video";
    case AVMEDIA_TYPE_AUDIO: return "audio";
    case AVMEDIA_TYPE_SUBTITLE: return "subtitle";
    default: return "other";
  }
}

// The RFC 6381 name a browser's isTypeSupported() takes, from the codec's own
// configuration record; empty where none is known.
std::string codecsName(const AVCodecParameters* p) {
  char buf[64] = "";
  const uint8_t* x = p->extradata;
  int n = p->extradata_size;
  switch (p->codec_id) {
    case AV_CODEC_ID_H264:
      if (n >= 4 && x[0] == 1) std::snprintf(buf, sizeof buf, "avc1.%02X%02X%02X", x[1], x[2], x[3]);
      else if (p->profile > 0 && p->level > 0) std::snprintf(buf, sizeof buf, "avc1.%02X00%02X", p->profile & 0xff, p->level);
      break;
    case AV_CODEC_ID_HEVC:
      if (n >= 13 && x[0] == 1) {
        int space = x[1] >> 6, tier = (x[1] >> 5) & 1, idc = x[1] & 0x1f;
        std::uint32_t compat = (std::uint32_t(x[2]) << 24) | (x[3] << 16) | (x[4] << 8) | x[5];
        std::uint32_t rev = 0;
        for (int i = 0; i < 32; ++i)
          if (compat & (1u << i)) rev |= 1u << (31 - i);
        std::string s = "hvc1.";
        if (space) s += char('A' + space - 1);
        s += std::to_string(idc) + ".";
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", rev);
        s += hex;
        s += tier ? ".H" : ".L";
        s += std::to_string(x[12]);
        // Constraint bytes, trailing zero bytes left out.
        int last = 11;
        while (last >= 6 && x[last] == 0) --last;
        for (int i = 6; i <= last; ++i) {
          std::snprintf(hex, sizeof hex, ".%X", x[i]);
          s += hex;
        }
        return s;
      }
      break;
    case AV_CODEC_ID_AAC:
      std::snprintf(buf, sizeof buf, "mp4a.40.%d", p->profile >= 0 ? p->profile + 1 : 2);
      break;
    case AV_CODEC_ID_MP3: return "mp4a.40.34";
    case AV_CODEC_ID_OPUS: return "opus";
    case AV_CODEC_ID_FLAC: return "fLaC";
    case AV_CODEC_ID_AC3: return "ac-3";
    case AV_CODEC_ID_EAC3: return "ec-3";
    case AV_CODEC_ID_VP9: {
      const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p->format));
      int depth = d ? d->comp[0].depth : 8;
      std::snprintf(buf, sizeof buf, "vp09.%02d.%02d.%02d", std::max(p->profile, 0), p->level > 0 ? p->level : 31, depth);
      break;
    }
    case AV_CODEC_ID_AV1:
      if (n >= 4 && (x[0] & 0x7f) == 1) {
        int profile = x[1] >> 5, level = x[1] & 0x1f, tier = x[2] >> 7;
        int depth = (x[2] & 0x40) ? ((x[2] & 0x20) ? 12 : 10) : 8;
        std::snprintf(buf, sizeof buf, "av01.%d.%02d%c.%02d", profile, level, tier ? 'H' : 'M', depth);
      }
      break;
    default: break;
  }
  return buf;
}

// Tab-separated lines the engine reads; fields never hold tabs or newlines.
std::string field(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out.empty() ? "-" : out;
}

int probe(std::int64_t size) {
  Input in(size, 2 * AV_TIME_BASE);
  AVFormatContext* fmt = in.fmt;
  std::printf("format\t%s\n", field(fmt->iformat->name).c_str());
  std::printf("duration\t%.6f\n", fmt->duration > 0 ? fmt->duration / double(AV_TIME_BASE) : 0.0);
  int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream* st = fmt->streams[i];
    const AVCodecParameters* p = st->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
    const AVPixFmtDescriptor* d =
        p->codec_type == AVMEDIA_TYPE_VIDEO ? av_pix_fmt_desc_get(static_cast<AVPixelFormat>(p->format)) : nullptr;
    const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0);
    const AVDictionaryEntry* title = av_dict_get(st->metadata, "title", nullptr, 0);
    std::printf("track\t%u\t%s\t%s\t%s\t%d\t%d\t%d\t%s\t%d\t%d\t%d\t%d\t%s\t%s\n", i, kindOf(p->codec_type),
                field(avcodec_get_name(p->codec_id)).c_str(),
                field(avcodec_profile_name(p->codec_id, p->profile)).c_str(), d ? d->comp[0].depth : 0,
                p->ch_layout.nb_channels, p->sample_rate, field(lang ? lang->value : nullptr).c_str(),
                (st->disposition & AV_DISPOSITION_DEFAULT) ? 1 : 0, (st->disposition & AV_DISPOSITION_FORCED) ? 1 : 0,
                p->width, p->height, field(codecsName(p).c_str()).c_str(), field(title ? title->value : nullptr).c_str());
  }
  if (video >= 0) {
    AVStream* st = fmt->streams[video];
    // What the demuxer learned by reading the start is in the index too; an
    // index of the whole file (an MP4's sample table, read with the header,
    // or Matroska's Cues, read at the first seek) also names keyframes past it.
    std::int64_t analyzed = in.src.reach;
    // Matroska reads its Cues at the first seek; a seek to the start costs a
    // read of the index and of the first cluster.
    av_seek_frame(fmt, video, st->start_time != AV_NOPTS_VALUE ? st->start_time : 0, AVSEEK_FLAG_BACKWARD);
    int n = avformat_index_get_entries_count(st);
    int beyond = 0;
    for (int i = 0; i < n; ++i)
      if (const AVIndexEntry* e = avformat_index_get_entry(st, i); e && (e->flags & AVINDEX_KEYFRAME) && e->pos >= analyzed)
        ++beyond;
    bool indexed = (in.headerIndex > 1 || beyond > 0) && fmt->duration > 0;
    std::printf("index\t%d\n", indexed ? 1 : 0);
    std::printf("timebase\t%d\t%d\n", st->time_base.num, st->time_base.den);
    // The MPEG-TS time (90 kHz) that a WebVTT cue at 0 must map to for it to
    // show with the picture of the same presentation time in the segments.
    std::int64_t made = in.keyByPts ? av_rescale_q(decodeDelay(st), st->time_base, AVRational{1, 90000}) : 0;
    std::printf("align\t%" PRId64 "\n", av_rescale_q(kShiftMicros, AV_TIME_BASE_Q, AVRational{1, 90000}) - made);
    std::printf("end\t%" PRId64 "\n", fmt->duration > 0 ? av_rescale_q(fmt->duration + (fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0), AV_TIME_BASE_Q, st->time_base) : INT64_C(-1));
    if (indexed) {
      for (int i = 0; i < n; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e && (e->flags & AVINDEX_KEYFRAME)) std::printf("key\t%" PRId64 "\t%" PRId64 "\n", e->timestamp, e->pos);
      }
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 2;
}

// The muxer writes to stdout; what it writes before `on` (the init part of
// a media segment, or a trailer) is dropped.
struct Sink {
  bool on = true;
  bool failed = false;
};

int sinkWrite(void* opaque, uint8_t* buf, int size) {
  auto* s = static_cast<Sink*>(opaque);
  if (!s->on) return size;
  if (!writeAll(1, buf, static_cast<std::size_t>(size))) {
    s->failed = true;
    return AVERROR(EIO);
  }
  return size;
}

// Audio the browser cannot play, made AAC: decoded, resampled to stereo and
// encoded on a grid of 1024-sample frames counted from time zero, so a segment
// made alone holds the same frames, at the same times, as one made after its
// neighbour.
struct AacTranscoder {
  AVCodecContext* dec = nullptr;
  AVCodecContext* enc = nullptr;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVRational inTb{};
  int rate = 48000;
  std::int64_t next = 0;  // the sample position the fifo's end stands for
  std::int64_t first = 0, last = 0;  // grid frames [first, last) go out
  std::int64_t fed = 0;   // the next grid frame to encode
  AVFrame* frame = av_frame_alloc();
  AVPacket* out = av_packet_alloc();

  AacTranscoder(AVStream* st) : inTb(st->time_base) {
    const AVCodec* dc = avcodec_find_decoder(st->codecpar->codec_id);
    if (!dc) die("no decoder for this audio");
    dec = avcodec_alloc_context3(dc);
    avcodec_parameters_to_context(dec, st->codecpar);
    dec->pkt_timebase = st->time_base;
    if (avcodec_open2(dec, dc, nullptr) < 0) die("audio decoder failed");
    int in = st->codecpar->sample_rate;
    rate = (in == 44100 || in == 48000 || in == 32000) ? in : 48000;
    const AVCodec* ec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!ec) die("no AAC encoder");
    enc = avcodec_alloc_context3(ec);
    enc->sample_rate = rate;
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&enc->ch_layout, 2);
    enc->bit_rate = 160000;
    enc->time_base = AVRational{1, rate};
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(enc, ec, nullptr) < 0) die("AAC encoder failed");
    fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 8192);
  }
  ~AacTranscoder() {
    avcodec_free_context(&dec);
    avcodec_free_context(&enc);
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
    av_frame_free(&frame);
    av_packet_free(&out);
  }

  void setRange(std::int64_t startSample, std::int64_t endSample) {
    first = (startSample + 1023) / 1024;
    last = endSample < 0 ? INT64_MAX : (endSample + 1023) / 1024;
    // One frame before the first one out primes the encoder's overlap.
    fed = first - 1;
    next = fed * 1024;
  }

  template <class Emit>
  void decode(AVPacket* pkt, Emit&& emit) {
    if (avcodec_send_packet(dec, pkt) < 0) return;  // a broken frame is skipped, not fatal
    while (avcodec_receive_frame(dec, frame) >= 0) {
      if (!swr) {
        AVChannelLayout stereo;
        av_channel_layout_default(&stereo, 2);
        if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLTP, rate, &frame->ch_layout,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0)
          die("resampler failed");
      }
      std::int64_t ts = frame->best_effort_timestamp;
      std::int64_t at = ts == AV_NOPTS_VALUE ? next : av_rescale_q(ts, inTb, AVRational{1, rate});
      int cap = swr_get_out_samples(swr, frame->nb_samples);
      uint8_t* planes[2] = {};
      av_samples_alloc(planes, nullptr, 2, cap, AV_SAMPLE_FMT_FLTP, 0);
      int got = swr_convert(swr, planes, cap, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      if (got > 0) place(planes, got, at);
      av_freep(&planes[0]);
      av_frame_unref(frame);
      encodeReady(emit, false);
    }
  }

  // Puts samples that start at sample position `at` where they belong: a gap
  // before them becomes silence, a part before the fifo's end is dropped.
  void place(uint8_t** planes, int n, std::int64_t at) {
    if (at + n <= next) return;
    int skip = 0;
    if (at < next) skip = static_cast<int>(next - at);
    else if (at > next) {
      std::int64_t gap = std::min<std::int64_t>(at - next, rate);  // a second of silence at most
      std::vector<float> zero(static_cast<std::size_t>(gap), 0.f);
      void* z[2] = {zero.data(), zero.data()};
      av_audio_fifo_write(fifo, z, static_cast<int>(gap));
      next += gap;
      if (at > next) next = at;  // longer gaps: the timeline jumps
    }
    void* p[2] = {planes[0] + skip * sizeof(float), planes[1] + skip * sizeof(float)};
    av_audio_fifo_write(fifo, p, n - skip);
    next += n - skip;
  }

  std::int64_t fifoStart() const { return next - av_audio_fifo_size(fifo); }

  template <class Emit>
  void encodeReady(Emit& emit, bool flush) {
    while (fed < last) {
      // Samples before the frame's start (a late first decode) are dropped.
      std::int64_t start = fed * 1024;
      if (fifoStart() < start) {
        av_audio_fifo_drain(fifo, static_cast<int>(std::min<std::int64_t>(start - fifoStart(), av_audio_fifo_size(fifo))));
        if (fifoStart() < start) break;
      }
      int have = av_audio_fifo_size(fifo);
      if (have < 1024 && !flush) break;
      if (have == 0 && flush) break;
      AVFrame* f = av_frame_alloc();
      f->nb_samples = 1024;
      f->format = AV_SAMPLE_FMT_FLTP;
      av_channel_layout_default(&f->ch_layout, 2);
      f->sample_rate = rate;
      av_frame_get_buffer(f, 0);
      if (fifoStart() > start) {  // no audio here: silence
        av_samples_set_silence(f->data, 0, 1024, 2, AV_SAMPLE_FMT_FLTP);
      } else {
        int got = av_audio_fifo_read(fifo, reinterpret_cast<void**>(f->data), 1024);
        if (got < 1024) av_samples_set_silence(f->data, got, 1024 - got, 2, AV_SAMPLE_FMT_FLTP);
      }
      f->pts = start;
      avcodec_send_frame(enc, f);
      av_frame_free(&f);
      ++fed;
      receive(emit);
    }
    if (flush) {
      avcodec_send_frame(enc, nullptr);
      receive(emit);
    }
  }

  template <class Emit>
  void receive(Emit& emit) {
    while (avcodec_receive_packet(enc, out) >= 0) {
      std::int64_t k = out->pts / 1024;
      if (out->pts >= 0 && out->pts % 1024 == 0 && k >= first && k < last) emit(out);
      av_packet_unref(out);
    }
  }
};

// How much later than its index time (a decode time in an MP4) a keyframe
// is shown: the first keyframe's, taken for all. 0 where the index holds
// presentation times.
std::int64_t presentationLead(const Input& in, AVStream* cut) {
  if (in.keyByPts || cut->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || cut->start_time == AV_NOPTS_VALUE ||
      avformat_index_get_entries_count(cut) == 0)
    return 0;
  std::int64_t lead = cut->start_time - avformat_index_get_entry(cut, 0)->timestamp;
  return lead > 0 && lead < av_rescale_q(2'000'000, AV_TIME_BASE_Q, cut->time_base) ? lead : 0;
}

// Where decode times are made (Matroska), how far they lie below the
// presentation times: enough for the stream's reordering, the same in every
// segment. In the stream's time base.
std::int64_t decodeDelay(AVStream* vst) {
  AVRational rate = vst->avg_frame_rate.num > 0 ? vst->avg_frame_rate : vst->r_frame_rate;
  std::int64_t frame = rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), vst->time_base)
                                    : av_rescale_q(40'000, AV_TIME_BASE_Q, vst->time_base);
  return (std::max(vst->codecpar->video_delay, 2) + 1) * std::max<std::int64_t>(frame, 1);
}

// Video the browser cannot play, made H.264: decoded, scaled to fit 1280x720
// and encoded with the first picture of every segment an IDR, so a segment
// made alone is the one made in sequence. High profile at level 4.0 whatever
// the size, so the playlist can name the codec before any encode.
struct H264Transcoder {
  AVCodecContext* dec = nullptr;
  AVCodecContext* enc = nullptr;
  SwsContext* sws = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVFrame* scaled = av_frame_alloc();
  AVPacket* out = av_packet_alloc();
  bool first = true;
  std::int64_t lastPts = INT64_MIN;

  explicit H264Transcoder(AVStream* st) {
    const AVCodecParameters* p = st->codecpar;
    const AVCodec* dc = avcodec_find_decoder(p->codec_id);
    if (!dc) die("no decoder for this video");
    dec = avcodec_alloc_context3(dc);
    avcodec_parameters_to_context(dec, p);
    dec->pkt_timebase = st->time_base;
    dec->thread_count = 2;
    if (avcodec_open2(dec, dc, nullptr) < 0) die("video decoder failed");
    if (p->width <= 0 || p->height <= 0 || p->width > 16384 || p->height > 16384) die("bad video size");
    auto size = p2p::media::transcodedSize(p->width, p->height);
    const AVCodec* ec = avcodec_find_encoder_by_name("libx264");
    if (!ec) die("no H.264 encoder");
    enc = avcodec_alloc_context3(ec);
    enc->width = size.width;
    enc->height = size.height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = st->time_base;
    enc->framerate = st->avg_frame_rate;
    enc->sample_aspect_ratio = p->sample_aspect_ratio;
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    enc->max_b_frames = 0;  // decode times are then the presentation times
    enc->gop_size = 100000;  // one IDR per segment, the first picture
    enc->thread_count = 2;
    AVDictionary* o = nullptr;
    av_dict_set(&o, "preset", "veryfast", 0);
    av_dict_set(&o, "profile", "high", 0);
    av_dict_set(&o, "level", "4.0", 0);
    av_dict_set(&o, "crf", "22", 0);
    av_dict_set(&o, "x264-params", "scenecut=0:open-gop=0:keyint_min=100000", 0);
    if (avcodec_open2(enc, ec, &o) < 0) die("H.264 encoder failed");
    av_dict_free(&o);
  }
  ~H264Transcoder() {
    avcodec_free_context(&dec);
    avcodec_free_context(&enc);
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_frame_free(&scaled);
    av_packet_free(&out);
  }

  template <class Emit>
  void decode(AVPacket* pkt, Emit&& emit) {
    if (avcodec_send_packet(dec, pkt) < 0 && pkt) return;  // a broken packet is skipped
    while (avcodec_receive_frame(dec, frame) >= 0) {
      std::int64_t pts = frame->best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE || pts <= lastPts) {  // the encoder needs rising times
        av_frame_unref(frame);
        continue;
      }
      lastPts = pts;
      sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                 enc->width, enc->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!sws) die("scaler failed");
      av_frame_unref(scaled);
      scaled->format = AV_PIX_FMT_YUV420P;
      scaled->width = enc->width;
      scaled->height = enc->height;
      if (av_frame_get_buffer(scaled, 0) < 0) die("out of memory");
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, scaled->data, scaled->linesize);
      scaled->pts = pts;
      scaled->pict_type = first ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      first = false;
      av_frame_unref(frame);
      if (avcodec_send_frame(enc, scaled) < 0) die("H.264 encoder refused a picture");
      receive(emit);
    }
  }

  template <class Emit>
  void flush(Emit&& emit) {
    decode(nullptr, emit);
    avcodec_send_frame(enc, nullptr);
    receive(emit);
  }

  template <class Emit>
  void receive(Emit& emit) {
    while (avcodec_receive_packet(enc, out) >= 0) {
      emit(out);
      av_packet_unref(out);
    }
  }
};

struct OutTrack {
  int in = -1;
  AVStream* st = nullptr;
  AVRational inTb{};
};

int segment(std::int64_t size, bool initOnly, int v, int a, const char* mode, int cutIndex, std::int64_t start,
            std::int64_t end, int seq) {
  const bool aac = std::strcmp(mode, "aac") == 0;
  const bool h264 = std::strcmp(mode, "h264") == 0;
  Input in(size, AV_TIME_BASE / 2);
  AVFormatContext* ifmt = in.fmt;
  AVStream* vst = in.stream(v);
  AVStream* ast = in.stream(a);
  if (!vst && !ast) die("no stream asked for");
  if (vst && vst->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) die("not a video stream");
  if (ast && ast->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) die("not an audio stream");
  // An audio rendition is cut where the video is, so its segments line up.
  AVStream* cut = initOnly ? (vst ? vst : ast) : in.stream(cutIndex);
  if (!cut) die("no stream to cut by");
  AVRational tb = cut->time_base;

  Sink sink;
  sink.on = initOnly;
  constexpr int kOutBuf = 64 * 1024;
  auto* obuf = static_cast<unsigned char*>(av_malloc(kOutBuf));
  AVIOContext* oio = avio_alloc_context(obuf, kOutBuf, 1, &sink, nullptr, sinkWrite, nullptr);
  AVFormatContext* ofmt = nullptr;
  if (avformat_alloc_output_context2(&ofmt, nullptr, "mp4", nullptr) < 0) die("no mp4 muxer");
  ofmt->pb = oio;
  ofmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Shifted timestamps are never negative; the muxer must not move them again
  // by an amount of its own, which would differ between segments.
  ofmt->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;

  std::unique_ptr<AacTranscoder> tx;
  std::unique_ptr<H264Transcoder> vx;
  OutTrack vo, ao;
  if (vst && h264) {
    vx = std::make_unique<H264Transcoder>(vst);
    vo.in = v;
    vo.inTb = vst->time_base;
    vo.st = avformat_new_stream(ofmt, nullptr);
    avcodec_parameters_from_context(vo.st->codecpar, vx->enc);
    vo.st->time_base = vst->time_base;
    vo.st->avg_frame_rate = vst->avg_frame_rate;
  } else if (vst) {
    vo.in = v;
    vo.inTb = vst->time_base;
    vo.st = avformat_new_stream(ofmt, nullptr);
    avcodec_parameters_copy(vo.st->codecpar, vst->codecpar);
    vo.st->codecpar->codec_tag = 0;
    // Safari and the MSE of Chromium want HEVC's parameter sets in the sample
    // description, which is what this tag names.
    if (vst->codecpar->codec_id == AV_CODEC_ID_HEVC) vo.st->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    vo.st->time_base = vst->time_base;
    vo.st->avg_frame_rate = vst->avg_frame_rate;
  }
  if (ast) {
    ao.in = a;
    ao.inTb = ast->time_base;
    ao.st = avformat_new_stream(ofmt, nullptr);
    if (aac) {
      tx = std::make_unique<AacTranscoder>(ast);
      avcodec_parameters_from_context(ao.st->codecpar, tx->enc);
      ao.st->time_base = AVRational{1, tx->rate};
    } else {
      avcodec_parameters_copy(ao.st->codecpar, ast->codecpar);
      ao.st->codecpar->codec_tag = 0;
      ao.st->time_base = ast->time_base;
    }
    const AVDictionaryEntry* lang = av_dict_get(ast->metadata, "language", nullptr, 0);
    if (lang) av_dict_set(&ao.st->metadata, "language", lang->value, 0);
  }
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "movflags", "frag_custom+empty_moov+default_base_moof+frag_discont+skip_trailer", 0);
  av_dict_set(&opts, "use_editlist", "0", 0);
  av_dict_set_int(&opts, "fragment_index", seq + 1, 0);
  // No encoder name or creation time: the same input gives the same bytes.
  ofmt->flags |= AVFMT_FLAG_BITEXACT;
  int err = avformat_write_header(ofmt, &opts);
  av_dict_free(&opts);
  if (err < 0) die("mp4 muxer refused the tracks", err);
  avio_flush(oio);
  if (sink.failed) return 3;
  if (initOnly) {
    sink.on = false;
    av_write_trailer(ofmt);
    av_freep(&oio->buffer);
    avio_context_free(&oio);
    avformat_free_context(ofmt);
    return 0;
  }
  sink.on = true;

  for (unsigned i = 0; i < ifmt->nb_streams; ++i)
    ifmt->streams[i]->discard = (static_cast<int>(i) == v || static_cast<int>(i) == a) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  err = in.seekKeyframe(cut, start);
  if (err < 0 && start > (cut->start_time == AV_NOPTS_VALUE ? 0 : cut->start_time)) die("seek failed", err);

  auto shift = [](std::int64_t ts, AVRational from) {
    return ts == AV_NOPTS_VALUE ? ts : ts + av_rescale_q(kShiftMicros, AV_TIME_BASE_Q, from);
  };
  auto write = [&](AVPacket* pkt, OutTrack& o, AVRational from) {
    pkt->pts = shift(pkt->pts, from);
    pkt->dts = shift(pkt->dts, from);
    av_packet_rescale_ts(pkt, from, o.st->time_base);
    pkt->stream_index = o.st->index;
    pkt->pos = -1;
    int e = av_interleaved_write_frame(ofmt, pkt);
    if (e < 0) die("mp4 muxer refused a packet", e);
  };
  // Cuts are keyframe times from the index: decode times in an MP4, where a
  // keyframe is shown a reordering delay later. Audio is cut where the
  // picture is shown; the delay is the first keyframe's, the same for every
  // segment.
  std::int64_t lead = presentationLead(in, cut);
  std::int64_t aStart = start + lead, aEnd = end < 0 ? end : end + lead;
  if (tx) {
    std::int64_t s = av_rescale_q(aStart, tb, AVRational{1, tx->rate});
    std::int64_t e = aEnd < 0 ? -1 : av_rescale_q(aEnd, tb, AVRational{1, tx->rate});
    tx->setRange(s, e);
  }

  AVPacket* pkt = av_packet_alloc();
  // Matroska stores presentation times only; the decode times the demuxer
  // guesses are missing after a seek. They are made here instead, the same
  // way in every segment: the segment's presentation times in order, less a
  // delay that covers the stream's reordering.
  std::vector<AVPacket*> held;
  bool videoStarted = !vst, videoDone = !vst, audioDone = !ast;
  // Audio past END is read for the encoder's overlap; a stream whose audio
  // ends early must not make the segment read to the file's end.
  const std::int64_t audioTail = av_rescale_q(200'000, AV_TIME_BASE_Q, tb);
  const std::int64_t readLimit = end < 0 ? INT64_MAX : end + av_rescale_q(5'000'000, AV_TIME_BASE_Q, tb);
  while (!(videoDone && audioDone)) {
    err = av_read_frame(ifmt, pkt);
    if (err < 0) break;
    if (pkt->stream_index == v && !videoDone) {
      std::int64_t key = in.keyByPts ? pkt->pts : pkt->dts;
      if (key == AV_NOPTS_VALUE) key = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      bool isKey = pkt->flags & AV_PKT_FLAG_KEY;
      if (!videoStarted && isKey && key >= start) videoStarted = true;
      if (videoStarted && isKey && end >= 0 && key >= end) videoDone = true;
      if (videoStarted && !videoDone) {
        if (vx) vx->decode(pkt, [&](AVPacket* p) { write(p, vo, vo.inTb); });
        else if (in.keyByPts) held.push_back(av_packet_clone(pkt));
        else write(pkt, vo, vo.inTb);
      }
      if (!videoDone && end >= 0 && key != AV_NOPTS_VALUE && key > readLimit) videoDone = true;
    } else if (pkt->stream_index == a && !audioDone) {
      std::int64_t t = pkt->pts != AV_NOPTS_VALUE ? av_rescale_q(pkt->pts, ao.inTb, tb) : AV_NOPTS_VALUE;
      if (t == AV_NOPTS_VALUE) {
        // No time: belongs to wherever the reading is.
      } else if (aEnd >= 0 && t >= aEnd + (tx ? audioTail : 0)) {
        audioDone = true;
      }
      if (tx) {
        if (t == AV_NOPTS_VALUE || t >= aStart - audioTail) {
          tx->decode(pkt, [&](AVPacket* p) { write(p, ao, AVRational{1, tx->rate}); });
        }
      } else if (!audioDone && t != AV_NOPTS_VALUE && t >= aStart && (aEnd < 0 || t < aEnd)) {
        write(pkt, ao, ao.inTb);
      }
    }
    av_packet_unref(pkt);
  }
  if (tx) {
    auto emit = [&](AVPacket* p) { write(p, ao, AVRational{1, tx->rate}); };
    tx->decode(nullptr, emit);
    tx->encodeReady(emit, true);
  }
  av_packet_free(&pkt);
  if (vx) vx->flush([&](AVPacket* p) { write(p, vo, vo.inTb); });
  if (!held.empty()) {
    // Leading pictures of an open group (stored after its keyframe, shown
    // before it) need the previous group to decode: a player starting here
    // could not show them, and their times belong to the previous segment.
    std::vector<AVPacket*> kept;
    for (AVPacket* p : held) {
      if (p->pts != AV_NOPTS_VALUE && p->pts < start) av_packet_free(&p);
      else kept.push_back(p);
    }
    std::vector<std::int64_t> times;
    for (AVPacket* p : kept) times.push_back(p->pts);
    std::sort(times.begin(), times.end());
    std::int64_t delay = decodeDelay(vst);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      AVPacket* p = kept[i];
      if (p->pts == AV_NOPTS_VALUE) p->pts = times[i];
      p->dts = std::min(times[i] - delay, p->pts);
      // Monotonic even where a stream reorders deeper than it said.
      if (i > 0 && p->dts <= kept[i - 1]->dts) p->dts = kept[i - 1]->dts + 1;
      p->dts = std::min(p->dts, p->pts);
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // dts of earlier packets are shifted in write(): compare before it.
      write(kept[i], vo, vo.inTb);
      av_packet_free(&kept[i]);
    }
  }
  av_interleaved_write_frame(ofmt, nullptr);
  av_write_frame(ofmt, nullptr);
  avio_flush(oio);
  sink.on = false;
  av_write_trailer(ofmt);
  bool failed = sink.failed;
  av_freep(&oio->buffer);
  avio_context_free(&oio);
  avformat_free_context(ofmt);
  return failed ? 3 : 0;
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + static_cast<std::size_t>(n) >= s.size()) return false;
    for (int k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) >> 6) != 2) return false;
    i += static_cast<std::size_t>(n) + 1;
  }
  return true;
}

// Subtitle files come in whatever charset their author's editor used. Valid
// UTF-8 is taken as it is; otherwise a text whose high bytes are mostly
// letters of one alphabet (Cyrillic in windows-1251) is told from Western
// text, where such bytes are the odd accented letter (windows-1252).
const char* guessCharset(std::string_view s) {
  if (validUtf8(s)) return "UTF-8";
  std::size_t high = 0, letters = 0;
  for (unsigned char c : s) {
    if (c >= 0xC0) ++high;
    if (c >= 0xC0 || std::isalpha(c)) ++letters;
  }
  return letters > 0 && high * 10 > letters * 3 ? "CP1251" : "CP1252";
}

std::string toUtf8(std::string_view s, const char* charset) {
  if (std::strcmp(charset, "UTF-8") == 0) return std::string(s);
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(s);
  std::string out(s.size() * 3 + 4, '\0');
  char* in = const_cast<char*>(s.data());
  std::size_t inLeft = s.size(), outLeft = out.size();
  char* o = out.data();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<std::size_t>(-1)) {
      if (errno != EILSEQ && errno != EINVAL) break;
      ++in;  // a byte the charset lacks is dropped
      --inLeft;
    }
  }
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// A cue's text as WebVTT wants it: markup of the source format removed,
// line breaks kept, and what WebVTT would read as markup escaped.
std::string cueText(AVCodecID id, std::string_view raw) {
  std::string t;
  if (id == AV_CODEC_ID_ASS || id == AV_CODEC_ID_SSA) {
    // ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text
    std::size_t at = 0;
    for (int commas = 0; commas < 8 && at != std::string_view::npos; ++commas) {
      at = raw.find(',', at);
      if (at != std::string_view::npos) ++at;
    }
    raw = at == std::string_view::npos ? std::string_view() : raw.substr(at);
  } else if (id == AV_CODEC_ID_MOV_TEXT) {
    std::size_t n = raw.size() >= 2 ? (static_cast<unsigned char>(raw[0]) << 8 | static_cast<unsigned char>(raw[1])) : 0;
    raw = raw.size() >= 2 ? raw.substr(2, std::min(n, raw.size() - 2)) : std::string_view();
  }
  bool assLike = id == AV_CODEC_ID_ASS || id == AV_CODEC_ID_SSA;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (assLike && c == '{') {
      auto close = raw.find('}', i);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    if (assLike && c == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'N' || raw[i + 1] == 'n' || raw[i + 1] == 'h')) {
      t += raw[i + 1] == 'h' ? ' ' : '\n';
      ++i;
      continue;
    }
    if (!assLike && c == '<') {  // SubRip's <i>, <font ...>: dropped
      auto close = raw.find('>', i);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    if (c == '\r') continue;
    if (c == '&') t += "&amp;";
    else if (c == '<') t += "&lt;";
    else if (c == '>') t += "&gt;";
    else t += c;
  }
  // A blank line would end the cue.
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (!(t[i] == '\n' && (out.empty() || out.back() == '\n'))) out += t[i];
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string vttTime(double secs) {
  if (secs < 0) secs = 0;
  auto ms = static_cast<std::int64_t>(std::llround(secs * 1000));
  char b[32];
  std::snprintf(b, sizeof b, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64, ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return b;
}

// A text subtitle track as WebVTT: the cues that start in [START, END) of the
// cut stream's time when cut >= 0 (one HLS segment's), else all of them.
// map >= 0 adds the MPEG-TS time that cue time 0 stands for.
int subtitles(std::int64_t size, int sIndex, int cutIndex, std::int64_t start, std::int64_t end, std::int64_t map) {
  Input in(size, AV_TIME_BASE / 2);
  AVFormatContext* fmt = in.fmt;
  AVStream* sst = in.stream(sIndex);
  if (!sst || sst->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) die("not a subtitle stream");
  AVCodecID id = sst->codecpar->codec_id;
  if (id != AV_CODEC_ID_SUBRIP && id != AV_CODEC_ID_TEXT && id != AV_CODEC_ID_ASS && id != AV_CODEC_ID_SSA &&
      id != AV_CODEC_ID_WEBVTT && id != AV_CODEC_ID_MOV_TEXT)
    die("not a text subtitle track");
  AVStream* cut = cutIndex >= 0 ? in.stream(cutIndex) : nullptr;
  std::int64_t sStart = INT64_MIN, sEnd = -1, stopAt = INT64_MAX;
  if (cut) {
    std::int64_t lead = presentationLead(in, cut);
    sStart = start + lead;
    sEnd = end < 0 ? -1 : end + lead;
    if (end >= 0) stopAt = end + av_rescale_q(1'000'000, AV_TIME_BASE_Q, cut->time_base);
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
      fmt->streams[i]->discard = (static_cast<int>(i) == sIndex || static_cast<int>(i) == cutIndex) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    int err = in.seekKeyframe(cut, start);
    if (err < 0 && start > 0) die("seek failed", err);
  }

  struct Cue {
    double from, to;
    std::string raw;
  };
  std::vector<Cue> cues;
  std::string all;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    if (cut && pkt->stream_index == cutIndex) {
      std::int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      bool past = t != AV_NOPTS_VALUE && t > stopAt;
      av_packet_unref(pkt);
      if (past) break;
      continue;
    }
    if (pkt->stream_index != sIndex || pkt->pts == AV_NOPTS_VALUE) {
      av_packet_unref(pkt);
      continue;
    }
    std::int64_t at = cut ? av_rescale_q(pkt->pts, sst->time_base, cut->time_base) : pkt->pts;
    if (cut && sEnd >= 0 && at >= sEnd) {
      av_packet_unref(pkt);
      break;
    }
    if (!cut || at >= sStart) {
      double from = pkt->pts * av_q2d(sst->time_base);
      double to = from + (pkt->duration > 0 ? pkt->duration * av_q2d(sst->time_base) : 2.0);
      std::string raw(reinterpret_cast<const char*>(pkt->data), static_cast<std::size_t>(pkt->size));
      all += raw;
      all += '\n';
      cues.push_back({from, to, std::move(raw)});
      if (cues.size() > 100'000) die("too many cues");
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  const char* charset = guessCharset(all);
  std::string out = "WEBVTT\n";
  if (map >= 0) out += "X-TIMESTAMP-MAP=MPEGTS:" + std::to_string(map) + ",LOCAL:00:00:00.000\n";
  out += "\n";
  for (const auto& c : cues) {
    std::string text = cueText(id, toUtf8(c.raw, charset));
    if (text.empty()) continue;
    out += vttTime(c.from) + " --> " + vttTime(c.to) + "\n" + text + "\n\n";
  }
  return writeAll(1, out.data(), out.size()) ? 0 : 3;
}

std::int64_t number(const char* s) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno || !end || *end || end == s) die("bad number");
  return v;
}

}  // namespace

// A worker started ahead of need ("wait") gets its request's arguments on
// stdin: a count, then each as a length and its bytes, all small. False when
// stdin closes first (the engine let it go); a message that breaks off or
// overflows is an error, never a quiet success.
bool readArgs(std::vector<std::string>& out) {
  std::uint32_t n = 0;
  if (!readAll(0, &n, sizeof n)) return false;
  if (n > 16) die("bad arguments");
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t len = 0;
    if (!readAll(0, &len, sizeof len) || len > 64) die("bad arguments");
    std::string a(len, '\0');
    if (len > 0 && !readAll(0, a.data(), len)) die("bad arguments");
    out.push_back(std::move(a));
  }
  return true;
}

int main(int argc, char** argv) {
  av_log_set_level(getenv("VM_DEBUG") ? AV_LOG_DEBUG : AV_LOG_ERROR);
  confine();
  std::vector<std::string> sent;
  std::vector<char*> args;
  if (argc == 2 && std::strcmp(argv[1], "wait") == 0) {
    // The engine closing our stdin without a request lets this one go.
    if (!readArgs(sent)) return 0;
    // What ps and /proc show: this one is at work now.
    std::memcpy(argv[1], "busy", 4);
    args.push_back(argv[0]);
    for (auto& a : sent) args.push_back(a.data());
    args.push_back(nullptr);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
  }
  if (argc >= 3 && std::strcmp(argv[1], "probe") == 0) return probe(number(argv[2]));
  bool init = argc == 6 && std::strcmp(argv[1], "init") == 0;
  bool seg = argc == 10 && std::strcmp(argv[1], "seg") == 0;
  if (init || seg) {
    const char* mode = argv[5];
    if (std::strcmp(mode, "aac") != 0 && std::strcmp(mode, "copy") != 0 && std::strcmp(mode, "h264") != 0)
      die("bad mode");
    int cutIndex = seg ? static_cast<int>(number(argv[6])) : -1;
    std::int64_t start = seg ? number(argv[7]) : 0, end = seg ? number(argv[8]) : -1;
    std::int64_t seq = seg ? number(argv[9]) : 0;
    if (seq < 0 || seq > INT_MAX - 2) die("bad sequence number");
    return segment(number(argv[2]), init, static_cast<int>(number(argv[3])), static_cast<int>(number(argv[4])), mode,
                   cutIndex, start, end, static_cast<int>(seq));
  }
  if (argc == 8 && std::strcmp(argv[1], "vtt") == 0)
    return subtitles(number(argv[2]), static_cast<int>(number(argv[3])), static_cast<int>(number(argv[4])),
                     number(argv[5]), number(argv[6]), number(argv[7]));
  std::fprintf(stderr, "usage: vornex-media probe SIZE | init SIZE V A MODE | seg SIZE V A MODE CUT START END SEQ"
               " | vtt SIZE S CUT START END MAP | wait (the same, on stdin)\n");
  return 2;
}
