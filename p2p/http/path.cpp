/*
 * Cleans slash-separated paths in one pass from left to right, copying elements to an output
 * string and cutting it back when a ".." removes one. Joining and request cleaning prepare their
 * input and hand it to that pass. The extension and base name come back as views, so the caller's
 * text must outlive them.
 */
#include "p2p/http/path.hpp"

namespace p2p::http {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  // Every step only shortens or copies, so the output never outgrows the input.
  std::string out;
  out.reserve(n);
  // Output before dotdot is out of reach of a later "..": the root slash, or kept ".." elements.
  // For "a/../../b", "a" is removed, the second ".." stays and moves dotdot to 2, and the result
  // is "../b".
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator, but not past a kept "..".
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path cannot go above its start: keep the "..".
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') rooted.push_back('/');
  rooted.append(p);
  std::string np = cleanPath(rooted);
  // "/a/b/../" cleans to "/a" and gets its slash back as "/a/".
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

// ".bashrc" is all extension, and "a.d/b" has none.
std::string_view extensionOf(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0 && path[i] != '/';) {
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

}  // namespace p2p::http
