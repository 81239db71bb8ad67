#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "p2p/engine.hpp"
#include "p2p/cache_rules.hpp"
#include "p2p/engine_internal.hpp"

namespace p2p {

namespace {

// Empties the folder open at fd and closes fd. openat with O_NOFOLLOW and
// unlinkat on names keep every step inside the tree: a symbolic link met
// anywhere is removed as a link, never followed.
void removeContents(int fd, int depth) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  for (auto& n : names) {
    if (::unlinkat(fd, n.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) continue;
    if (depth > 256) continue;
    int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    removeContents(sub, depth + 1);
    ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
  }
  ::closedir(d);  // closes fd
}

// Removes the entry name inside the folder open at dirfd.
void removeEntry(int dirfd, const std::string& name) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return;
  int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return;
  removeContents(sub, 0);
  ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void removeBelow(const std::string& root, const std::string& rel) {
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../") || rel.starts_with("/")) return;
  // The cache folder itself may have been replaced by a link: never follow it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t i = 0;
  for (;;) {
    auto j = rel.find('/', i);
    std::string part = rel.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (part.empty() || part == "." || part == "..") break;
    if (j == std::string::npos) {
      removeEntry(fd, part);
      break;
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    ::close(fd);
    fd = next;
    i = j + 1;
  }
  ::close(fd);
}

void clearFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  removeContents(fd, 0);
}

void removeTree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a folder, or a link (to a folder or not): the entry itself goes.
    ::unlink(path.c_str());
    return;
  }
  removeContents(fd, 0);
  ::rmdir(path.c_str());
}

void Engine::remember(const InfoHash& ih) {
  // Its drops wait for storage to close: never on an I/O thread.
  VX_EXPECT(!priv->ioc.get_executor().running_in_this_thread(), "remember ran on an I/O thread");
  std::lock_guard lk(mu);
  for (const InfoHash& old : admitToOrder(order, ih, opt.Keep)) {
    TorrentHandlePtr h = cl->lookup(old);
    if (!h) continue;
    std::string n;
    if (auto md = h->metadata()) n = !md->nameUtf8.empty() ? md->nameUtf8 : md->name;
    // The removal runs inside the drop, while the client still keeps the name
    // from any torrent admitted meanwhile (this request's own among them). A
    // failed drop deletes nothing and, like a failed removal, is not reported.
    (void)cl->drop(h, [&] {
      if (auto rel = evictionTarget(dir, n)) removeBelow(dir, *rel);
    });
  }
}

}  // namespace p2p
