// Admission, file choice and serving a file, over the in-memory client.
#include <filesystem>
#include <future>
#include <thread>

#include "tests/engine/engine_fixture.hpp"

namespace vtest {

namespace {

// Sends HTTP requests to a running engine while an in-memory client stands in for the swarm, then
// checks the replies and what that client recorded. A stream request for a new torrent blocks
// until its metadata is known, so tests of that wait send it from another thread, use waitHeld
// until the client has the torrent, and then supply metadata and data before collecting the reply.
// Tests of the serving itself call admit first and request afterwards. File contents come from a
// repeatable generator, so slices of one string serve as the expected bodies.
std::string bytes(std::size_t n, int seed = 1) {
  std::string s(n, '\0');
  // The xorshift steps below map zero to zero, so the state starts from a large constant. A seed
  // that cancelled it modulo 2^32 would yield nothing but zero bytes.
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the low eight bits of the state. Equal seeds give equal prefixes, so bytes(10) is the
    // start of bytes(30).
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace

TEST_F(EngineTest, ConcurrentRequestsForOneNewTorrentAddItOnce) {
  start({2, 0, 30});
  const std::string ih = hexOf(7);
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 8; ++i) {
    // The loop counter is captured by value because it changes while the tasks run. ih is declared
    // before the futures, so it outlives them.
    replies.push_back(std::async(std::launch::async, [&, i] {
      return get("stream", "ih=" + ih + "&tr=udp://127.0.0.1:1/a" + std::to_string(i), "", "HEAD");
    }));
  }
  auto t = waitHeld(ih);
  ASSERT_TRUE(t);
  // Metadata is held back until all eight requests have reached the client. Giving it sooner would
  // let late ones find a finished torrent and miss the race.
  ASSERT_TRUE(eventually([&] { return fake.client->adds >= 8; }));
  t->giveMetadata("m.mp4", "", {{"m.mp4", bytes(1000)}});
  for (auto& f : replies) EXPECT_EQ(f.get().status, 200);
  // adds counts every request's call, while newAdds counts the calls that created the torrent.
  EXPECT_EQ(fake.client->newAdds, 1);
  EXPECT_EQ(engine->orderSnapshot().size(), 1u) << "remembered once";
  // The requests name trackers ending in a0 to a7, so a single entry means that the lists were not
  // merged.
  EXPECT_EQ(t->trackers().size(), 1u) << "only the creating request adds its trackers";
}

TEST_F(EngineTest, TrackersAreFilteredAndOnlyForANewTorrent) {
  start({2, 0, 30});
  const std::string ih = hexOf(8);
  // HEAD is enough here: the reply needs the metadata but no file data, so nothing has to be made
  // available.
  std::thread first([&] {
    get("stream",
        "ih=" + ih +
            "&tr=udp%3A%2F%2F127.0.0.1%3A6969&tr=wss://t.example/ws&tr=HTTPS://UP.example/a&tr=https://"
            "127.0.0.1/ann&tr=udp%3A%2F%2F127.0.0.1%3A6969",
        "", "HEAD");
  });
  auto t = waitHeld(ih);
  ASSERT_TRUE(t);
  t->giveMetadata("a.mkv", "", {{"a.mkv", bytes(10)}});
  first.join();
  std::vector<std::vector<std::string>> want = {
      {"udp://127.0.0.1:6969"}, {"https://127.0.0.1/ann"}, {"udp://127.0.0.1:6969"}};
  EXPECT_EQ(t->trackers(), want);
  // A held torrent ignores the request's trackers and keeps its place.
  get("stream", "ih=" + ih + "&tr=http://127.0.0.1/other", "", "HEAD");
  EXPECT_EQ(t->trackers(), want);
  // No tracker at all still remembers the torrent.
  const std::string ih2 = hexOf(9);
  std::thread second([&] { get("stream", "ih=" + ih2, "", "HEAD"); });
  auto t2 = waitHeld(ih2);
  ASSERT_TRUE(t2);
  t2->giveMetadata("b.mkv", "", {{"b.mkv", bytes(10)}});
  second.join();
  EXPECT_TRUE(t2->trackers().empty());
  // One entry for each hash: the second request for the first torrent added no third.
  EXPECT_EQ(engine->orderSnapshot().size(), 2u);
}

// Both routes get the same queries. stream answers 504 and tells a wrong length from a wrong
// digit, while status answers 400 with one text for all of them.
TEST_F(EngineTest, BadInfoHashesAnswer504WithoutTouchingTheClient) {
  start();
  struct Case {
    std::string query, body;
  };
  // 7 + 33 = 40 characters, the right length, so the failure comes from the digit 'g' and not from
  // the length.
  std::string g = "abcdefg" + std::string(33, '0');
  std::vector<Case> cases = {
      {"", "bad info hash\n"},
      {"ih=", "bad info hash\n"},
      {"ih=" + std::string(39, 'a'), "bad info hash\n"},
      {"ih=" + std::string(41, 'a'), "bad info hash\n"},
      {"ih=" + std::string(64, 'a'), "bad info hash\n"},
      {"ih=" + g, "hex: invalid byte: U+0067 'g'\n"},
      {"ih=%E9" + std::string(39, 'a'), "hex: invalid byte: U+00E9 '\xC3\xA9'\n"},
  };
  for (auto& c : cases) {
    Reply r = get("stream", c.query);
    EXPECT_EQ(r.status, 504) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_FALSE(r.has("cache-control"));
    Reply s = get("status", c.query);
    EXPECT_EQ(s.status, 400) << c.query;
    EXPECT_EQ(s.body, "bad info hash\n");
  }
  // Checked once after the loop, so an add by either route for any of the cases would show.
  EXPECT_EQ(fake.client->adds, 0);
}

// The 200 ms limit ends the first request, but the torrent remains, so metadata arriving later can
// serve the next request without a second add.
TEST_F(EngineTest, MetadataTimeoutKeepsTheTorrentForALaterRequest) {
  start({1, 0, 30}, std::chrono::milliseconds(200));
  const std::string ih = hexOf(10);
  Reply r = get("stream", "ih=" + ih);
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "no peers sent the torrent's details in time\n");
  auto t = fake.client->torrent(p2p::InfoHash(ihFromHex(ih)));
  ASSERT_TRUE(t) << "the torrent stays in the client";
  EXPECT_EQ(engine->orderSnapshot().size(), 1u);
  // The same hash in upper case names the same torrent; known metadata answers at once.
  t->giveMetadata("v.mp4", "", {{"v.mp4", bytes(100)}});
  // The second request is a GET, whose body can't finish until the data is there as well.
  t->makeAllAvailable();
  std::string upper = ih;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  Reply again = get("stream", "ih=" + upper);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(fake.client->newAdds, 1);
}

TEST_F(EngineTest, ClientGoneDuringMetadataWaitEndsTheWait) {
  start({1, 0, 30}, std::chrono::seconds(60));
  const std::string ih = hexOf(11);
  // The client gives up after 300 ms, far below the 60 second metadata limit, so the wait can't
  // have ended by its own time-out.
  std::thread req([&] { httpRequest(port, getRequest(path("stream", "ih=" + ih)), false, std::chrono::milliseconds(300)); });
  auto t = waitHeld(ih);
  ASSERT_TRUE(t);
  req.join();  // the client gave up and closed its socket
  // Gives the server time to notice the closed socket before metadata arrives. The second pause
  // leaves a request that had wrongly survived time to open a reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t->giveMetadata("v.mp4", "", {{"v.mp4", bytes(100)}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(t->readaheads().empty()) << "the request had ended; nobody opened a reader";
}

TEST_F(EngineTest, CloseDuringMetadataWaitDoesNotHang) {
  start({1, 0, 30}, std::chrono::seconds(60));
  const std::string ih = hexOf(12);
  auto f = std::async(std::launch::async, [&] { return get("stream", "ih=" + ih); });
  ASSERT_TRUE(waitHeld(ih));
  engine->Close();
  // The metadata wait could last 60 seconds by itself, so a result within 5 shows that Close ended
  // it.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get().status, 0) << "the connection was cut";
}

// Runs a table of range and precondition headers against the middle file of three. The engine
// sends neither ETag nor Last-Modified, which decides how the conditional rows come out.
TEST_F(EngineTest, ServesTheChosenFileWithRangesAndPreconditions) {
  start();
  const std::string ih = hexOf(20);
  const std::string data = bytes(1234, 3);
  auto t = admit(ih, "pack", {{"notes.txt", bytes(5000)}, {"movie.mp4", data}, {"extra.bin", bytes(9000)}});
  ASSERT_TRUE(t);
  const std::string q = "ih=" + ih;
  struct Case {
    // Raw header lines, each with its own line ending, because they are pasted into the request.
    std::string extra;
    std::string method;
    int status;
    std::string body;        // expected body ("" also for none)
    std::string contentRange;
  };
  // A suffix range counts from the end: -500 of 1234 bytes starts at 734. Two full ranges add up
  // to 2468 bytes, more than the file, so it is sent whole. With no ETag, If-Range can't match and
  // a GET ignores the range, while a POST doesn't evaluate If-Range and still gets 206. A matching
  // If-None-Match gives 304 for GET but 412 for POST.
  std::vector<Case> cases = {
      {"", "GET", 200, data, ""},
      {"Range: bytes=0-\r\n", "GET", 206, data, "bytes 0-1233/1234"},
      {"Range: bytes=0-499\r\n", "GET", 206, data.substr(0, 500), "bytes 0-499/1234"},
      {"Range: bytes=-500\r\n", "GET", 206, data.substr(734), "bytes 734-1233/1234"},
      {"Range: bytes=1000-99999\r\n", "GET", 206, data.substr(1000), "bytes 1000-1233/1234"},
      {"Range: bytes=0-,0-\r\n", "GET", 200, data, ""},
      {"Range: bytes=0-9\r\nIf-Range: \"x\"\r\n", "GET", 200, data, ""},
      {"Range: bytes=0-9\r\nIf-Range: \"x\"\r\n", "POST", 206, data.substr(0, 10), "bytes 0-9/1234"},
      {"Range: bytes=5000-\r\n", "GET", 416, "invalid range: failed to overlap\n", "bytes */1234"},
      {"Range: items=0-9\r\n", "GET", 416, "invalid range\n", ""},
      {"Range: bytes=9-0\r\n", "GET", 416, "invalid range\n", ""},
      {"If-None-Match: *\r\n", "GET", 304, "", ""},
      {"If-None-Match: *\r\n", "POST", 412, "", ""},
      {"If-Match: \"abc\"\r\n", "GET", 412, "", ""},
      {"If-Match: \"abc\", *\r\n", "GET", 200, data, ""},
      {"", "HEAD", 200, "", ""},
  };
  for (auto& c : cases) {
    Reply r = get("stream", q + "&idx=1", c.extra, c.method);
    // Names the row in a failure message, since the checks below are shared by all rows.
    SCOPED_TRACE(c.method + " " + c.extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-range"), c.contentRange);
    EXPECT_FALSE(r.has("last-modified"));
    EXPECT_FALSE(r.has("etag"));
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.header("accept-ranges"), "bytes");
      EXPECT_EQ(r.header("content-type"), "video/mp4");
      EXPECT_EQ(r.header("cache-control"), "no-store");
      // A HEAD reply has no body, so this header is what shows that the file's size was reported.
      if (c.method == "HEAD") {
        EXPECT_EQ(r.header("content-length"), "1234");
      }
    }
    if (c.status == 416) {
      EXPECT_FALSE(r.has("cache-control"));
    }
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(r.header("cache-control"), "no-store");
    }
    if (c.status == 304) {
      EXPECT_FALSE(r.has("content-type"));
    }
  }
  // Only the chosen file is fetched for its own sake; every reader was closed.
  auto sk = t->skipped();
  // The list gathers entries from all requests above, so it is reduced to distinct indexes. 0 and
  // 2 are the files that were not asked for.
  std::sort(sk.begin(), sk.end());
  sk.erase(std::unique(sk.begin(), sk.end()), sk.end());
  EXPECT_EQ(sk, (std::vector<int>{0, 2}));
  // The server may close a reader shortly after the client has its whole reply, hence the polling.
  ASSERT_TRUE(eventually([&] { return t->openReaders() == 0; }));
  for (auto [responsive, ahead] : t->readaheads()) {
    EXPECT_EQ(responsive, 1);
    EXPECT_EQ(ahead, 16 * 1024 * 1024);
  }
}

