/*
 * Builds the delimiters and headers that surround each range and sums the length of the whole
 * body. The sum measures the same strings the accessors return, so a change to a header changes
 * the length with it.
 */
#include "p2p/http/multipart.hpp"

#include "p2p/random.hpp"

namespace p2p::http {

MultipartLayout::MultipartLayout(std::string boundary, std::string contentType, std::int64_t size,
                                 std::vector<ByteRange> ranges)
    : boundary_(std::move(boundary)), type_(std::move(contentType)), size_(size), ranges_(std::move(ranges)) {}

std::string MultipartLayout::contentType() const { return "multipart/byteranges; boundary=" + boundary_; }

std::string MultipartLayout::partHeader(std::size_t i) const {
  // The line break before a delimiter belongs to the delimiter, so the first
  // part starts without one.
  std::string h = i == 0 ? "" : "\r\n";
  h += "--" + boundary_ + "\r\n";
  // at() throws for an index with no range instead of reading past the vector.
  h += "Content-Range: " + ranges_.at(i).contentRange(size_) + "\r\n";
  h += "Content-Type: " + type_ + "\r\n";
  h += "\r\n";
  return h;
}

std::string MultipartLayout::closing() const { return "\r\n--" + boundary_ + "--\r\n"; }

std::int64_t MultipartLayout::contentLength() const {
  // With 60 boundary digits the closing text starts the sum at 68 bytes.
  std::int64_t n = static_cast<std::int64_t>(closing().size());
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    if (__builtin_add_overflow(n, static_cast<std::int64_t>(partHeader(i).size()), &n) ||
        __builtin_add_overflow(n, ranges_[i].length, &n))
      return -1;
  }
  return n;
}

std::string randomBoundary() { return randomHex(30); }

}  // namespace p2p::http
