/*
 * Resolves host names in-process with c-ares when a fallback server list is installed, and
 * otherwise passes getaddrinfo calls on to the C library. The exported getaddrinfo hands a
 * snapshot of the list to resolveWithClient, which builds a channel for that one lookup and drives
 * it with poll until onResult fills in a Lookup. The channel's sockets go through kSockFuncs:
 * sockConnect puts a connection from fallbackDial behind the descriptor c-ares made, and
 * sockRecvFrom reports the address c-ares asked for as the sender. The server list and the trace
 * callback are shared between threads and guarded by gMu.
 */
#include "cmd/vornex/dns_fallback.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace vornex {
namespace {

using GetAddrInfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfoFn realGetAddrInfo() {
  // RTLD_NEXT looks past this executable's own definition; calling getaddrinfo by name here would
  // come straight back to the interposer.
  static GetAddrInfoFn fn = reinterpret_cast<GetAddrInfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return fn;
}

std::mutex gMu;
std::shared_ptr<const std::vector<std::string>> gServers;  // null: not installed
std::function<void(const DialAttempt&)> gTrace;

// The copied pointer keeps its list alive, so a lookup already running finishes with it even if
// the list is replaced or removed meanwhile.
std::shared_ptr<const std::vector<std::string>> installedServers() {
  std::lock_guard lk(gMu);
  return gServers;
}

void trace(const DialAttempt& a) {
  std::function<void(const DialAttempt&)> t;
  {
    std::lock_guard lk(gMu);
    t = gTrace;
  }
  // Called after the lock is released, so a callback may itself call setDialTrace without
  // deadlocking on gMu.
  if (t) t(a);
}

bool parseServer(const std::string& s, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  // The last colon separates the port, so "[::1]:53" gives host "[::1]" and port 53. An IPv6
  // address without brackets falls through to the IPv4 parse and is refused there.
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon + 1 >= s.size()) return false;
  std::string host = s.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(s.c_str() + colon + 1, &end, 10);
  // The whole tail has to be a number: "53x" stops at the x and is refused, as is a value too big
  // for 16 bits.
  if (*end != '\0' || port < 0 || port > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) return false;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
    return true;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  len = sizeof *a4;
  return true;
}

// One attempt: the descriptor, or minus errno.
int dialOne(const std::string& server, int sockType, std::chrono::milliseconds timeout) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!parseServer(server, ss, len)) return -EINVAL;
  int fd = ::socket(ss.ss_family, sockType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
  int err = errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);  // the time-out restarts; interrupts are rare and bounded by signals
    if (n == 0) {
      err = ETIMEDOUT;
    } else if (n < 0) {
      err = errno;
    } else {
      socklen_t elen = sizeof err;
      // poll reports a failed connect as ready too; SO_ERROR tells the outcome, and 0 means the
      // connection is up.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      if (err == 0) return fd;
    }
  }
  ::close(fd);
  return -err;
}

// Per lookup: the configured server address that each of our sockets stands
// in for. The DNS client drops datagrams whose source is not the server it
// asked; since the socket is connected the kernel already accepts only the
// dialled peer, so reporting the configured address is safe.
struct ChannelState {
  std::vector<std::string> servers;
  // Filled by sockConnect and cleared by sockClose, because the kernel hands out closed descriptor
  // numbers again.
  std::map<ares_socket_t, sockaddr_storage> configured;
};

ares_socket_t sockOpen(int domain, int type, int protocol, void*) {
  int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  return fd < 0 ? ARES_SOCKET_BAD : fd;
}

int sockClose(ares_socket_t fd, void* user) {
  static_cast<ChannelState*>(user)->configured.erase(fd);
  return ::close(fd);
}

int sockConnect(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* user) {
  auto* st = static_cast<ChannelState*>(user);
  int type = 0;
  socklen_t tlen = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0) return -1;
  // Blocks until a server is dialled or the list is used up, so c-ares sees a finished connect or
  // a failure. The dialled socket is already non-blocking and that mode survives dup3, whereas
  // close-on-exec belongs to the descriptor and is set again.
  int nfd = fallbackDial(st->servers, type);
  if (nfd < 0) {
    errno = -nfd;
    return -1;
  }
  // The DNS client keeps using the descriptor it made; put the dialled
  // connection behind that number.
  if (::dup3(nfd, fd, O_CLOEXEC) < 0) {
    int e = errno;
    ::close(nfd);
    errno = e;
    return -1;
  }
  ::close(nfd);
  sockaddr_storage ss{};
  std::memcpy(&ss, addr, std::min<std::size_t>(len, sizeof ss));
  st->configured[fd] = ss;
  return 0;
}

