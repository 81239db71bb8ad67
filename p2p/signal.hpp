#pragma once
// An event that is set once and never reset, with callbacks: a request's
// cancellation, a torrent's metadata arriving, the engine's stop.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace p2p {

// An event that is set once and never reset. A subscriber runs exactly once:
// when the event is set, or at once (inline) when it subscribes afterwards.
class Signal {
 public:
  using Callback = std::function<void()>;

  bool isSet() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  void set() {
    std::map<std::uint64_t, Callback> cbs;
    {
      std::lock_guard lk(mu_);
      if (set_) return;
      set_ = true;
      cbs.swap(cbs_);
    }
    for (auto& [id, cb] : cbs) cb();
  }
  // Returns an id for unsubscribe, or 0 when the event was already set and the
  // callback has run.
  std::uint64_t subscribe(Callback cb) {
    {
      std::lock_guard lk(mu_);
      if (!set_) {
        auto id = ++next_;
        cbs_.emplace(id, std::move(cb));
        return id;
      }
    }
    cb();
    return 0;
  }
  // After this returns the callback will not start (it may be running already
  // on another thread if set() raced with this call).
  void unsubscribe(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lk(mu_);
    cbs_.erase(id);
  }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Callback> cbs_;
};

}  // namespace p2p
