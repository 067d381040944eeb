// launcher.json: read at start, written only by set_install_dir.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "kvx/error.hpp"
#include "service_harness.hpp"
#include "support/case_name.hpp"
#include "support/temp_dir.hpp"

namespace kvx::test {
namespace {

struct SettingsCase {
  const char* name;
  std::optional<std::string> file;        // nullopt: no file
  std::optional<std::string> chosen_dir;  // nullopt: the default folder is in use
};

class SettingsReading : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsReading, GivesTheFolderOrSilentDefaultsAndLeavesTheFile) {
  const SettingsCase& c = GetParam();
  ServiceHarness h;
  if (c.file) write_file(h.config_path(), *c.file);
  h.restart();

  EXPECT_EQ(h.status_install_dir(), c.chosen_dir.value_or(h.default_install_dir()));
  if (c.file) {
    EXPECT_EQ(read_file(h.config_path()), *c.file);
  } else {
    EXPECT_FALSE(std::filesystem::exists(h.config_path()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsReading,
    ::testing::Values(
        SettingsCase{"missing", std::nullopt, std::nullopt},
        SettingsCase{"null", R"({"install_dir":null})", std::nullopt},
        SettingsCase{"empty_object", "{}", std::nullopt},
        SettingsCase{"other_members_only", R"({"theme":{"dark":[true,1.5e3]}})", std::nullopt},
        SettingsCase{"number", R"({"install_dir":5})", std::nullopt},
        SettingsCase{"repeated_key", R"({"install_dir":"/a","install_dir":"/b"})", std::nullopt},
        SettingsCase{"stray_text", R"({"install_dir":"/a"} x)", std::nullopt},
        SettingsCase{"empty_file", "", std::nullopt},
        SettingsCase{"array", R"(["/a"])", std::nullopt},
        SettingsCase{"bad_member_value", R"({"x":tru,"install_dir":"/a"})", std::nullopt},
        SettingsCase{"with_further_members",
                     "\r\n\t {\"theme\":\"dark\",\"install_dir\":\"/games/Dravencol Tesmavorin\","
                     "\"n\":[1,2]} \n",
                     "/games/Dravencol Tesmavorin"}),
    CaseName());

TEST(SettingsWriting, CreatesTheFolderAndWritesThreeLinesThatReadBack) {
  ServiceHarness h;
  ASSERT_FALSE(std::filesystem::exists(h.config_path().parent_path()));

  service::Reply reply = h.call("set_install_dir", {{"path", "D:\\My \"Games\"\n"}});
  ASSERT_TRUE(reply.ok()) << reply.error_text();
  EXPECT_EQ(text(reply.value()), "D:\\My \"Games\"\n/Dravencol Tesmavorin");
  EXPECT_EQ(read_file(h.config_path()),
            "{\n  \"install_dir\": \"D:\\\\My \\\"Games\\\"\\n/Dravencol Tesmavorin\"\n}");
  // Only the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.config_path().parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  h.restart();
  EXPECT_EQ(h.status_install_dir(), "D:\\My \"Games\"\n/Dravencol Tesmavorin");
}

TEST(SettingsWriting, ReplacesAnEarlierChoice) {
  ServiceHarness h;
  ASSERT_TRUE(h.call("set_install_dir", {{"path", "/a"}}).ok());
  ASSERT_TRUE(h.call("set_install_dir", {{"path", "/b/"}}).ok());
  EXPECT_EQ(read_file(h.config_path()), "{\n  \"install_dir\": \"/b/Dravencol Tesmavorin\"\n}");
}

// The settings file keeps its mode; a settings file that is a link stays one and its target is
// written; a link planted at the temporary's name is replaced, its target untouched.
TEST(SettingsWriting, KeepsTheModeAndWritesThroughALinkButNeverThroughTheTemporary) {
  namespace fs = std::filesystem;
  ServiceHarness h;
  const fs::path config = h.config_path(), folder = config.parent_path();
  const fs::path real = folder.parent_path() / "dotfiles/launcher.json";
  write_file(real, "{}");
  fs::permissions(real, fs::perms(0600));
  fs::create_directories(folder);
  fs::create_symlink("../dotfiles/launcher.json", config);
  write_file(folder.parent_path() / "victim", "untouched");
  // The temporary lies beside the file written, the link's target.
  fs::create_symlink(folder.parent_path() / "victim",
                     real.parent_path() / ".launcher.json.kvx-tmp");

  ASSERT_TRUE(h.call("set_install_dir", {{"path", "/games"}}).ok());
  const std::string expected = "{\n  \"install_dir\": \"/games/Dravencol Tesmavorin\"\n}";
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_EQ(read_file(real), expected);
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0600));
  EXPECT_EQ(read_file(folder.parent_path() / "victim"), "untouched");
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), {}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);

  // A plain settings file keeps its mode too.
  fs::remove(config);
  write_file(config, "{}");
  fs::permissions(config, fs::perms(0600));
  ASSERT_TRUE(h.call("set_install_dir", {{"path", "/games"}}).ok());
  EXPECT_EQ(read_file(config), expected);
  EXPECT_EQ(fs::status(config).permissions(), fs::perms(0600));
}

TEST(SettingsWriting, FailedSaveAnswersTheOsTextAndKeepsTheNewFolderInMemory) {
  ServiceHarness h;
  // A file where the settings folder belongs.
  write_file(h.config_path().parent_path(), "not a folder");

  service::Reply reply = h.call("set_install_dir", {{"path", "/games"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error_text(), "File exists (os error 17)");
  EXPECT_EQ(h.status_install_dir(), "/games/Dravencol Tesmavorin");
  EXPECT_FALSE(h.state().busy.load());

  // After a restart the file's folder (here: none, so the default) is in use again.
  h.restart();
  EXPECT_EQ(h.status_install_dir(), h.default_install_dir());
}

}  // namespace
}  // namespace kvx::test
