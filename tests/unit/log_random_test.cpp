#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/log.hpp"
#include "p2p/random.hpp"

namespace {

TEST(Random, HexOfRequestedLength) {
  EXPECT_EQ(p2p::randomHex(0), "");
  for (std::size_t n : {1u, 16u, 30u, 300u}) {
    auto h = p2p::randomHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(p2p::randomHex(16), p2p::randomHex(16));
}

// Points standard error at a file for the life of the object.
class CaptureStderr {
 public:
  CaptureStderr() {
    char tmpl[] = "/tmp/vornex-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    std::ifstream in(path_);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(path_.c_str());
    return all;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

TEST(Log, LinesAreStampedAndNeverInterleave) {
  constexpr int kThreads = 6, kLines = 200;
  const std::string filler(300, 'z');  // long enough that torn writes would show
  CaptureStderr cap;
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([t, &filler] {
        for (int i = 0; i < kLines; ++i) p2p::logLine("p2p: t" + std::to_string(t) + " n" + std::to_string(i) + " " + filler);
      });
    for (auto& th : ts) th.join();
  }
  const std::string out = cap.finish();
  const std::regex line(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) p2p: t(\d+) n(\d+) z{300})");
  std::set<std::pair<int, int>> seen;
  std::size_t start = 0, count = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "last line lacks its line feed";
    std::string l = out.substr(start, nl - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    int month = std::stoi(m[2]), day = std::stoi(m[3]), hour = std::stoi(m[4]);
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23) << l;
    seen.emplace(std::stoi(m[7]), std::stoi(m[8]));
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// A dead tracker is retried for as long as the torrent lives and a full
// disk fails every block: the log must show the fault without drowning in it.
TEST(Log, LimiterLetsAFewLinesPerKindAndWindowAndCountsTheRest) {
  using namespace std::chrono_literals;
  p2p::LogLimiter lim(2, 60s);
  p2p::LogLimiter::Clock::time_point t0{};
  EXPECT_EQ(lim.admit("tracker", "a", t0), "a");
  EXPECT_EQ(lim.admit("tracker", "b", t0 + 1s), "b");
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(lim.admit("tracker", "c", t0 + 2s));
  // Another kind has its own allowance.
  EXPECT_EQ(lim.admit("disk", "d", t0 + 3s), "d");
  // A new window: the first line says how many were held back, once.
  EXPECT_EQ(lim.admit("tracker", "e", t0 + 60s), "e (1000 similar lines not shown)");
  EXPECT_EQ(lim.admit("tracker", "f", t0 + 61s), "f");
  EXPECT_FALSE(lim.admit("tracker", "g", t0 + 62s));
}

}  // namespace
