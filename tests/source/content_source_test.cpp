#include "kvx/source.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "kvx/http_client.hpp"
#include "kvx/platform.hpp"
#include "kvx/transfer_limits.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kvx {
namespace {

using test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPointer = "channels/stable.json";

// What a get gave, as one comparable text: the body, or the error's display text.
std::string outcome(const Result<std::string>& result) {
  // The message includes the kind's wording ("not on the server: ", "network or storage error: "),
  // so one string checks both the kind and the text.
  return result.ok() ? "body " + *result : result.error().message();
}

TEST(ContentSourceFromBase, ChoosesTheVariantAndTrims) {
  struct Case {
    const char* base;
    bool http;
    const char* kept;  // base or root
  };
  const Case cases[] = {
      {"https://cdn.example///", true, "https://cdn.example"},
      {"http://cdn.example/mirror/", true, "http://cdn.example/mirror"},
      {"https://", true, "https:"},
      {"http://not an address", true, "http://not an address"},
      {"HTTPS://cdn.example", false, "HTTPS://cdn.example"},
      {"Http://cdn.example", false, "Http://cdn.example"},
      {"file://file://D:/mirror", false, "D:/mirror"},
      {"file:///D:/mirror", false, "/D:/mirror"},
      {"file://", false, ""},
      {"/srv/mirror/", false, "/srv/mirror/"},
      {"mirror%20one", false, "mirror%20one"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const ContentSource source = ContentSource::from_base(c.base);
    // http() is non-null only for the HTTP variant; otherwise local() gives the root.
    ASSERT_EQ(source.http() != nullptr, c.http);
    if (c.http) {
      EXPECT_EQ(source.http()->base, c.kept);
      EXPECT_NE(source.http()->client, nullptr);
    } else {
      EXPECT_EQ(source.local()->root.string(), c.kept);
    }
  }
}

class HttpContentSourceTest : public test::HttpServerTest {
 protected:
  ContentSource source() const { return ContentSource::from_base(http_.base_url()); }
};

// A 2xx body is returned byte for byte; 404 and unserved paths are NotFound. Every other status,
// including a 302 with no Location header, is a Fetch error with its code and reason phrase, and
// the server's error body is never included.
TEST_F(HttpContentSourceTest, AnswersByStatus) {
  // The explicit length of 5 keeps the NUL byte that a C string would end at.
  const std::string binary("{\0\x01\xff}", 5);
  http_.serve("/ok", binary);
  http_.serve("/empty", "");
  http_.serve_status("/missing", 404, "no such file");
  http_.serve_status("/broken", 500, "trace");
  http_.serve_status("/busy", 503);
  http_.serve_status("/forbidden", 403, "go away");
  http_.serve_status("/odd", 599, "?");
  http_.serve_status("/moved-nowhere", 302);  // no Location: the answer itself
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"ok", "body " + binary},
      {"empty", "body "},
      {"missing", "not on the server: missing"},
      {"broken", "network or storage error: broken: HTTP 500 Internal Server Error"},
      {"busy", "network or storage error: busy: HTTP 503 Service Unavailable"},
      {"forbidden", "network or storage error: forbidden: HTTP 403 Forbidden"},
      {"odd", "network or storage error: odd: HTTP 599 <unknown status code>"},
      {"moved-nowhere", "network or storage error: moved-nowhere: HTTP 302 Found"},
      {"unserved", "not on the server: unserved"},
  };
  const ContentSource s = source();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(s.get(c.path, kManifestMaxBytes)), c.expected);
  }
  // The kind is NotFound and the text is the bare path; only message() adds the prefix.
  const auto result = s.get("missing", kManifestMaxBytes);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(result.error().text(), "missing");
}

