// get_status and set_install_dir: the folder in use, the separator rule and the content base.
#include <gtest/gtest.h>

#include <string>

#include "kvx/build_config.hpp"
#include "kvx/service/content_base.hpp"
#include "service_harness.hpp"
#include "support/case_name.hpp"
#include "support/scoped_env.hpp"

namespace kvx::test {
namespace {

// With KVX_CDN unset, the answer is the default folder, a null installed_version and the built-in
// base. The whole object is compared as serialised, so key order matters too.
TEST(GetStatus, DefaultFolderNothingInstalledAndTheBuiltInBase) {
  ScopedEnv cdn("KVX_CDN", nullptr);
  ServiceHarness h;
  service::Reply reply = h.call("get_status");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(boost::json::serialize(reply.value()), R"({"install_dir":")" + h.default_install_dir() +
                                                       R"(","installed_version":null,"cdn":")" +
                                                       kvx::build::kContentBase + R"("})");
  EXPECT_FALSE(std::filesystem::exists(h.default_install_dir())) << "get_status creates nothing";
}

// A complete manifest with version 1.4.2 and no files, used as the installed record.
constexpr const char* kInstalledManifest =
    R"({"format":1,"product":"Dravencol Tesmavorin","version":"1.4.2","channel":"stable",)"
    R"("created_utc":"2026-01-01T00:00:00Z","launch":{"linux":"game"},"total_size":0,"files":[]})";

TEST(GetStatus, ReportsTheVersionInstalledInTheFolderInUse) {
  ServiceHarness h;
  // One folder gets this manifest and another gets an incomplete one. The version is read from the
  // installed record under the product folder of the folder in use.
  write_file(h.dir() / "games/Dravencol Tesmavorin/.kvx/installed.json", kInstalledManifest);
  write_file(h.dir() / "bad/Dravencol Tesmavorin/.kvx/installed.json", "{\"format\":1}");

  // The default folder has no record, so the version is null. The incomplete record at 827 also
  // reports null.
  EXPECT_TRUE(h.value_of("get_status").at("installed_version").is_null());
  ASSERT_TRUE(h.call("set_install_dir", {{"path", (h.dir() / "games").string()}}).ok());
  EXPECT_EQ(text(h.value_of("get_status").at("installed_version")), "1.4.2");
  ASSERT_TRUE(h.call("set_install_dir", {{"path", (h.dir() / "bad").string()}}).ok());
  EXPECT_TRUE(h.value_of("get_status").at("installed_version").is_null());
}

struct CdnCase {
  const char* name;
  const char* value;     // nullptr: unset
  const char* expected;  // nullptr: the built-in base
};

class CdnBase : public ::testing::TestWithParam<CdnCase> {};

// The variable is returned as it is when it is valid UTF-8, including empty, trailing-slash and
// file URL values. Each invalid form (stray byte, truncated, overlong, surrogate) falls back to
// the built-in base.
TEST_P(CdnBase, IsTheVariableUnchangedWhenValidUtf8ElseTheBuiltInBase) {
  ScopedEnv cdn("KVX_CDN", GetParam().value);
  std::string expected = GetParam().expected ? GetParam().expected : kvx::build::kContentBase;
  // cdn_base and get_status agree for every case.
  EXPECT_EQ(service::cdn_base(), expected);
  ServiceHarness h;
  EXPECT_EQ(text(h.value_of("get_status").at("cdn")), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CdnBase,
    ::testing::Values(CdnCase{"unset", nullptr, nullptr},
                      CdnCase{"trailing_slash", "http://127.0.0.1:9/cdn/",
                              "http://127.0.0.1:9/cdn/"},
                      CdnCase{"empty", "", ""},
                      CdnCase{"file_url", "file:///srv/cdn//", "file:///srv/cdn//"},
                      CdnCase{"non_ascii", "/srv/\xc3\xa9t\xc3\xa9", "/srv/\xc3\xa9t\xc3\xa9"},
                      CdnCase{"invalid_byte", "/srv/\xff", nullptr},
                      CdnCase{"truncated_sequence", "/srv/\xc3", nullptr},
                      CdnCase{"overlong", "/srv/\xc0\xaf", nullptr},
                      CdnCase{"surrogate", "/srv/\xed\xa0\x80", nullptr}),
    CaseName());

// get_status reflects the variable at each call, not its value when the harness was built.
TEST(CdnBase, IsReadAnewOnEveryCall) {
  ServiceHarness h;
  {
    ScopedEnv cdn("KVX_CDN", "/first");
    EXPECT_EQ(text(h.value_of("get_status").at("cdn")), "/first");
  }
  ScopedEnv cdn("KVX_CDN", "/second");
  EXPECT_EQ(text(h.value_of("get_status").at("cdn")), "/second");
}

struct FolderCase {
  const char* name;
  const char* path;
  const char* install_dir;
};

class SetInstallDir : public ::testing::TestWithParam<FolderCase> {};

// The product folder is joined with one '/' unless the path already ends in '/'. For example
// "/games/" and "/games" both give "/games/" plus the product folder, "" gives the product folder
// alone, and backslashes are not treated as separators.
TEST_P(SetInstallDir, AppendsTheProductFolderWithOneSeparator) {
  ServiceHarness h;
  service::Reply reply = h.call("set_install_dir", {{"path", GetParam().path}});
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(text(reply.value()), GetParam().install_dir);
  EXPECT_EQ(h.status_install_dir(), GetParam().install_dir);
  // Choosing a folder creates nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(GetParam().install_dir)) << "no folder is created";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SetInstallDir,
    ::testing::Values(FolderCase{"plain", "/games", "/games/Dravencol Tesmavorin"},
                      FolderCase{"trailing_slash", "/games/", "/games/Dravencol Tesmavorin"},
                      FolderCase{"empty", "", "Dravencol Tesmavorin"},
                      FolderCase{"root", "/", "/Dravencol Tesmavorin"},
                      FolderCase{"double_slash_kept", "games//", "games//Dravencol Tesmavorin"},
                      FolderCase{"backslashes_kept", "C:\\Games\\",
                                 "C:\\Games\\/Dravencol Tesmavorin"},
                      FolderCase{"product_folder_again", "/g/Dravencol Tesmavorin",
                                 "/g/Dravencol Tesmavorin/Dravencol Tesmavorin"}),
    CaseName());

// A file in place of the settings folder makes the first save fail, and the verified release
// survives. After the file is removed, the successful save drops it.
TEST(SetInstallDir, DropsTheVerifiedReleaseOnlyAfterASuccessfulSave) {
  ServiceHarness h;
  h.state().release.set(VerifiedRelease{});
  write_file(h.config_path().parent_path(), "not a folder");
  ASSERT_FALSE(h.call("set_install_dir", {{"path", "/a"}}).ok());
  EXPECT_TRUE(h.state().release.copy().has_value()) << "a failed save keeps the release";

  std::filesystem::remove(h.config_path().parent_path());
  ASSERT_TRUE(h.call("set_install_dir", {{"path", "/a"}}).ok());
  EXPECT_FALSE(h.state().release.copy().has_value());
}

}  // namespace
}  // namespace kvx::test
