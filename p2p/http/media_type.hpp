#pragma once
// Content types: the system's table by extension, and content sniffing by the
// MIME Sniffing standard for a resource of unknown type.
#include <map>
#include <string>
#include <string_view>

namespace p2p::http {

// A table of media types by extension: the built-in entries, then the file
// at mimeTypesPath (lines "type ext ext ...") overriding them. When that file
// cannot be read, a few video types stand in for it.
class MediaTypeTable {
 public:
  static MediaTypeTable load(const std::string& mimeTypesPath);
  // Unchanged first, then ASCII-lowered; "" when unknown.
  std::string lookup(std::string_view ext) const;

 private:
  void set(const std::string& ext, const std::string& type);
  std::map<std::string, std::string, std::less<>> exact_, lower_;
};

// ext includes the leading "." (".mp4"). Looks up unchanged, then lowered.
// "" when the table does not know it. The table is loaded once, thread-safe.
std::string typeByExtension(std::string_view ext);

// True for a type a browser renders as a document that can run script (HTML,
// SVG, any XML): opened in a tab, a file from a torrent would run at the
// engine's own origin, where its URL holds the token.
bool canRunScript(std::string_view contentType);

// At most the first 512 bytes of the content. Never empty:
// "application/octet-stream" when no rule matches.
std::string sniffContentType(std::string_view head);

}  // namespace p2p::http
