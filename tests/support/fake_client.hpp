#pragma once
// An in-memory TorrentClient for engine tests: metadata arrives, bytes become
// readable, drops and closes happen when the test says so, and every call the
// engine makes is recorded.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/torrent_client.hpp"

namespace vtest {

using p2p::AddResult;
using p2p::ClientFactory;
using p2p::ClientSettings;
using p2p::Error;
using p2p::FileReader;
using p2p::InfoHash;
using p2p::Result;
using p2p::Signal;
using p2p::TorrentClient;
using p2p::TorrentClientPtr;
using p2p::TorrentCounters;
using p2p::TorrentHandle;
using p2p::TorrentHandlePtr;
using p2p::TorrentMetadata;

class FakeClient;

class FakeTorrent : public TorrentHandle, public std::enable_shared_from_this<FakeTorrent> {
 public:
  FakeTorrent(FakeClient& c, InfoHash ih) : client_(c), ih_(ih) {}

  // Test side.
  struct FileSpec {
    std::string path;
    std::string data;  // the file's bytes
  };
  // Sets name, files and content, then the metadata-ready signal.
  void giveMetadata(std::string name, std::string nameUtf8, std::vector<FileSpec> files);
  // Makes [offset, offset+len) of the torrent readable and wakes readers.
  void makeAvailable(std::int64_t offset, std::int64_t len);
  void makeAllAvailable();
  void setCounters(TorrentCounters c);
  std::vector<std::vector<std::string>> trackers();
  std::vector<int> skipped();
  int openReaders();  // readers opened and not closed yet
  std::vector<std::pair<std::int64_t, std::int64_t>> readaheads();  // (responsive?1:0, readahead) per reader
  bool dropped();
  // Runs at the start of openReader, on the engine's thread (a test may block there).
  std::function<void()> onOpenReader;

  // TorrentHandle.
  InfoHash infoHash() const override { return ih_; }
  Error addTrackers(const std::vector<std::vector<std::string>>& tiers) override;
  Signal& metadataReady() override { return ready_; }
  std::optional<TorrentMetadata> metadata() override;
  std::shared_ptr<const std::vector<p2p::TorrentFile>> files() override;
  Error skip(const p2p::TorrentFile& file) override;
  Result<std::unique_ptr<FileReader>> openReader(std::int64_t offset, std::int64_t length) override;
  Result<TorrentCounters> counters() override;

  // Internal (readers).
  struct ReaderState;
  void markDropped();
  bool haveRange(std::int64_t off, std::int64_t len);
  void wakeReaders();
  std::vector<std::shared_ptr<ReaderState>> liveReaders();

  FakeClient& client_;
  InfoHash ih_;
  Signal ready_;
  std::mutex mu_;
  std::optional<TorrentMetadata> md_;
  std::shared_ptr<const std::vector<p2p::TorrentFile>> files_;
  std::string content_;
  std::vector<bool> have_;  // per byte
  TorrentCounters counters_;
  std::vector<std::vector<std::string>> trackers_;
  std::vector<int> skipped_;
  std::vector<std::weak_ptr<ReaderState>> readers_;
  bool dropped_ = false;
};

class FakeClient : public TorrentClient {
 public:
  // What add/lookup/drop/close did, for assertions.
  std::atomic<int> adds{0}, newAdds{0}, drops{0};
  std::vector<std::string> closeErrors;  // what close() reports
  std::atomic<bool> failAdd{false};
  // Runs at the start of every drop, on the engine's thread (a test may block there).
  std::function<void()> onDrop;

  std::shared_ptr<FakeTorrent> torrent(const InfoHash& ih);  // held or null
  bool closed();

  Result<AddResult> add(const InfoHash& ih) override;
  TorrentHandlePtr lookup(const InfoHash& ih) override;
  using TorrentClient::drop;
  Error drop(const TorrentHandlePtr& h, const std::function<void()>& whileNameHeld) override;
  std::vector<std::string> close() override;

 private:
  std::mutex mu_;
  std::map<InfoHash, std::shared_ptr<FakeTorrent>> held_;
  bool closed_ = false;
};

// A factory for EngineHooks::startClient that hands out one FakeClient and
// records the settings it was started with. failStarts makes the first N starts fail.
struct FakeFactory {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::vector<ClientSettings> starts;
  int failStarts = 0;
  ClientFactory factory();
};

InfoHash ihFromHex(const std::string& hex40);

}  // namespace vtest
