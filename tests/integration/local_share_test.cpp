// The sharing thread and its server on 127.0.0.1:7474 with real clients (libcurl, HTTP/1.1
// and HTTP/2 prior knowledge).
#include "glentfile/sharing_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "http_fetch.h"
#include "platform/shell/page_events.h"
#include "temp_dir.h"
#include "test_shell.h"
#include "wait_for.h"

namespace {

using namespace glentfile;
using namespace local_share;
using test_support::EmittedEvent;
using test_support::fetch;
using test_support::FetchOptions;

// Every server in these tests listens on port 7474 of the loopback address, whatever address the
// link announces, so all fetches start from this one base.
const std::string kBase = "http://127.0.0.1:7474/";

// One sharing thread, as the file choice starts it; joined at the end of the test only.
class SharingThread {
 public:
  SharingThread(StateRef state, LocalShareSetup setup) {
    setup.server.address = "127.0.0.1";
    // Called on the sharing thread once the port is bound, so `listening_` has to be atomic; the
    // bound port is ignored because it is always 7474 here.
    setup.server.on_listening = [this](std::uint16_t) { listening_ = true; };
    thread_ = std::thread([this, state = std::move(state), setup = std::move(setup)]() mutable {
      // `run_guarded` contains a `runtime::fatal` raised inside `run_local_share`, so the thread
      // still reaches the next line and `ended()` turns true on a fault as well as on a normal
      // return.
      runtime::run_guarded([&] { run_local_share(std::move(state), setup); });
      ended_ = true;
    });
  }
  // Joining blocks until the server has stopped, so a test must call `stop_server()` first unless
  // the thread ends on its own (taken port, poisoned lock, failed emission).
  ~SharingThread() { thread_.join(); }
  bool listening() const { return listening_; }
  bool ended() const { return ended_; }

 private:
  // Written by the sharing thread and read by the test thread through `wait_for`.
  std::atomic<bool> listening_ = false;
  std::atomic<bool> ended_ = false;
  std::thread thread_;
};

// Builds the setup for two server threads, with a local-address lookup that yields the given
// address or a `LocalAddressError` when the optional is empty; the latter is how the tests
// simulate "no local network".
LocalShareSetup with_address(std::optional<Ipv4Address> address) {
  LocalShareSetup setup;
  setup.threads = 2;
  setup.local_address = [address]() -> LocalAddressResult {
    if (address) return *address;
    return LocalAddressError{};
  };
  return setup;
}

class LocalShare : public ::testing::Test {
 protected:
  // Sets the chosen path under the state lock and hands back the fixture's own shared state, so
  // the test can inspect the same object the sharing thread works on.
  StateRef choose(const std::filesystem::path& path) {
    auto guard = state_->lock();
    guard->path = path;
    return state_;
  }
  // Sends the stop value as the next file choice would.
  void stop_server() {
    // The sender is moved out and the optional reset while the lock is held, so a second call
    // finds nothing and sends nothing.
    auto guard = state_->lock();
    if (guard->server_stop) {
      auto sender = std::move(*guard->server_stop);
      guard->server_stop.reset();
      std::move(sender).send(true);
    }
  }
  std::unique_ptr<SharingThread> start(const std::filesystem::path& path,
                                       std::optional<Ipv4Address> address = Ipv4Address{
                                           {127, 5, 5, 6}}) {
    auto sharing = std::make_unique<SharingThread>(choose(path), with_address(address));
    // `EXPECT` rather than `ASSERT`, so a server that never listens still returns its thread and
    // the test goes on to report the other failures.
    EXPECT_TRUE(test_support::wait_for([&] { return sharing->listening(); }));
    return sharing;
  }