// The bound is inclusive: a body of exactly 1000 bytes passes and 1001 bytes fails.
TEST_F(HttpContentSourceTest, BodiesLongerThanTheBoundFail) {
  http_.serve("/fits", std::string(1000, 'a'));
  http_.serve("/over", std::string(1001, 'a'));
  EXPECT_EQ(outcome(source().get("fits", 1000)), "body " + std::string(1000, 'a'));
  EXPECT_EQ(outcome(source().get("over", 1000)),
            "network or storage error: over: response larger than 1000 bytes");
}

// The peak resident memory of this process in bytes (VmHWM); `reset` first lowers it to the
// present use. Nothing where the system offers neither.
std::optional<std::uint64_t> peak_resident_bytes(bool reset) {
  // Writing "5" to clear_refs resets the peak to the current use, so a later reading measures only
  // what happened after the reset.
  if (reset) {
    std::ofstream clear("/proc/self/clear_refs");
    if (!(clear << "5" << std::flush)) return std::nullopt;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return std::nullopt;
}

TEST_F(HttpContentSourceTest, ARefusedBodyHoldsNoMoreThanItsBound) {
  static const std::string piece(64 * 1024, ' ');
  // The sized body announces 300,000,000 bytes, far above kManifestMaxBytes, so a client that
  // reserved space from the declared length would show up in the peak.
  constexpr std::size_t kLength = 300'000'000;
  http_.on_get("/sized.json", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(kLength, "application/json",
                                  [](size_t, size_t length, httplib::DataSink& sink) {
                                    // Each call sends at most one 64 KiB piece, never more than
                                    // the provider is asked for.
                                    return sink.write(piece.data(), std::min(length, piece.size()));
                                  });
  });
  // Chunked and endless: no length to size the body by.
  http_.on_get("/endless.json", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      return sink.write(piece.data(), piece.size());
    });
  });
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers add the body's shadow, and keep the server's freed chunk buffers resident (in
  // AddressSanitizer's quarantine, up to 256 MB; in ThreadSanitizer's allocator): a received body
  // is measured only without them.
  constexpr bool kReceivedBodyMeasured = false;
#else
  constexpr bool kReceivedBodyMeasured = true;
#endif
  // The sized body is always measured; the endless one only when no sanitizer is active.
  const std::pair<const char*, bool> cases[] = {{"sized.json", true},
                                                {"endless.json", kReceivedBodyMeasured}};
  for (const auto& [path, measured] : cases) {
    SCOPED_TRACE(path);
    const std::optional<std::uint64_t> before = peak_resident_bytes(true);
    // The skip applies where /proc gives no resettable figure.
    if (!before) GTEST_SKIP() << "no resettable peak memory figure here";
    EXPECT_EQ(outcome(source().get(path, kManifestMaxBytes)),
              "network or storage error: " + std::string(path) + ": response larger than " +
                  std::to_string(kManifestMaxBytes) + " bytes");
    if (measured) {
      // The peak may rise by at most the bound plus 16 MiB (16 << 20 = 16,777,216 bytes) of
      // overhead, so the refused body must have been cut off near the bound.
      EXPECT_LT(*peak_resident_bytes(false) - *before, kManifestMaxBytes + (16 << 20));
    }
  }
}

TEST_F(HttpContentSourceTest, ASlowButSteadyTransferOutlastsTheStallWindow) {
  // 600 bytes every 500 ms: above 1 KiB in every 2-second window, 4 seconds in all.
  http_.on_get("/steady", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
          // offset counts the bytes sent so far, so the body ends after 8 chunks (4800 bytes).
          if (offset >= 8 * 600) {
            sink.done();
            return true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          return sink.write(std::string(600, 's').data(), 600);
        });
  });
  // The stall window is a process-wide setting; it is shortened for this one get and put back to
  // kStallWindow at once, so later gets use the default.
  set_stall_window(std::chrono::seconds(2));
  const auto body = source().get("steady", kManifestMaxBytes);
  set_stall_window(kStallWindow);
  EXPECT_EQ(outcome(body), "body " + std::string(8 * 600, 's'));
}

