#pragma once
// A single-file torrent made in memory, for the client's disk and reader
// tests that need its file list but no data and no peers.
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include <iterator>
#include <memory>
#include <vector>

namespace vtest {

inline std::shared_ptr<const libtorrent::torrent_info> smallTorrent(int pieceLength, int pieces) {
  namespace lt = libtorrent;
  lt::file_storage fs;
  fs.add_file("a.bin", std::int64_t{pieceLength} * pieces);
  lt::create_torrent ct(fs, pieceLength, lt::create_torrent::v1_only);
  for (int p = 0; p < pieces; ++p) ct.set_hash(lt::piece_index_t(p), lt::sha1_hash("0123456789abcdefghij"));
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  return std::make_shared<lt::torrent_info>(buf, lt::from_span);
}

}  // namespace vtest
