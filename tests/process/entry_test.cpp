// The built binary: its one stdout line, exit statuses, stop requests from
// standard input and signals, and what its HTTP listener answers outside the
// two routes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/usage_text.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vtest::EngineProcess;

// Runs the built binary as a child process and judges it by its output, its exit status and the
// p2p folder it keeps under -dir. Runs expected to end by themselves go through vtest::run, while
// EngineProcess keeps an engine alive so that a test can use its base URL, close its standard
// input or signal it. The stop tests check that the process exits with 0 and that the folder is
// gone, and those that can read the log count this line to prove that shutdown ran once. The HTTP
// tests share one engine for the whole suite.
const std::string kStopped = "p2p: engine stopped, cache removed";

// The usage text contains the program name as it was started, so callers pass the same path that
// they used as argv[0].
std::string usageFor(const std::string& prog) { return vtest::expectedUsage(prog); }

struct FailCase {
  // Without the program name, which the test puts in front.
  std::vector<std::string> args;
  std::string out, errLine;  // errLine: the line before the usage text; "-" for no stderr at all
  int status;
};

// Three outcomes are told apart. Help prints the usage on stderr and exits with 0, a flag that
// can't be parsed adds a line before the usage and exits with 2, and a missing -dir prints one
// line on stdout, leaves stderr empty and exits with 2.
TEST(Entry, CommandLineFailures) {
  vtest::TempDir tmp;
  const std::string bin = vtest::vornexBinary();
  // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds. 8796093022208 is 2^43
  // and would fit, but times 2^20 bytes it also reaches 2^63. In the last three rows the first
  // argument ends flag parsing, so the -dir after it is never read.
  const std::vector<FailCase> cases = {
      {{"-h"}, "", "", 0},
      {{"--help", "-dir", tmp.path()}, "", "", 0},
      {{"-bogus", "-dir", tmp.path()}, "", "flag provided but not defined: -bogus", 2},
      {{"---dir", tmp.path()}, "", "bad flag syntax: ---dir", 2},
      {{"-dir"}, "", "flag needs an argument: -dir", 2},
      {{"-dir", tmp.path(), "-keep", "ten"}, "", "invalid value \"ten\" for flag -keep: parse error", 2},
      {{"-dir", tmp.path(), "-conns", "9223372036854775808"}, "",
       "invalid value \"9223372036854775808\" for flag -conns: value out of range", 2},
      {{"-dir", tmp.path(), "-reserve-mb", "8796093022208"}, "",
       "invalid value \"8796093022208\" for flag -reserve-mb: value out of range", 2},
      {{}, "error: -dir is required\n", "-", 2},
      {{"-dir="}, "error: -dir is required\n", "-", 2},
      {{"-keep", "3"}, "error: -dir is required\n", "-", 2},
      {{"movie.mkv", "-dir", tmp.path()}, "error: -dir is required\n", "-", 2},
      {{"-", "-dir", tmp.path()}, "error: -dir is required\n", "-", 2},
      {{"--", "-dir", tmp.path()}, "error: -dir is required\n", "-", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = vtest::run(argv, 30s);
    // Checked before the status, which says nothing about the program's own exit if the run was
    // cut off.
    ASSERT_FALSE(r.timedOut);
    ASSERT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.errLine == "-") {
      EXPECT_EQ(r.err, "");
    } else if (c.errLine.empty()) {
      EXPECT_EQ(r.err, usageFor(bin));
    } else {
      EXPECT_EQ(r.err, c.errLine + "\n" + usageFor(bin));
    }
  }
  // None of them started an engine.
  EXPECT_FALSE(fs::exists(tmp.path() + "/p2p"));
}