// The stall rule at its edges, with a 2-second window: bursts 1.5 s apart leave some window with
// one burst alone, so 1,023 bytes a burst fails and 1,024 passes; 1,023 bytes and then silence
// fail once the first window ends, and not before.
TEST_F(HttpContentSourceTest, TheStallRuleCountsEveryWholeWindow) {
  struct Case {
    const char* name;
    std::size_t burst;
    std::size_t bursts;  // then the body ends, or with 1 burst silence follows
    bool passes;
  };
  const Case cases[] = {
      {"1,023 bytes, then silence", 1023, 1, false},
      {"1,023 bytes every 1.5 s", 1023, 4, false},
      {"1,024 bytes every 1.5 s", 1024, 4, true},
  };
  constexpr auto kWindow = std::chrono::seconds(2);
  set_stall_window(kWindow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared so the provider, which runs on the server's thread and may outlive this iteration,
    // can still read the flag.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    http_.on_get("/drip", [&c, answered](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/octet-stream", [&c, answered](size_t offset, httplib::DataSink& sink) {
            // sent is the number of whole bursts already written, since each burst is c.burst
            // bytes.
            const std::size_t sent = offset / c.burst;
            // Several bursts end the body; a single burst is followed by silence instead (next
            // branch).
            if (sent == c.bursts && c.bursts > 1) {
              sink.done();
              return true;
            }
            // The silent provider polls every 20 ms and ends once the test marks the get as
            // answered, so the server thread is not kept busy.
            if (sent == c.bursts) {  // silent until the client has given up
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              return !answered->load();
            }
            // Bursts at about 0, 1.5, 3 and 4.5 s: the window from 0.1 to 2.1 s holds only the 1.5
            // s burst, so 1023 bytes falls short of 1024 and fails.
            if (sent > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return sink.write(std::string(c.burst, 'd').data(), c.burst);
          });
    });
    const auto started = std::chrono::steady_clock::now();
    const auto body = source().get("drip", kManifestMaxBytes);
    const auto took = std::chrono::steady_clock::now() - started;
    // Releases a provider still sleeping in the silence case.
    answered->store(true);
    if (c.passes) {
      EXPECT_EQ(outcome(body), "body " + std::string(c.burst * c.bursts, 'd'));
      continue;
    }
    EXPECT_EQ(outcome(body),
              "network or storage error: drip: Operation too slow. Less than 1024 bytes received "
              "in 2 seconds");
    // A whole window without enough bytes, noticed at the next progress call (one a second when
    // idle): never before the window's end, and well before the drip would have ended (6 s).
    EXPECT_GE(took, kWindow);
    // 3 × 2 s = 6 s, the length of the four-burst drip, so a failure must come before the drip
    // would have finished.
    EXPECT_LT(took, 3 * kWindow);
  }
  set_stall_window(kStallWindow);
}

// /hop/<n> redirects to /hop/<n-1>; /hop/0 is the file.
TEST_F(HttpContentSourceTest, FollowsAtMostTenRedirects) {
  // /hop/0 to /hop/11 alternate 301 and 302, so both codes are followed.
  for (int n = 0; n <= 11; ++n) {
    http_.on_get("/hop/" + std::to_string(n), [n](const httplib::Request&, httplib::Response& r) {
      if (n == 0) {
        r.set_content("arrived", "text/plain");
      } else {
        r.status = n % 2 ? 302 : 301;
        r.set_header("Location", "/hop/" + std::to_string(n - 1));
      }
    });
  }
  http_.on_get("/to-missing", [](const httplib::Request&, httplib::Response& r) {
    r.status = 307;
    r.set_header("Location", "/nothing-here");
  });
  const ContentSource s = source();
  EXPECT_EQ(outcome(s.get("hop/10", kManifestMaxBytes)), "body arrived");
  // hop/10 takes 11 requests: the first one plus 10 redirects, the most allowed.
  EXPECT_EQ(http_.request_count(), 11u);
  // A redirect to a missing file is reported as NotFound under the path first asked for.
  EXPECT_EQ(outcome(s.get("to-missing", kManifestMaxBytes)), "not on the server: to-missing");

  http_.clear_requests();
  const auto too_many = s.get("hop/11", kManifestMaxBytes);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().kind(), CoreError::Kind::Fetch);
  EXPECT_THAT(too_many.error().text(), StartsWith("hop/11: "));
  EXPECT_THAT(too_many.error().text(), HasSubstr("redirects"));
  // hop/11 stops after the same 11 requests, with a Fetch error whose text names the original path
  // and mentions redirects.
  EXPECT_EQ(http_.request_count(), 11u);  // the first request and ten redirects
}