// The two ranges total 20 of 100 bytes, so they are sent as separate parts and not replaced by the
// whole file.
TEST_F(EngineTest, MultipartRangesHaveExactLengthAndParts) {
  start();
  const std::string ih = hexOf(21);
  const std::string data = bytes(100, 4);
  admit(ih, "clip.webm", {{"clip.webm", data}});
  Reply r = get("stream", "ih=" + ih, "Range: bytes=0-9,20-29\r\n");
  EXPECT_EQ(r.status, 206);
  std::string ct = r.header("content-type");
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u) << ct;
  // The boundary can't be known beforehand. It is read from the header and then used to build the
  // exact body expected.
  std::string b = ct.substr(std::string("multipart/byteranges; boundary=").size());
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-9/100\r\nContent-Type: video/webm\r\n\r\n" +
                     data.substr(0, 10) + "\r\n--" + b +
                     "\r\nContent-Range: bytes 20-29/100\r\nContent-Type: video/webm\r\n\r\n" + data.substr(20, 10) +
                     "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, want);
  // The length has to cover the part headers and separators too, not just the 20 data bytes.
  EXPECT_EQ(r.header("content-length"), std::to_string(want.size()));
}

// Range lists a hostile page could send: thousands of tiny disjoint parts
// are served as that many parts with an exact length; thousands of
// overlapping ones add up past the file and get the whole file once.
TEST_F(EngineTest, AbsurdRangeListsAreServedExactlyOrAsTheWholeFile) {
  start();
  const std::string ih = hexOf(22);
  const std::string data = bytes(64 * 1024, 5);
  admit(ih, "clip.webm", {{"clip.webm", data}});

  std::string disjoint = "Range: bytes=0-0";
  // Starts run 0, 10, 20 up to 4999 * 10 = 49990. That makes 5000 one-byte parts, which together
  // stay well under the 65536-byte file.
  for (int i = 1; i < 5000; ++i) disjoint += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10);
  // Each part is a seek and a read of its own: slow under a sanitizer.
  const auto slow = std::chrono::seconds(120);
  Reply r = httpRequest(port, getRequest(path("stream", "ih=" + ih), disjoint + "\r\n"), false, slow);
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  std::size_t parts = 0;
  for (std::size_t at = r.body.find("Content-Range: "); at != std::string::npos; at = r.body.find("Content-Range: ", at + 1))
    ++parts;
  EXPECT_EQ(parts, 5000u);
  EXPECT_NE(r.body.find("Content-Range: bytes 49990-49990/65536\r\nContent-Type: video/webm\r\n\r\n" + data.substr(49990, 1)),
            std::string::npos);

  std::string overlapping = "Range: bytes=0-";
  // Ten thousand copies of the full range would come to 655,360,000 bytes, so the reply is a plain
  // 200.
  for (int i = 1; i < 10000; ++i) overlapping += ",0-";
  r = httpRequest(port, getRequest(path("stream", "ih=" + ih), overlapping + "\r\n"), false, slow);
  EXPECT_EQ(r.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print 64 KiB of binary data.
  EXPECT_TRUE(r.body == data);

  // The engine still answers plainly afterwards.
  r = get("stream", "ih=" + ih, "Range: bytes=100-199\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == data.substr(100, 100));
}

TEST_F(EngineTest, FileChoiceAndIndexReading) {
  start();
  const std::string ih = hexOf(22);
  // The files share their leading bytes, so the distinct lengths 30, 20, 10 and 0 tell which one
  // was served.
  auto t = admit(ih, "set", {{"a.txt", bytes(30)}, {"b.MKV", bytes(20)}, {"c.mkv", bytes(10)}, {"empty.dat", ""}});
  struct Case {
    std::string idx;
    std::size_t len;
  };
  // Without a usable index the 20-byte b.MKV wins over the larger text file and the smaller c.mkv,
  // so the extension's case doesn't matter. -0 and %2B0 both read as index 0. A bare + in a query
  // decodes to a space, so +0 is no number and falls back to the default. 99 and -1 are out of
  // range and fall back too.
  for (auto c : {Case{"", 20}, Case{"abc", 20}, Case{"1.5", 20}, Case{"%201", 20}, Case{"99", 20},
                 Case{"-1", 20}, Case{"-0", 30}, Case{"%2B0", 30}, Case{"+0", 20}, Case{"2", 10}, Case{"3", 0}}) {
    Reply r = get("stream", "ih=" + ih + "&idx=" + c.idx);
    EXPECT_EQ(r.status, 200) << c.idx;
    EXPECT_EQ(r.body.size(), c.len) << c.idx;
  }
  // An empty file asked for with a range is sent whole.
  Reply e = get("stream", "ih=" + ih + "&idx=3", "Range: bytes=0-\r\n");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.header("content-length"), "0");

  // A torrent with an empty file list leaves nothing to choose, not even by default.
  const std::string none = hexOf(23);
  auto t2 = admit(none, "nothing", {});
  Reply nf = get("stream", "ih=" + none);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "no file\n");
  EXPECT_FALSE(nf.has("cache-control"));
}

