// check_update and release_hint through the dispatcher, against a published tree over HTTP.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kvx/digest.hpp"
#include "kvx/format.hpp"
#include "kvx/service/busy_flag.hpp"
#include "service_harness.hpp"
#include "support/case_name.hpp"
#include "support/release/release_harness.hpp"
#include "support/scoped_env.hpp"

namespace kvx::test {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> kGame = {
    {"game.sh", "#!/bin/sh\n"}, {"data/a.bin", std::string(3000, 'a')}, {"data/b.txt", "bee"}};

class UpdateCheck : public ::testing::Test {
 protected:
  boost::json::value check(bool repair = false) {
    return h_.value_of("check_update", {{"repair", repair}});
  }
  std::optional<std::string> kept_version() {
    auto kept = h_.state().release.copy();
    return kept ? std::optional(kept->manifest.version) : std::nullopt;
  }

  ReleaseServer server_;
  ServiceHarness h_;  // after the server: its tasks end first
};

TEST_F(UpdateCheck, AnswersThePlanInKeyOrderAndKeepsTheRelease) {
  server_.publish("1.0", kGame,
                  [](publish::PublishOptions& o) { o.encoding = publish::BlobEncoding::Raw; });
  boost::json::value answer = check();
  // 3000 + 3 + 10 stored bytes; the three files are new.
  EXPECT_EQ(serialize(answer),
            R"({"published":true,"version":"1.0","installed_version":null,"up_to_date":false,)"
            R"("download_bytes":3013,"files_to_write":3,"files_to_remove":0})");
  EXPECT_EQ(kept_version(), "1.0");
  EXPECT_FALSE(h_.state().busy.load());
  // The check writes nothing into the install folder but the digest cache.
  EXPECT_FALSE(fs::exists(h_.default_install_dir() + "/game.sh"));
}

TEST_F(UpdateCheck, UnpublishedChannelClearsTheKeptRelease) {
  server_.publish("1.0", kGame);
  check();
  ASSERT_EQ(kept_version(), "1.0");
  server_.remove("channels/stable.json");

  EXPECT_EQ(serialize(check()),
            R"({"published":false,"version":"","installed_version":null,"up_to_date":false,)"
            R"("download_bytes":0,"files_to_write":0,"files_to_remove":0})");
  EXPECT_EQ(kept_version(), std::nullopt);
  EXPECT_EQ(h_.call("install", {{"repair", false}}).error_text(), "Check for updates first.");
  EXPECT_EQ(h_.value_of("release_hint"), nullptr);
}

struct FailureCase {
  const char* name;
  // Changes the served tree after release 1.0 was checked.
  std::function<void(ReleaseServer&)> damage;
  const char* error;
};

class UpdateCheckFailure : public UpdateCheck, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateCheckFailure, AnswersTheErrorAndKeepsTheEarlierRelease) {
  server_.publish("1.0", kGame);
  check();
  GetParam().damage(server_);