// The base has extra slashes. The get follows a redirect, and a copy then fetches again: all three
// requests must carry the same User-Agent and come from the same client port, meaning one
// connection was reused throughout.
TEST_F(HttpContentSourceTest, SendsTheUserAgentOnEveryRequestAndReusesTheConnection) {
  http_.on_get("/start", [](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", "/channels/stable.json");
  });
  http_.serve("/channels/stable.json", "{}");
  const ContentSource s = ContentSource::from_base(http_.base_url() + "///");
  ASSERT_TRUE(s.get("start", kManifestMaxBytes).ok());
  const ContentSource copy = s;  // copies share one client and its connections
  ASSERT_TRUE(copy.get(kPointer, kManifestMaxBytes).ok());

  const auto seen = http_.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), "dravencol-tesmavorin-launcher/0.1.0");
    EXPECT_EQ(request.remote_port, seen[0].remote_port);
  }
  EXPECT_EQ(seen[0].target, "/start");
  EXPECT_EQ(seen[2].target, "/channels/stable.json");
}

TEST_F(HttpContentSourceTest, TransportFailuresAreFetchWithTheClientsText) {
  // The provider writes 50 bytes and then returns false on its next call, so the connection closes
  // short of the announced 100.
  http_.on_get("/cut", [](const httplib::Request&, httplib::Response& r) {
    // Announces 100 bytes and ends the connection after 50.
    r.set_content_provider(100, "application/octet-stream",
                           [](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset > 0) return false;
                             sink.write(std::string(50, 'x').data(), 50);
                             return true;
                           });
  });
  const auto cut = source().get("cut", kManifestMaxBytes);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), CoreError::Kind::Fetch);
  EXPECT_EQ(cut.error().text(), "cut: transfer closed with 50 bytes remaining to read");

  // Starting and then stopping a server gives a port with nobody listening, so the connect is
  // refused.
  test::HttpServer closed;
  const std::string base = closed.base_url();
  closed.stop();
  const auto refused = ContentSource::from_base(base).get(kPointer, kManifestMaxBytes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Fetch);
  EXPECT_THAT(refused.error().message(),
              StartsWith("network or storage error: channels/stable.json: Failed to connect to "
                         "127.0.0.1 port " +
                         std::to_string(closed.port())));
  EXPECT_THAT(refused.error().text(), HasSubstr("Couldn't connect to server"));

  // A base the library cannot parse still fails as Fetch, with the path first in its text.
  const auto unparsable =
      ContentSource::from_base("http://[not-an-address").get(kPointer, kManifestMaxBytes);
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(unparsable.error().kind(), CoreError::Kind::Fetch);
  EXPECT_THAT(unparsable.error().text(), StartsWith("channels/stable.json: "));
}

