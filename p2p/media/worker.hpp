#pragma once
// Runs the media worker (vornex-media) for one request: starts it, answers
// its byte requests from a FileReader, collects what it writes, and makes sure
// it is gone when the request is: ended by the request's cancellation, by a
// time limit, or by writing more than its answer may hold.
#include <utility>  // before Asio: boost 1.74 needs std::exchange declared
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/signal.hpp"
#include "p2p/torrent_client.hpp"

namespace p2p::media {

struct WorkerJob {
  std::string program;            // the worker's path
  std::vector<std::string> args;  // after argv[0]
  std::size_t maxOutput = 64 * 1024 * 1024;
  std::chrono::milliseconds timeout{60'000};
};

struct WorkerResult {
  bool started = false;
  int exitCode = -1;    // when it exited
  int signal = 0;       // when a signal ended it
  bool timedOut = false;
  bool cancelled = false;
  bool tooLarge = false;
  bool hung = false;    // closed its output, then did not exit
  std::string out;
  std::string err;      // the last of what it said on stderr
  std::int64_t bytesServed = 0;
  bool ok() const { return started && exitCode == 0 && !timedOut && !cancelled && !tooLarge && !hung; }
  // One line for a log or an error reply.
  std::string failure() const;
};

// The worker reads the bytes [0, size) of rd's range through fd 3.
boost::asio::awaitable<WorkerResult> runWorker(const WorkerJob& job, FileReader& rd, std::int64_t size,
                                               std::shared_ptr<Signal> cancelled);

// Where the worker is installed beside the engine's binary: the same folder,
// else ../libexec/vornex/. Empty when neither holds it.
std::string findWorker();

// Workers running now, across the process.
int workersRunning();

}  // namespace p2p::media