ares_ssize_t sockRecvFrom(ares_socket_t fd, void* buf, size_t n, int flags, sockaddr* from,
                          ares_socklen_t* fromLen, void* user) {
  auto* st = static_cast<ChannelState*>(user);
  ssize_t r = ::recv(fd, buf, n, flags);
  if (r >= 0 && from && fromLen) {
    auto it = st->configured.find(fd);
    if (it != st->configured.end()) {
      // The copy is cut to the caller's buffer but the length reported is the full one, the same
      // convention recvfrom follows.
      socklen_t want = it->second.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      std::memcpy(from, &it->second, std::min<socklen_t>(want, *fromLen));
      *fromLen = want;
    } else {
      *fromLen = 0;
    }
  }
  return r;
}

ares_ssize_t sockSendV(ares_socket_t fd, const iovec* iov, int n, void*) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = static_cast<size_t>(n);
  return ::sendmsg(fd, &m, MSG_NOSIGNAL);
}

const ares_socket_functions kSockFuncs = {sockOpen, sockClose, sockConnect, sockRecvFrom, sockSendV};

int toEai(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return EAI_NONAME;
    case ARES_ENOMEM:
      return EAI_MEMORY;
    case ARES_ESERVICE:
      return EAI_SERVICE;
    case ARES_EBADFAMILY:
      return EAI_FAMILY;
    case ARES_EBADFLAGS:
      return EAI_BADFLAGS;
    case ARES_ECONNREFUSED:
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return EAI_AGAIN;
    default:
      return EAI_FAIL;
  }
}

// Translates bit by bit because the two sets of constants are separate; a flag not listed is
// dropped. Addresses keep the order in which c-ares returns them, since its own sorting is
// switched off.
int toAresFlags(int f) {
  int out = ARES_AI_NOSORT;
  if (f & AI_CANONNAME) out |= ARES_AI_CANONNAME;
  if (f & AI_NUMERICHOST) out |= ARES_AI_NUMERICHOST;
  if (f & AI_PASSIVE) out |= ARES_AI_PASSIVE;
  if (f & AI_NUMERICSERV) out |= ARES_AI_NUMERICSERV;
  if (f & AI_V4MAPPED) out |= ARES_AI_V4MAPPED;
  if (f & AI_ALL) out |= ARES_AI_ALL;
  if (f & AI_ADDRCONFIG) out |= ARES_AI_ADDRCONFIG;
  return out;
}

// The C library's freeaddrinfo frees each entry with free(), the canonical
// name separately; entries made here hold their address in the same block so
// that callers can hand them to it unchanged.
addrinfo* toLibc(const ares_addrinfo* in, bool wantCanon) {
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const ares_addrinfo_node* n = in->nodes; n; n = n->ai_next) {
    auto* ai = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_storage)));
    // Out of memory ends the list early: what was built so far is returned, or null if this was
    // the first entry.
    if (!ai) break;
    ai->ai_flags = n->ai_flags;
    ai->ai_family = n->ai_family;
    ai->ai_socktype = n->ai_socktype;
    ai->ai_protocol = n->ai_protocol;
    ai->ai_addrlen = std::min<socklen_t>(n->ai_addrlen, sizeof(sockaddr_storage));
    ai->ai_addr = reinterpret_cast<sockaddr*>(ai + 1);
    std::memcpy(ai->ai_addr, n->ai_addr, ai->ai_addrlen);
    *tail = ai;
    tail = &ai->ai_next;
  }
  if (head && wantCanon) {
    // Starts from the result's own name and lets each alias record override it, so the last name
    // in the chain wins. It goes on the first entry only, as getaddrinfo specifies.
    const char* canon = in->name;
    for (auto* c = in->cnames; c; c = c->next)
      if (c->name) canon = c->name;
    if (canon) head->ai_canonname = strdup(canon);
  }
  return head;
}

struct Lookup {
  bool done = false;
  int status = ARES_ECANCELLED;
  addrinfo* result = nullptr;
  bool wantCanon = false;
};

void onResult(void* arg, int status, int, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status == ARES_SUCCESS && res) {
    l->result = toLibc(res, l->wantCanon);
    // A success without entries becomes a failure, so this path never returns 0 with a null list.
    if (!l->result) l->status = ARES_ENODATA;
  }
  if (res) ares_freeaddrinfo(res);
}

