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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "p2p/signal.hpp"
#include "p2p/torrent_client.hpp"

namespace p2p::media {

// Workers started ahead of need: FFmpeg's libraries take a worker about a
// tenth of a second of a core to load, on the path of every request that
// starts one (three before a player's first picture, two or three at every
// seek). An idle worker is already confined and waits for its request's
// arguments on stdin; the one taken is replaced when its request's worker
// has exited. Each still serves one request and ends with it.
class WorkerPool {
 public:
  // idle: how many wait at most; 0 starts every worker on demand.
  WorkerPool(std::string program, std::size_t idle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  const std::string& program() const { return program_; }
  // Starts idle workers up to upTo (the pool's count when 0), unless closed.
  void warmUp(std::size_t upTo = 0);
  // Ends the idle workers and starts no more; idempotent.
  void close();

  struct Proc {
    pid_t pid = -1;
    int sock = -1, out = -1, err = -1, args = -1;  // this side's ends
    void closeFds();
  };
  // A worker running args: an idle one given them, else one started now.
  std::optional<Proc> take(const std::vector<std::string>& args);

 private:
  std::string program_;
  std::size_t target_;
  std::mutex mu_;
  bool closed_ = false;
  std::size_t starting_ = 0;
  std::vector<Proc> idle_;
};

struct WorkerJob {
  std::string program;            // the worker's path
  std::vector<std::string> args;  // after argv[0]
  std::size_t maxOutput = 64 * 1024 * 1024;
  std::chrono::milliseconds timeout{60'000};
  // Where the worker comes from; null starts one for the job.
  WorkerPool* pool = nullptr;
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
