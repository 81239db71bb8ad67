#pragma once
// A small error value that carries a text. Operations return it beside their
// result and hand the first one they meet up unchanged.
#include <optional>
#include <string>
#include <utility>

namespace p2p {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : msg_(std::move(msg)), set_(true) {}
  explicit operator bool() const { return set_; }
  const std::string& message() const { return msg_; }

 private:
  std::string msg_;
  bool set_ = false;
};

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
  explicit operator bool() const { return !err; }
};

}  // namespace p2p