int resolveWithClient(const std::vector<std::string>& servers, const char* node, const char* service,
                      const addrinfo* hints, addrinfo** res) {
  static std::once_flag libInit;
  static int libStatus = ARES_SUCCESS;
  // Library setup must not run concurrently, so the first lookup does it while others wait; its
  // status is kept and a failure applies to every later lookup.
  std::call_once(libInit, [] { libStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (libStatus != ARES_SUCCESS) return EAI_FAIL;

  ares_options opts{};
  int mask = 0;
  opts.timeout = 5000;  // per try, as the system resolver's default
  mask |= ARES_OPT_TIMEOUTMS;
  opts.tries = 2;
  mask |= ARES_OPT_TRIES;
  opts.ndots = 1;
  mask |= ARES_OPT_NDOTS;
  opts.domains = nullptr;  // no search list: names are asked as given
  opts.ndomains = 0;
  mask |= ARES_OPT_DOMAINS;
  char lookups[] = "fb";  // the hosts file, then DNS
  opts.lookups = lookups;
  mask |= ARES_OPT_LOOKUPS;
  ares_channel ch = nullptr;
  if (ares_init_options(&ch, &opts, mask) != ARES_SUCCESS) return EAI_FAIL;
  // One configured server, whatever it is: the dial replaces it, and a single
  // entry keeps the client from cycling through several.
  ares_set_servers_ports_csv(ch, "127.0.0.1:53");
  // The channel holds a pointer to this, and ares_destroy still calls sockClose with it, so it has
  // to outlive the channel.
  ChannelState state{servers, {}};
  ares_set_socket_functions(ch, &kSockFuncs, &state);

  ares_addrinfo_hints h{};
  if (hints) {
    h.ai_flags = toAresFlags(hints->ai_flags);
    h.ai_family = hints->ai_family;
    h.ai_socktype = hints->ai_socktype;
    h.ai_protocol = hints->ai_protocol;
  } else {
    // The flags glibc assumes when hints is null.
    h.ai_flags = toAresFlags(AI_V4MAPPED | AI_ADDRCONFIG);
    h.ai_family = AF_UNSPEC;
  }
  Lookup lookup;
  lookup.wantCanon = hints && (hints->ai_flags & AI_CANONNAME);
  // The callback can run before this returns, for example for a numeric address; the loop below is
  // then skipped.
  ares_getaddrinfo(ch, node, service, &h, onResult, &lookup);

  // The client's own time-outs end every lookup; the deadline and the round
  // count only guard against a fault in it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (int round = 0; !lookup.done && round < 100000; ++round) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ares_cancel(ch);
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int nfds = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (!ev) continue;
      fds[nfds++] = pollfd{socks[i], ev, 0};
    }
    timeval max{1, 0}, tv{};
    // Waits at most one second, or less if a c-ares timer is due sooner: a tv of 0 s and 250000 us
    // gives 250 ms.
    ares_timeout(ch, &max, &tv);
    int ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    int n = ::poll(fds, static_cast<nfds_t>(nfds), ms);
    if (n < 0 && errno != EINTR) break;
    bool any = false;
    for (int i = 0; n > 0 && i < nfds; ++i) {
      if (!fds[i].revents) continue;
      any = true;
      // poll reports errors and hang-ups unasked. Passing them as both readable and writable lets
      // c-ares meet the error and drop the socket; ignored, they would make poll return at once
      // every round.
      bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool wr = fds[i].revents & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(ch, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
  }
  // Cancelling runs onResult with ARES_ECANCELLED, which the caller sees as EAI_AGAIN.
  if (!lookup.done) ares_cancel(ch);
  ares_destroy(ch);
  if (lookup.status != ARES_SUCCESS) {
    if (lookup.result) ::freeaddrinfo(lookup.result);
    return toEai(lookup.status);
  }
  *res = lookup.result;
  return 0;
}

}  // namespace

void installFallbackResolver(std::vector<std::string> servers) {
  auto p = std::make_shared<const std::vector<std::string>>(std::move(servers));
  std::lock_guard lk(gMu);
  gServers = std::move(p);
}

void uninstallFallbackResolver() {
  std::lock_guard lk(gMu);
  gServers.reset();
}

bool fallbackResolverInstalled() { return installedServers() != nullptr; }

void setDialTrace(std::function<void(const DialAttempt&)> t) {
  std::lock_guard lk(gMu);
  gTrace = std::move(t);
}

int fallbackDial(const std::vector<std::string>& servers, int sockType, std::chrono::milliseconds timeout) {
  // The result for an empty list. Otherwise the attempts run one after another, each with the full
  // time-out: three servers at 3000 ms can take 9 seconds.
  int last = -EHOSTUNREACH;
  for (const auto& s : servers) {
    last = dialOne(s, sockType, timeout);
    trace(DialAttempt{sockType, s, last < 0 ? -last : 0});
    if (last >= 0) return last;
  }
  return last;
}

}  // namespace vornex

// Interposes the C library's getaddrinfo for the whole process, shared
// libraries included (the executable comes first in symbol lookup).
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) noexcept {
  auto servers = vornex::installedServers();
  // Calls without a host name need no DNS; the C library answers them.
  if (!servers || node == nullptr) {
    auto real = vornex::realGetAddrInfo();
    if (!real) return EAI_SYSTEM;
    return real(node, service, hints, res);
  }
  if (!res) return EAI_FAIL;
  try {
    return vornex::resolveWithClient(*servers, node, service, hints, res);
  } catch (...) {
    // An exception leaving this noexcept function would end the process, so it is turned into an
    // error code.
    return EAI_MEMORY;
  }
}