  test_support::TempDir dir_;
  test_support::TestShell shell_;
  // Built against the test shell's handle, so every event the sharing code emits is recorded in
  // `shell_`.
  StateRef state_ = make_watched_file(shell_.handle());
};

TEST_F(LocalShare, AnnouncesTheLinkThenServes) {
  const auto file = dir_.write("match.dvw", "match bytes");
  auto sharing = start(file);
  // The link comes first, then the status; the served name is "live" plus the chosen file's
  // extension, so "match.dvw" becomes "/live.dvw".
  EXPECT_EQ(shell_.events(),
            (std::vector<EmittedEvent>{{shell::kLocalIp, "http://127.5.5.6:7474/live.dvw"},
                                       {shell::kGlentLocalStatus, "ok"}}));
  for (bool http2 : {false, true}) {
    const auto got = fetch(kBase + "live.dvw", {.http2 = http2});
    EXPECT_EQ(got.status, 200) << got.error;
    EXPECT_EQ(got.body, "match bytes");
    EXPECT_EQ(got.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(got.headers.at("content-length"), "11");
    EXPECT_EQ(got.http_version, http2 ? 3 : 2);  // CURL_HTTP_VERSION_2_0 : _1_1
  }
  stop_server();
  EXPECT_TRUE(test_support::wait_for([&] { return sharing->ended(); }));
}

TEST_F(LocalShare, EveryRowOfTheReplyTableOverBothProtocols) {
  const auto file = dir_.write("match.dvw", "0123456789");
  auto sharing = start(file);
  struct Case {
    const char* label;
    std::string path;
    FetchOptions options;
    long status;
    std::string body;
  };
  const std::string later = "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT";
  const std::string earlier = "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT";
  const Case cases[] = {
      {"served name", "live.dvw", {}, 200, "0123456789"},
      {"further segments", "live.dvw/a/b", {}, 200, "0123456789"},
      {"query", "live.dvw?x=1&y", {}, 200, "0123456789"},
      {"post", "live.dvw", {.method = "POST", .body = "ignored body"}, 200, "0123456789"},
      {"put", "live.dvw", {.method = "PUT"}, 200, "0123456789"},
      {"head", "live.dvw", {.method = "HEAD"}, 200, ""},
      {"range", "live.dvw", {.headers = {"Range: bytes=2-4"}}, 206, "234"},
      {"suffix range", "live.dvw", {.headers = {"Range: bytes=-2"}}, 206, "89"},
      {"unsatisfiable", "live.dvw", {.headers = {"Range: bytes=20-"}}, 416, ""},
      {"not modified", "live.dvw", {.headers = {later}}, 304, ""},
      {"precondition failed", "live.dvw", {.headers = {earlier}}, 412, ""},
      {"bare root", "", {}, 404, ""},
      {"other path", "other", {}, 404, ""},
      {"capitals differ", "live.DVW", {}, 404, ""},
      {"no percent decoding", "%6Cive.dvw", {}, 404, ""},
      {"second segment", "x/live.dvw", {}, 404, ""},
  };
  for (bool http2 : {false, true}) {
    // Each case is taken by copy so that setting `http2` does not touch the const table.
    for (Case c : cases) {
      c.options.http2 = http2;
      const auto got = fetch(kBase + c.path, c.options);
      EXPECT_EQ(got.status, c.status) << c.label << " h2=" << http2 << " " << got.error;
      EXPECT_EQ(got.body, c.body) << c.label << " h2=" << http2;
      if (c.status == 206) {
        EXPECT_EQ(got.headers.at("content-range").substr(0, 6), "bytes ") << c.label;
      }
      if (c.status == 416) {
        EXPECT_EQ(got.headers.at("content-range"), "bytes */10");
      }
    }
  }
  stop_server();
}

// The file is not created before the server starts; each request looks the file up anew, so its
// appearing, vanishing and reappearing show in the very next reply.
TEST_F(LocalShare, FileErrorsOnlyChangeTheReply) {
  const auto file = dir_.path() / "match.vsm";
  auto sharing = start(file);
  EXPECT_EQ(fetch(kBase + "live.vsm").status, 404);  // not there yet
  { std::ofstream(file) << "now"; }
  EXPECT_EQ(fetch(kBase + "live.vsm").body, "now");
  std::filesystem::remove(file);
  EXPECT_EQ(fetch(kBase + "live.vsm").status, 404);
  { std::ofstream(file) << "again"; }
  EXPECT_EQ(fetch(kBase + "live.vsm").body, "again");

  // A file that can't be opened: a symbolic link that points at itself.
  std::filesystem::remove(file);
  // A link that points at itself cannot be opened, which makes the server answer with its
  // open-error reply instead of 404.
  std::filesystem::create_symlink(file, file);
  for (bool http2 : {false, true}) {
    const auto got = fetch(kBase + "live.vsm", {.http2 = http2});
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, "file open error");
    EXPECT_EQ(got.headers.at("content-type"), "text/plain; charset=utf-8");
  }
  std::filesystem::remove(file);
  if (geteuid() != 0) {  // root may open anything
    std::ofstream(file) << "secret";
    // With every permission bit cleared, a non-root open fails for lack of permission, giving 403.
    std::filesystem::permissions(file, std::filesystem::perms::none);
    const auto got = fetch(kBase + "live.vsm");
    EXPECT_EQ(got.status, 403);
    EXPECT_EQ(got.body, "file perimission error");
  }
  stop_server();
}

// Only the stem is replaced by "live": "MATCH.DVW" is served as "live.DVW", and the lower-case
// name does not match.
TEST_F(LocalShare, ServedNameKeepsTheCaseOfTheExtension) {
  const auto file = dir_.write("MATCH.DVW", "caps");
  auto sharing = start(file);
  EXPECT_EQ(shell_.messages_of(shell::kLocalIp),
            std::vector<std::string>{"http://127.5.5.6:7474/live.DVW"});
  EXPECT_EQ(fetch(kBase + "live.DVW").body, "caps");
  EXPECT_EQ(fetch(kBase + "live.dvw").status, 404);
  stop_server();
}

TEST_F(LocalShare, NoLocalNetworkStillServes) {
  // The extension is what follows the last dot, so "a.b.vsm" is served as "live.vsm"; with no
  // address only the status event is emitted, yet the server still answers.
  const auto file = dir_.write("a.b.vsm", "x");
  auto sharing = start(file, std::nullopt);
  EXPECT_EQ(shell_.events(),
            (std::vector<EmittedEvent>{{shell::kGlentLocalStatus, "No local network"}}));
  EXPECT_EQ(fetch(kBase + "live.vsm").body, "x");
  stop_server();
}

TEST_F(LocalShare, NextChoiceLetsARunningDownloadFinish) {
  // 768 KiB at a cap of 512 KiB/s takes about 1.5 s, and the small receive buffer slows the
  // transfer further, so the download is still running when the next choice stops the first
  // server.
  const std::string big(768 * 1024, 'b');
  const auto first = dir_.write("first.dvw", big);
  const auto second = dir_.write("second.vsm", "second");
  auto first_share = start(first);

  std::atomic<std::size_t> received = 0;
  test_support::FetchResult download;
  std::thread downloader([&] {
    download = fetch(kBase + "live.dvw", {.max_bytes_per_second = 512 * 1024,
                                          .receive_buffer = 8192,
                                          .on_body = [&](std::size_t n) { received += n; }});
  });
  ASSERT_TRUE(test_support::wait_for([&] { return received.load() > 0; }));

  // The next file choice: a new sharing thread that stops the first server.
  auto second_share = std::make_unique<SharingThread>(choose(second), with_address({}));
  ASSERT_TRUE(test_support::wait_for([&] { return second_share->listening(); }));
  EXPECT_EQ(fetch(kBase + "live.vsm").body, "second");
  EXPECT_EQ(fetch(kBase + "live.dvw").status, 404);  // the new server serves the new name

  downloader.join();
  EXPECT_EQ(download.status, 200) << download.error;
  EXPECT_EQ(download.body.size(), big.size());
  // The first server ends only after its running download has finished, which is why this check
  // comes after the downloader is joined.
  EXPECT_TRUE(test_support::wait_for([&] { return first_share->ended(); }));
  EXPECT_FALSE(second_share->ended());
  stop_server();
}

TEST_F(LocalShare, ServerWhoseStopArrivedFirstEndsAtOnce) {
  const auto file = dir_.write("m.dvw", "x");
  auto stop = runtime::StopSignal::create();
  // The stop value is already there before the server starts: `serve_live_file` still binds port
  // 7474 and reports it, then returns true without serving.
  std::move(stop.sender).send(true);
  auto share_runtime = ShareRuntime::build(2);
  ASSERT_TRUE(share_runtime);
  bool bound = false;
  LiveServerOptions options;
  options.address = "127.0.0.1";
  options.on_listening = [&](std::uint16_t port) { bound = port == 7474; };
  EXPECT_TRUE(serve_live_file(*share_runtime, file, std::move(stop.receiver), options));
  EXPECT_TRUE(bound);
}

TEST_F(LocalShare, TakenPortEndsTheThreadAfterTheEvents) {
  // A listener that is not ours holds the port for the whole test.
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(7474);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int reuse = 1;
  // `SO_REUSEADDR` lets the blocker bind even if the port is lingering from an earlier test; the
  // listen call then keeps the server from binding.
  ASSERT_EQ(setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  auto setup = with_address(Ipv4Address{{127, 10, 0, 2}});
  // Shortens the server's bind retries so the thread gives up within the wait.
  setup.server.bind_retry = std::chrono::milliseconds(200);
  SharingThread sharing(choose(dir_.write("m.dvw", "x")), setup);
  EXPECT_TRUE(test_support::wait_for([&] { return sharing.ended(); }));
  EXPECT_FALSE(sharing.listening());
  // The status "ok" is emitted before the bind fails, and the state is not poisoned, so a taken
  // port ends the thread in the normal way rather than by a fault.
  EXPECT_EQ(shell_.messages_of(shell::kGlentLocalStatus), std::vector<std::string>{"ok"});
  EXPECT_FALSE(state_->is_poisoned());
  close(blocker);
}

TEST_F(LocalShare, PoisonedLockChangesNothing) {
  auto previous = runtime::StopSignal::create();
  {
    auto guard = state_->lock();
    guard->server_stop.emplace(std::move(previous.sender));
  }
  // A fatal raised while the guard is held leaves the state poisoned; `run_guarded` keeps that
  // fault from ending the test.
  runtime::run_guarded([&] {
    auto guard = state_->lock();
    runtime::fatal("holder ends");
  });
  ASSERT_TRUE(state_->is_poisoned());
  SharingThread sharing(state_, with_address(Ipv4Address{{127, 10, 0, 2}}));
  EXPECT_TRUE(test_support::wait_for([&] { return sharing.ended(); }));
  EXPECT_TRUE(shell_.events().empty());
  // A sharing thread that meets a poisoned lock emits nothing and does not send the previous
  // server's stop value.
  EXPECT_EQ(previous.receiver.try_receive(), runtime::StopPoll::Empty);
}

TEST_F(LocalShare, FailedEmissionEndsTheSharingThread) {
  // Every emission now fails, so the sharing thread ends before it listens and leaves the state
  // poisoned.
  shell_.fail_emissions(true);
  SharingThread sharing(choose(dir_.write("m.dvw", "x")),
                        with_address(Ipv4Address{{127, 1, 2, 3}}));
  EXPECT_TRUE(test_support::wait_for([&] { return sharing.ended(); }));
  EXPECT_FALSE(sharing.listening());
  EXPECT_TRUE(state_->is_poisoned());
}

}  // namespace
