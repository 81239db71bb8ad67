// Relays and a tracker from the command line, for trying a client by hand
// against an emulated path (the benchmarks use the library directly).
//
//   netem [--seconds N] [--tracker IP] --relay LISTEN_IP:PORT=UP_IP:UP_PORT[,delay=MS][,jitter=MS]
//         [,loss=SHARE][,rate=BYTES_PER_S][,uprate=BYTES_PER_S][,stop=S] ...
//
// Each relay forwards TCP and UDP on LISTEN_IP:PORT to its upstream peer.
// With --tracker, an HTTP tracker on IP hands out the relays to every
// announce; its URL is printed. Everything stops after --seconds (default
// 600) or on SIGINT/SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/netem/netem.hpp"

namespace {

struct RelayArg {
  std::string ip, upIp;
  std::uint16_t port = 0, upPort = 0;
  netem::LinkParams p;
  double stop = 0;
};

bool splitHostPort(const std::string& s, std::string& host, std::uint16_t& port) {
  auto c = s.rfind(':');
  if (c == std::string::npos) return false;
  host = s.substr(0, c);
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str() + c + 1, &end, 10);
  if (*end != '\0' || v == 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

bool parseRelay(const std::string& arg, RelayArg& s) {
  auto eq = arg.find('=');
  auto comma = arg.find(',');
  if (eq == std::string::npos || (comma != std::string::npos && comma < eq)) return false;
  std::string up = arg.substr(eq + 1, comma == std::string::npos ? std::string::npos : comma - eq - 1);
  if (!splitHostPort(arg.substr(0, eq), s.ip, s.port) || !splitHostPort(up, s.upIp, s.upPort)) return false;
  for (std::size_t at = comma; at != std::string::npos;) {
    auto next = arg.find(',', at + 1);
    std::string kv = arg.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    auto e = kv.find('=');
    if (e == std::string::npos) return false;
    std::string k = kv.substr(0, e);
    char* end = nullptr;
    double v = std::strtod(kv.c_str() + e + 1, &end);
    if (*end != '\0' || v < 0) return false;
    if (k == "delay") s.p.delayMs = v;
    else if (k == "jitter") s.p.jitterMs = v;
    else if (k == "loss" && v <= 1) s.p.loss = v;
    else if (k == "rate") s.p.downRate = v;
    else if (k == "uprate") s.p.upRate = v;
    else if (k == "stop") s.stop = v;
    else return false;
    at = next;
  }
  return true;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: netem [--seconds N] [--tracker IP] --relay IP:PORT=UP_IP:UP_PORT"
               "[,delay=MS][,jitter=MS][,loss=SHARE][,rate=B/s][,uprate=B/s][,stop=S] ...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 600;
  std::string trackerIp;
  std::vector<RelayArg> relayArgs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    if (a == "--seconds") {
      seconds = std::atof(v.c_str());
      if (seconds <= 0) usage();
    } else if (a == "--tracker") {
      trackerIp = v;
    } else if (a == "--relay") {
      RelayArg s;
      if (!parseRelay(v, s)) usage();
      relayArgs.push_back(s);
    } else {
      usage();
    }
  }
  if (relayArgs.empty()) usage();

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before the network thread starts

  netem::Network net;
  std::vector<std::string> endpoints;
  auto start = netem::Clock::now();
  try {
    for (auto& s : relayArgs) {
      auto& r = net.addRelay(s.ip, s.port, s.upIp, s.upPort, s.p);
      if (s.stop > 0)
        r.stopAnsweringAt(start + std::chrono::duration_cast<netem::Clock::duration>(
                                      std::chrono::duration<double>(s.stop)));
      endpoints.push_back(r.endpoint());
    }
    if (!trackerIp.empty()) {
      auto& tr = net.addTracker(trackerIp);
      tr.setPeers(endpoints);
      std::printf("%s\n", tr.announceUrl().c_str());
    } else {
      std::printf("ready\n");
    }
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "netem: %s\n", e.what());
    return 1;
  }

  // Bounded wait: a signal or the time running out.
  timespec slice{0, 200 * 1000 * 1000};
  for (long i = 0; i < static_cast<long>(seconds * 5) + 1; ++i) {
    siginfo_t info;
    if (sigtimedwait(&stopSignals, &info, &slice) > 0) break;
  }
  return 0;
}
