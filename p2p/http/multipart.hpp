#pragma once
// The layout of a multipart/byteranges body, so that its exact length is known
// before any byte of it is sent.
#include <cstdint>
#include <string>
#include <vector>

#include "p2p/http/range.hpp"

namespace p2p::http {

class MultipartLayout {
 public:
  MultipartLayout(std::string boundary, std::string contentType, std::int64_t size,
                  std::vector<ByteRange> ranges);
  // "multipart/byteranges; boundary=..."
  std::string contentType() const;
  // Bytes written before part i's data (delimiter line, headers, blank line).
  std::string partHeader(std::size_t i) const;
  // Bytes after the last part (closing delimiter).
  std::string closing() const;
  // Exact length of the whole body; -1 when it would not fit in an int64
  // (only for files within a few kilobytes of that limit).
  std::int64_t contentLength() const;
  const std::vector<ByteRange>& ranges() const { return ranges_; }

 private:
  std::string boundary_, type_;
  std::int64_t size_;
  std::vector<ByteRange> ranges_;
};

// 60 lowercase hexadecimal digits from 30 secure random bytes.
std::string randomBoundary();

}  // namespace p2p::http