// One source serves many threads at once through its shared connections, DNS and TLS caches.
TEST_F(HttpContentSourceTest, ServesConcurrentFetchesThroughOneClient) {
  // Blob i is 1000 + i bytes of letter 'a' + i, so a body crossed between threads or cut short
  // fails the comparison.
  for (int i = 0; i < 8; ++i) {
    http_.serve("/blobs/" + std::to_string(i), std::string(1000 + i, static_cast<char>('a' + i)));
  }
  const ContentSource s = source();
  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&s, &failures, t] {
      for (int round = 0; round < 10; ++round) {
        // Each thread walks all 8 blobs starting at its own offset, so different threads ask for
        // different blobs at the same time.
        const int i = (t + round) % 8;
        const auto body = s.get("blobs/" + std::to_string(i), kManifestMaxBytes);
        if (!body.ok() || *body != std::string(1000 + i, static_cast<char>('a' + i))) {
          // Each thread keeps only its latest failure, cut to 80 characters, and writes only its
          // own slot, so no lock is needed.
          failures[t] = outcome(body).substr(0, 80);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  // 8 threads × 10 rounds = 80 requests, so no fetch was answered from a cache or dropped.
  EXPECT_EQ(http_.request_count(), 80u);
}

// A host that does not resolve: only a proxy can answer for it.
TEST_F(HttpContentSourceTest, TakesTheProxyFromTheEnvironment) {
  // Every GET is answered, including the absolute-URL requests that a proxy receives.
  http_.on_any_get([](const httplib::Request&, httplib::Response& r) {
    r.set_content("from the proxy", "text/plain");
  });
  const ScopedEnv proxy("http_proxy", http_.base_url().c_str());
  // The other proxy variables are cleared so that http_proxy alone decides the route.
  const ScopedEnv all("ALL_PROXY", nullptr);
  const ScopedEnv no_proxy("no_proxy", nullptr);
  const ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  EXPECT_EQ(
      outcome(ContentSource::from_base("http://content.invalid/").get(kPointer, kManifestMaxBytes)),
      "body from the proxy");
  const auto seen = http_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The request target is the full URL, which shows it went through the proxy.
  EXPECT_EQ(seen[0].target, "http://content.invalid/channels/stable.json");
  EXPECT_EQ(seen[0].header("User-Agent"), "dravencol-tesmavorin-launcher/0.1.0");

  // no_proxy is honoured too: the host is then looked up itself and does not resolve.
  const ScopedEnv bypass("no_proxy", "content.invalid");
  // With the host in no_proxy the client connects directly, the name does not resolve, and the
  // proxy sees no second request.
  const auto direct =
      ContentSource::from_base("http://content.invalid").get(kPointer, kManifestMaxBytes);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().kind(), CoreError::Kind::Fetch);
  EXPECT_EQ(http_.request_count(), 1u);
}

class LocalContentSourceTest : public ::testing::Test {
 protected:
  // The open hook is global, so it is cleared after each test to keep it out of the next one.
  void TearDown() override { set_open_fault_hook({}); }
  ContentSource source() const { return ContentSource::from_base(dir_.path().string()); }
  test::TempDir dir_;
};

// A missing file, a missing folder, or a file standing where a folder should be all give NotFound.
// A directory at the path itself gives Fetch, with the full path and the OS error.
TEST_F(LocalContentSourceTest, ReadsFilesAndTellsMissingFromBroken) {
  const std::string binary("\0\xff\n", 3);
  dir_.write(kPointer, binary);
  dir_.write("blobs/ab", "");
  std::filesystem::create_directories(dir_ / "manifests/1.0.json");
  const std::string root = dir_.path().string();

  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {kPointer, "body " + binary},
      {"channels/beta.json", "not on the server: channels/beta.json"},
      {"nowhere/at/all.json", "not on the server: nowhere/at/all.json"},
      {"blobs/ab/cd", "not on the server: blobs/ab/cd"},  // a file where a folder should be
      {"manifests/1.0.json",
       "network or storage error: " + root + "/manifests/1.0.json: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(source().get(c.path, kManifestMaxBytes)), c.expected);
  }
  EXPECT_EQ(
      outcome(ContentSource::from_base("file://file://" + root).get(kPointer, kManifestMaxBytes)),
      "body " + binary);
  // A missing root is NotFound, like a missing file, with only the relative path in the text.
  EXPECT_EQ(
      outcome(ContentSource::from_base(root + "/missing-root").get(kPointer, kManifestMaxBytes)),
      "not on the server: channels/stable.json");
}

// As with HTTP, the bound is inclusive: 200,000 bytes pass and 200,001 fail, and the error names
// the full path.
TEST_F(LocalContentSourceTest, FilesLongerThanTheBoundFail) {
  dir_.write("fits", std::string(200'000, 'a'));
  dir_.write("over", std::string(200'001, 'a'));
  EXPECT_TRUE(source().get("fits", 200'000).ok());
  EXPECT_EQ(
      outcome(source().get("over", 200'000)),
      "network or storage error: " + dir_.path().string() + "/over: file larger than 200000 bytes");
}

TEST_F(LocalContentSourceTest, OtherOpenFailuresCarryTheFullPath) {
  dir_.write(kPointer, "{}");
  // Every open reports EACCES, which becomes Fetch with the full path and the OS error text and
  // number.
  set_open_fault_hook([](const std::filesystem::path&) { return EACCES; });
  const auto result = source().get(kPointer, kManifestMaxBytes);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Fetch);
  EXPECT_EQ(result.error().text(),
            dir_.path().string() + "/channels/stable.json: Permission denied (os error 13)");
}

// A blob is opened as get() opens a file: a FIFO at its name fails at once instead of waiting
// for a writer that never comes.
TEST_F(LocalContentSourceTest, DownloadsOnlyRegularFilesAndNeverWaitsAtTheOpen) {
  // A regular file, a symlink to it (followed), a FIFO and a directory sit side by side.
  dir_.write("blobs/ab/file", "bytes");
  std::filesystem::create_symlink(dir_ / "blobs/ab/file", dir_ / "blobs/ab/link");
  ASSERT_EQ(::mkfifo((dir_ / "blobs/ab/fifo").c_str(), 0644), 0);
  std::filesystem::create_directories(dir_ / "blobs/ab/folder");
  const std::string root = dir_.path().string() + "/blobs/ab/";
  struct Case {
    const char* name;
    std::string expected;
  };
  // Unlike get(), download() reports a missing file as Fetch with the OS error, not as "not on the
  // server".
  const Case cases[] = {
      {"file", "body bytes"},
      {"link", "body bytes"},
      {"fifo", "network or storage error: " + root + "fifo: not a regular file"},
      {"folder", "network or storage error: " + root + "folder: Is a directory (os error 21)"},
      {"missing",
       "network or storage error: " + root + "missing: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = std::make_shared<std::string>();
    // Running in another thread lets a download blocked at the open show up as a timeout instead
    // of hanging the test; the body is shared because the task may outlive this iteration.
    auto download = std::async(std::launch::async, [this, body, name = std::string(c.name)] {
      return source().download("blobs/ab/" + name, [body](std::string_view piece) -> Status {
        body->append(piece);
        return {};
      });
    });
    if (download.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the download waits at the open";
      // A writer that comes and goes lets the open and the read end.
      const int writer = ::open((dir_ / "blobs/ab" / c.name).c_str(), O_WRONLY);
      if (writer >= 0) ::close(writer);
    }
    const Result<std::uint64_t> result = download.get();
    EXPECT_EQ(result.ok() ? "body " + *body : result.error().message(), c.expected);
    if (!result.ok()) {
      EXPECT_EQ(result.error().kind(), CoreError::Kind::Fetch);
    }
  }
}

// An empty base gives an empty root, so paths resolve against the working directory. The previous
// directory is restored before the check.
TEST_F(LocalContentSourceTest, EmptyBaseReadsFromTheCurrentFolder) {
  dir_.write(kPointer, "here");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const auto result = ContentSource::from_base("").get(kPointer, kManifestMaxBytes);
  std::filesystem::current_path(previous);
  EXPECT_EQ(outcome(result), "body here");
}

}  // namespace
}  // namespace kvx