// Failing to start exits with 1, unlike the 2 of a bad command line, and reports on stdout.
TEST(Entry, CacheRootThatIsAFileFailsToStart) {
  vtest::TempDir tmp;
  const std::string file = tmp.path() + "/plain";
  std::ofstream(file) << "not a folder";
  auto r = vtest::run({vtest::vornexBinary(), "-dir", file}, 60s);
  ASSERT_FALSE(r.timedOut);
  ASSERT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 1);
  // "error: " and the newline take 8 characters, so a longer output means that there is some
  // message between them.
  ASSERT_GT(r.out.size(), 8u);
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
  // The first newline being the last character rules out a second line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line: " << r.out;
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(Entry, StdinAtEndStopsRightAfterStart) {
  vtest::TempDir tmp;
  // The empty last argument is the child's whole standard input, so it reads end of file at once.
  // The root folder doesn't exist yet and has to be created by the engine.
  auto r = vtest::run({vtest::vornexBinary(), "-dir", tmp.path() + "/root", "-reserve-mb", "0"}, 120s, "");
  ASSERT_FALSE(r.timedOut);
  ASSERT_TRUE(r.status.exited) << r.err;
  EXPECT_EQ(r.status.code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  std::string line = r.out.substr(0, r.out.size() - 1);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(^http://127\.0\.0\.1:\d+/[0-9a-f]{32}$)"))) << r.out;
  EXPECT_TRUE(vtest::parseBaseUrl(line).has_value());
  EXPECT_TRUE(fs::is_directory(tmp.path() + "/root"));
  // The stop removes the p2p folder but leaves the root that contains it.
  EXPECT_FALSE(fs::exists(tmp.path() + "/root/p2p"));
  EXPECT_EQ(vtest::countOccurrences(r.err, kStopped), 1u) << r.err;
}

struct SignalCase {
  const char* name;
  int first;
  bool repeat;  // keep signalling while Close runs
  // Lets the test framework print a case by its name instead of its raw bytes.
  friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

class EntrySignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(EntrySignals, StopClosesOnceAndRemovesTheCache) {
  const auto& c = GetParam();
  vtest::TempDir tmp;
  EngineProcess e({"-dir", tmp.path()});
  ASSERT_TRUE(e.base()) << "line: " << e.line() << "\nstderr: " << e.stderrText();
  ASSERT_TRUE(fs::is_directory(tmp.path() + "/p2p"));
  // A signal sent before the handlers are in place would kill the process by default action, so
  // the test waits for them first.
  ASSERT_TRUE(e.signalsHooked());

  e.proc().signal(c.first);
  std::optional<vtest::ExitStatus> st;
  if (c.repeat) {
    // Every further signal lands while Close runs (or after it); none may cut it short.
    for (int i = 0; i < 600 && !(st = e.proc().wait(20ms)); ++i) e.proc().signal(i % 2 ? SIGINT : SIGTERM);
  }
  // Covers the single-signal cases and a repeated one whose loop ran out. A status already
  // collected is kept.
  if (!st) st = e.proc().wait(120s);
  ASSERT_TRUE(st.has_value());
  // Ending by a signal would mean that one of them got past the handler.
  ASSERT_TRUE(st->exited) << "signal " << st->signal;
  EXPECT_EQ(st->code, 0);
  EXPECT_FALSE(fs::exists(tmp.path() + "/p2p"));
  EXPECT_EQ(e.proc().readStdoutRest(5s), "") << "nothing after the base URL line";
  EXPECT_EQ(vtest::countOccurrences(e.stderrText(), kStopped), 1u) << e.stderrText();
}

// The case name becomes part of the test name, so it has to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Entry, EntrySignals,
                         ::testing::Values(SignalCase{"sigterm", SIGTERM, false}, SignalCase{"sigint", SIGINT, false},
                                           SignalCase{"sigtermRepeated", SIGTERM, true},
                                           SignalCase{"sigintRepeated", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Either stop request may be seen first. The single log line shows that the other didn't start a
// second shutdown.
TEST(Entry, StdinCloseAndSigtermTogetherCloseOnce) {
  vtest::TempDir tmp;
  EngineProcess e({"-dir", tmp.path()});
  ASSERT_TRUE(e.base()) << e.stderrText();
  ASSERT_TRUE(e.signalsHooked());
  e.proc().closeStdin();
  e.proc().signal(SIGTERM);
  auto st = e.proc().wait(120s);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->exited) << "signal " << st->signal;
  EXPECT_EQ(st->code, 0);
  EXPECT_FALSE(fs::exists(tmp.path() + "/p2p"));
  EXPECT_EQ(vtest::countOccurrences(e.stderrText(), kStopped), 1u) << e.stderrText();
}

// A parent that stops reading (or exits) leaves the engine pipes with no
// reader: its log lines and its one line then fail to write, and that is all.
TEST(Entry, OutputPipesWithoutAReaderDoNotEndTheEngine) {
  vtest::TempDir tmp;
  int in[2], out[2], err[2];
  // The close-on-exec flag shuts the child's original descriptors at exec, while the dup2 copies
  // on 0, 1 and 2 don't inherit it. Without it the child would hold its own write end of the input
  // pipe and never see end of file.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // Both strings are built before the fork, so the child has little left to do but redirect and
  // exec.
  const std::string bin = vtest::vornexBinary(), dir = tmp.path();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execl(bin.c_str(), bin.c_str(), "-dir", dir.c_str(), "-reserve-mb", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Nobody will ever read what it writes, from its first line on.
  for (int fd : {in[0], out[0], out[1], err[0], err[1]}) ::close(fd);
  // The base URL can't be read here, so the cache folder serves as the sign of a start, polled for
  // up to 600 * 50 ms = 30 seconds.
  const bool started = [&] {
    for (int i = 0; i < 600; ++i) {
      if (fs::is_directory(dir + "/p2p")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }();
  std::this_thread::sleep_for(500ms);  // past the start's log lines and the base URL
  ::close(in[1]);                      // the stop request
  int status = 0;
  pid_t got = 0;
  // WNOHANG returns 0 while the child runs, so this polls for about a minute instead of blocking
  // forever.
  for (int i = 0; i < 1200 && (got = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(50ms);
  // got stays 0 after the kill, so the assertion below still reports the hang, and no child is
  // left behind.
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Checked this late so that a failed start doesn't leave the test before the child has been
  // collected.
  EXPECT_TRUE(started);
  ASSERT_NE(got, 0) << "still running after its stop request";
  // An unhandled SIGPIPE from a failed write would show up here as an end by signal.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir + "/p2p")) << "the stop wiped the cache folder";
}

// The process binds the C library's getaddrinfo for the BitTorrent library to
// its own definition (the fallback resolver depends on it).
TEST(Entry, BitTorrentLibraryBindsGetaddrinfoToTheExecutable) {
  vtest::TempDir tmp;
  vtest::SpawnOptions so;
  so.stderrFile = tmp.path() + "/err";
  // LD_BIND_NOW makes the loader resolve every function at startup, so the binding is logged even
  // though -h never looks up a host. LD_DEBUG writes to stderr, which goes to the file.
  so.extraEnv = {"LD_BIND_NOW=1", "LD_DEBUG=bindings"};
  vtest::Subprocess p({vtest::vornexBinary(), "-h"}, so);
  auto st = p.wait(30s);
  ASSERT_TRUE(st && st->exited);
  const std::string err = vtest::readFileText(so.stderrFile);
  // The loader's line names the library that needs the symbol, then the object that provides it.
  // Finding the executable in second place, not the C library, is the point.
  std::regex re(R"(binding file \S*libtorrent-rasterbar\S* \[\d+\] to \S*vornex \[\d+\]: normal symbol `getaddrinfo')");
  EXPECT_TRUE(std::regex_search(err, re)) << "no such binding among " << vtest::countOccurrences(err, "getaddrinfo")
                                          << " getaddrinfo lines";
}

// Starts one engine for all tests of the suite, since none of them stops it or changes its state
// for the others.
class EntryHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new vtest::TempDir;
    engine_ = new EngineProcess({"-dir", tmp_->path()});
  }
  static void TearDownTestSuite() {
    // Closing standard input asks the engine to stop. It is waited for and deleted before the
    // folder it works in.
    engine_->proc().closeStdin();
    engine_->proc().wait(120s);
    delete engine_;
    delete tmp_;
  }
  // port() and token() dereference the base URL unchecked, so each test is stopped here if the
  // engine never printed one.
  void SetUp() override { ASSERT_TRUE(engine_->base()) << engine_->line() << "\n" << engine_->stderrText(); }
  int port() { return engine_->base()->port; }
  const std::string& token() { return engine_->base()->token; }

  static vtest::TempDir* tmp_;
  static EngineProcess* engine_;
};
vtest::TempDir* EntryHttp::tmp_ = nullptr;
EngineProcess* EntryHttp::engine_ = nullptr;

TEST_F(EntryHttp, PathsOutsideTheRoutesAreNotFound) {
  // Has the token's length and alphabet but a different value. A wrong token gets the same answer
  // as an unknown path, even on real route names.
  const std::string other(32, 'a');
  for (const std::string& target : std::vector<std::string>{
           "/" + other + "/status?ih=x", "/" + other + "/stream", "/", "/" + token(), "/" + token() + "/",
        "/" + token() + "/stream/", "/" + token() + "/STATUS", "/" + token() + "/nothing"}) {
    SCOPED_TRACE(target);
    auto r = vtest::http::get(port(), target);
    ASSERT_TRUE(r.headComplete) << r.error;
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
  }
}

TEST_F(EntryHttp, UncleanPathsRedirectToTheCleanFormWithTheQuery) {
  const std::string t = "/" + token();
  // Covers a doubled slash, a parent step, a dot step, a doubled leading slash and a parent step
  // above the root. The query must survive byte for byte, with %20 left encoded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {t + "//status?ih=abc&x=1", t + "/status?ih=abc&x=1"},
      {"/" + token() + "/x/../status?ih=1", t + "/status?ih=1"},
      {"/" + token() + "/./stream", t + "/stream"},
      {"//" + token() + "/status", t + "/status"},
      {"/../" + token() + "/status?a=%20b", t + "/status?a=%20b"},
  };
  for (const auto& [target, clean] : cases) {
    SCOPED_TRACE(target);
    auto r = vtest::http::get(port(), target);
    ASSERT_TRUE(r.headComplete) << r.error;
    EXPECT_EQ(r.status, 301);
    auto loc = r.header("Location");
    ASSERT_TRUE(loc.has_value());
    // Location may hold the path alone or the full address, and both count as correct.
    const std::string absolute = "http://127.0.0.1:" + std::to_string(port()) + clean;
    EXPECT_TRUE(*loc == clean || *loc == absolute) << *loc;
  }
}

TEST_F(EntryHttp, OptionsStarIsAnswered) {
  // The target * is not a path, so the request is written out in full.
  auto r = vtest::http::roundTrip(port(), "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r.headComplete) << r.error;
  EXPECT_EQ(r.status, 200);
}

// A request whose header never ends is cut by the server's header time-out.
TEST_F(EntryHttp, StalledHeaderIsCut) {
  vtest::http::Connection c;
  ASSERT_TRUE(c.open("127.0.0.1", port())) << c.error();
  // One line ending without the blank line that closes a header, so the server keeps waiting for
  // more.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(c.waitClosed(60s)) << "the connection stayed open";
  // The server still serves others afterwards.
  auto r = vtest::http::get(port(), "/" + token() + "/");
  // A 404 is the normal answer for this path, so it proves that the listener still works.
  EXPECT_EQ(r.status, 404);
}

}  // namespace