TEST_F(EngineTest, UnknownExtensionWaitsForTheFirstBytesAndSniffs) {
  start();
  const std::string ih = hexOf(24);
  std::string data = "<!DOCTYPE html><html><body>hi</body></html>" + bytes(2000);
  // The count of 1 is needed: as a plain C string the literal is empty, and the call would delete
  // the byte and shift all later offsets.
  data.replace(600, 1, "\0", 1);
  // The range starts beyond the first 512 bytes, so the bytes needed for the type and those needed
  // for the body can be released separately.
  auto f = std::async(std::launch::async, [&] { return get("stream", "ih=" + ih, "Range: bytes=1000-1009\r\n"); });
  auto t = waitHeld(ih);
  ASSERT_TRUE(t);
  t->giveMetadata("page.zzunknown", "", {{"page.zzunknown", data}});
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "nothing is sent before the first 512 bytes arrived";
  t->makeAvailable(0, 512);
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the range itself is not there yet";
  t->makeAvailable(1000, 10);
  Reply r = f.get();
  EXPECT_EQ(r.status, 206);
  // The type comes from the start of the file, although the reply carries bytes from offset 1000.
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, data.substr(1000, 10));
}

TEST_F(EngineTest, DroppedTorrentEndsTheBodyShortAndClosesTheConnection) {
  start();
  const std::string ih = hexOf(25);
  const std::string data = bytes(3 * 1024 * 1024, 5);
  auto f = std::async(std::launch::async, [&] { return get("stream", "ih=" + ih); });
  auto t = waitHeld(ih);
  ASSERT_TRUE(t);
  t->giveMetadata("big.mkv", "", {{"big.mkv", data}});
  t->makeAvailable(0, 1024 * 1024);
  // Waits until a reader is open, so the drop hits a body being sent and not a request still being
  // set up.
  ASSERT_TRUE(eventually([&] { return !t->readaheads().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(fake.client->drop(t));
  Reply r = f.get();
  // The status line had already gone out when the torrent was dropped. The failure can therefore
  // show only as a short body and a closed connection.
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(r.closed);
  // All of the first MiB that was available arrives, and nothing is made up for the other two.
  EXPECT_EQ(r.body.size(), 1024u * 1024u);
  EXPECT_EQ(r.body, data.substr(0, r.body.size()));
  EXPECT_TRUE(eventually([&] { return t->openReaders() == 0; })) << "the reader was closed";
}

TEST_F(EngineTest, ClientGoneMidBodyClosesTheReader) {
  start();
  const std::string ih = hexOf(26);
  auto f = std::async(std::launch::async, [&] {
    return httpRequest(port, getRequest(path("stream", "ih=" + ih)), false, std::chrono::milliseconds(500));
  });
  auto t = waitHeld(ih);
  ASSERT_TRUE(t);
  t->giveMetadata("big.mkv", "", {{"big.mkv", bytes(1 << 20)}});
  // 100000 of 1048576 bytes are there, so the reader is still blocked when the client gives up
  // after 500 ms.
  t->makeAvailable(0, 100000);
  Reply r = f.get();  // gives up while the reader waits for the rest
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(eventually([&] { return t->openReaders() == 0; })) << "no reader left behind";
}

TEST_F(EngineTest, StatusReportsKnownTorrentsWithoutAddingAny) {
  start({2, 0, 30}, std::chrono::milliseconds(100));
  const std::string ih = hexOf(30);
  Reply unknown = get("status", "ih=" + ih);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.header("content-type"), "application/json");
  EXPECT_EQ(unknown.body, "{\"known\":false}\n");
  EXPECT_EQ(fake.client->adds, 0) << "asking adds nothing";

  get("stream", "ih=" + ih);  // times out, torrent stays without metadata
  auto t = fake.client->torrent(ihFromHex(ih));
  ASSERT_TRUE(t);
  // The values come back as peers 12, seeds 3 and read 1048576.
  t->setCounters({12, 3, 1048576});
  EXPECT_EQ(get("status", "ih=" + ih).body, "{\"info\":false,\"known\":true,\"peers\":12,\"read\":1048576,\"seeds\":3}\n");
  t->giveMetadata("x.mp4", "", {{"x.mp4", "abc"}});
  std::string upper = ih;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // When ih is given twice the first one counts. The second names a torrent never added, which
  // would have answered known:false.
  EXPECT_EQ(get("status", "ih=" + upper + "&ih=" + hexOf(99)).body,
            "{\"info\":true,\"known\":true,\"peers\":12,\"read\":1048576,\"seeds\":3}\n");
  Reply head = get("status", "ih=" + ih, "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

}  // namespace vtest