  service::Reply reply = h_.call("check_update", {{"repair", false}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error_text(), GetParam().error);
  EXPECT_EQ(kept_version(), "1.0");
  EXPECT_FALSE(h_.state().busy.load());
}

// Publishes `version` with `adjust`, then serves a "stable" pointer that names it.
void publish_under_stable(ReleaseServer& s, const std::string& version,
                          const std::function<void(publish::PublishOptions&)>& adjust) {
  const auto& r = s.publish(version, kGame, adjust);
  s.write("channels/stable.json", stable_pointer(version, r.manifest_sha256));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheckFailure,
    ::testing::Values(
        FailureCase{"manifest_one_byte_off",
                    [](ReleaseServer& s) {
                      std::string m = s.read("manifests/1.0.json");
                      m.back() = m.back() == '\n' ? ' ' : '\n';
                      s.write("manifests/1.0.json", m);
                    },
                    "release check failed: manifest does not match the channel pointer's hash"},
        FailureCase{"signature_of_another_manifest",
                    [](ReleaseServer& s) {
                      s.publish("2.0", kGame);
                      s.write("manifests/1.0.json.sig", s.read("manifests/2.0.json.sig"));
                      s.write("channels/stable.json",
                              stable_pointer("1.0", sha256_hex(s.read("manifests/1.0.json"))));
                    },
                    "release check failed: manifest signature does not match the release key"},
        FailureCase{"signature_missing",
                    [](ReleaseServer& s) { s.remove("manifests/1.0.json.sig"); },
                    "not on the server: manifests/1.0.json.sig"},
        FailureCase{"manifest_missing", [](ReleaseServer& s) { s.remove("manifests/1.0.json"); },
                    "not on the server: manifests/1.0.json"},
        FailureCase{"manifest_of_another_channel",
                    [](ReleaseServer& s) {
                      publish_under_stable(s, "2.0",
                                           [](publish::PublishOptions& o) { o.channel = "beta"; });
                    },
                    "release check failed: manifest channel/version disagree with the pointer"},
        FailureCase{"manifest_of_another_version",
                    [](ReleaseServer& s) {
                      // A correctly signed 2.0 manifest served where the pointer names 2.1.
                      s.publish("2.0", kGame);
                      std::string m = s.read("manifests/2.0.json");
                      s.write("manifests/2.1.json", m);
                      s.write("manifests/2.1.json.sig", s.read("manifests/2.0.json.sig"));
                      s.write("channels/stable.json", stable_pointer("2.1", sha256_hex(m)));
                    },
                    "release check failed: manifest channel/version disagree with the pointer"},
        FailureCase{"no_entry_for_this_platform",
                    [](ReleaseServer& s) {
                      s.publish("2.0", kGame, [](publish::PublishOptions& o) {
                        o.launch = {{"other-os", "game.sh"}};
                      });
                    },
                    "bad release data: release 2.0 isn't built for linux"},
        FailureCase{"server_error",
                    [](ReleaseServer& s) { s.http().serve_status("/channels/stable.json", 500); },
                    "network or storage error: channels/stable.json: HTTP 500 Internal Server "
                    "Error"}),
    CaseName());

TEST_F(UpdateCheck, RefusedWhileAnotherOperationHoldsTheFlag) {
  server_.publish("1.0", kGame);
  check();
  server_.publish("2.0", kGame);
  {
    auto held = service::BusyGuard::take(h_.state().busy);
    for (const char* command : {"check_update", "install"}) {
      EXPECT_EQ(h_.call(command, {{"repair", false}}).error_text(),
                "Another operation is already running.")
          << command;
      EXPECT_TRUE(h_.state().busy.load()) << "the flag stays with its holder";
    }
    // The probe takes no flag.
    EXPECT_EQ(text(h_.value_of("release_hint")), sha256_hex(server_.read("manifests/2.0.json")));
  }
  EXPECT_EQ(kept_version(), "1.0");
  EXPECT_EQ(text(check().at("version")), "2.0");
}

TEST_F(UpdateCheck, BadRepairArgumentRunsNothing) {
  server_.publish("1.0", kGame);
  for (const char* command : {"check_update", "install"}) {
    for (const char* args : {"{}", R"({"repair":"false"})", R"({"repair":0})"}) {
      service::Reply reply = h_.call(command, boost::json::parse(args));
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error_text().rfind(
                    std::string("invalid args `repair` for command `") + command + "`: ", 0),
                0u)
          << reply.error_text();
    }
  }
  EXPECT_EQ(kept_version(), std::nullopt);
  EXPECT_EQ(server_.http().request_count(), 0u);
}

TEST_F(UpdateCheck, ReleaseHintLooksOnlyAtThePointer) {
  const auto& r = server_.publish("1.0", kGame);
  const std::string digest = r.manifest_sha256;
  server_.remove("manifests/1.0.json");
  server_.http().clear_requests();

  EXPECT_EQ(text(h_.value_of("release_hint")), digest);
  ASSERT_EQ(server_.http().request_count(), 1u);
  EXPECT_EQ(server_.http().requests()[0].path, "/channels/stable.json");
  EXPECT_EQ(kept_version(), std::nullopt);

  server_.write("channels/stable.json", "{}");
  service::Reply bad = h_.call("release_hint");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error_text().rfind("bad release data: ", 0), 0u) << bad.error_text();
}

TEST_F(UpdateCheck, ContentBaseMayBeALocalFolder) {
  server_.publish("1.0", kGame);
  const ScopedEnv cdn("KVX_CDN", server_.root().c_str());
  EXPECT_EQ(text(check().at("version")), "1.0");
  EXPECT_EQ(server_.http().request_count(), 0u);
}

}  // namespace
}  // namespace kvx::test
