// The fetch phase's concurrency: at most six blob fetches at once, the next starting as one
// ends, and the first failure stopping the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "kvx/platform.hpp"
#include "support/release/release_harness.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::map<std::string, std::string> distinct_files(int count) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) files["data/file" + std::to_string(i)] = test::noise(20000, i);
  return files;
}

class FetchConcurrencyTest : public ::testing::Test {
 protected:
  void publish(int count) {
    tree_.publish("1.0", distinct_files(count),
                  [](publish::PublishOptions& o) { o.encoding = publish::BlobEncoding::Raw; });
  }
  test::InstallRun install() {
    return test::plan_and_install(server_.base_url(), install_dir_, tree_.verified());
  }

  // What the handlers share; declared before the server so that it outlives every handler.
  std::mutex mutex_;
  std::condition_variable changed_;
  int in_flight_ = 0, most_ = 0, arrived_ = 0;
  std::string events_;  // 'S' when a request arrives, 'E' when its answer is complete
  bool released_ = false;

  test::ReleaseTree tree_;
  test::TreeServer server_{tree_.root()};
  test::TempDir dir_;
  fs::path install_dir_ = dir_ / "game";
};

TEST_F(FetchConcurrencyTest, AtMostSixFetchesAndTheNextStartsWhenOneEnds) {
  publish(10);
  for (const FileEntry& e : tree_.verified().manifest.files) {
    const std::string body = test::read_file(tree_.blob_file(e));
    server_.http().on_get("/" + blob_path(e), [this, body](auto&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        most_ = std::max(most_, ++in_flight_);
        events_ += 'S';
      }
      // Long enough for the first six to overlap even on a loaded machine.
      std::this_thread::sleep_for(400ms);
      res.set_content_provider(
          body.size(), "application/octet-stream",
          [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset + length == body.size()) {
              // Counted as ended before its last bytes leave: the client cannot have finished it.
              std::lock_guard lock(mutex_);
              --in_flight_;
              events_ += 'E';
              changed_.notify_all();
            }
            sink.write(body.data() + offset, length);
            return true;
          });
    });
  }
  test::InstallRun run = install();
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  std::string events;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [this] { return events_.size() == 20; });
    events = events_;
    EXPECT_EQ(most_, 6);
  }
  ASSERT_EQ(events.size(), 20u) << events;
  // The seventh request comes only after an answer has ended.
  size_t starts = 0, seventh = 0;
  for (size_t i = 0; i < events.size() && !seventh; ++i)
    if (events[i] == 'S' && ++starts == 7) seventh = i;
  EXPECT_LT(events.find('E'), seventh) << events;
  for (const InstallProgress& r : run.reports) {
    if (r.phase == "download") {
      EXPECT_EQ(r.files_total, 10u);
    }
  }
}

TEST_F(FetchConcurrencyTest, OneFailureStopsTheFiveInFlight) {
  publish(6);
  const auto files = tree_.verified().manifest.files;
  for (size_t i = 0; i < files.size(); ++i) {
    const bool fails = i == files.size() - 1;
    const std::string body = test::read_file(tree_.blob_file(files[i]));
    server_.http().on_get("/" + blob_path(files[i]), [this, fails, body](auto&, auto& res) {
      std::unique_lock lock(mutex_);
      ++arrived_;
      changed_.notify_all();
      if (fails) {
        // Fails once the other five are in the middle of their bodies.
        changed_.wait_for(lock, 10s, [this] { return arrived_ == 6; });
        res.status = 500;
        return;
      }
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), 1000);
                                 std::unique_lock lock(mutex_);
                                 changed_.wait_for(lock, 10s, [this] { return released_; });
                                 return false;
                               });
    });
  }
  const auto start = std::chrono::steady_clock::now();
  test::InstallRun run = install();
  const auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();

  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().text(),
            blob_path(files.back()) + ": HTTP 500 Internal Server Error");
  EXPECT_LT(took, 5s) << "the five stalled transfers were not stopped";
  for (const InstallProgress& r : run.reports) EXPECT_EQ(r.phase, "download");
  // Nothing finished, and every stopped transfer took its temporary with it.
  EXPECT_TRUE(fs::is_empty(install_dir_ / ".kvx" / "staging"));
}

// A blob found in staging after another fetch failed adds nothing to the reports: the first
// failure stops them. The presence check opens the staged file, which the open hook holds until
// a third transfer has been stopped, and stopping comes after the reports' end.
TEST_F(FetchConcurrencyTest, NoReportAfterTheFirstFailure) {
  publish(3);
  const auto files = tree_.verified().manifest.files;
  const FileEntry &failing = files[0], &present = files[1], &streaming = files[2];
  const fs::path staged = install_dir_ / ".kvx" / "staging" / present.sha256;
  test::write_file(staged, test::read_file(tree_.blob_file(present)));
  struct Seen {  // guarded by mutex_; shared with handlers that may outlive the test's body
    bool present_checked = false, streaming_arrived = false, streaming_stopped = false;
  };
  const auto seen = std::make_shared<Seen>();

  server_.http().on_get("/" + blob_path(failing), [this, seen](auto&, auto& res) {
    // Fails once the other two fetches are under way.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return seen->present_checked && seen->streaming_arrived; });
    res.status = 404;
  });
  server_.http().on_get("/" + blob_path(streaming), [this, seen](auto&, auto& res) {
    {
      std::lock_guard lock(mutex_);
      seen->streaming_arrived = true;
    }
    changed_.notify_all();
    res.set_chunked_content_provider(
        "application/octet-stream", [this, seen](size_t, httplib::DataSink& sink) {
          // A few bytes at a time until the client goes away.
          for (int i = 0; i < 500 && sink.write("0123456789", 10); ++i) {
            std::this_thread::sleep_for(20ms);
          }
          {
            std::lock_guard lock(mutex_);
            seen->streaming_stopped = true;
          }
          changed_.notify_all();
          return false;
        });
  });
  bool held_until_stopped = false;
  set_open_fault_hook([&](const fs::path& path) {
    if (path != staged) return 0;
    std::unique_lock lock(mutex_);
    seen->present_checked = true;
    changed_.notify_all();
    held_until_stopped = changed_.wait_for(lock, 10s, [&] { return seen->streaming_stopped; });
    return 0;
  });
  test::InstallRun run = install();
  set_open_fault_hook({});

  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().text(), blob_path(failing) + ": HTTP 404 Not Found");
  EXPECT_TRUE(held_until_stopped) << "the transfer still running was not stopped";
  ASSERT_FALSE(run.reports.empty());
  for (const InstallProgress& r : run.reports) {
    EXPECT_EQ(r.phase, "download");
    EXPECT_EQ(r.files_done, 0u) << "a report after the failure";
    EXPECT_LT(r.done_bytes, present.stored_size) << "a report after the failure";
  }
}
}  // namespace
}  // namespace kvx
