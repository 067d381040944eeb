// launcher.json: read at start, written only by set_install_dir.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "kvx/error.hpp"
#include "kvx/transfer_limits.hpp"
#include "service_harness.hpp"
#include "support/case_name.hpp"
#include "support/temp_dir.hpp"
#include "unprivileged_child.hpp"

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
        // Folder texts that name no folder or that the file cannot carry.
        SettingsCase{"nul_in_folder", R"({"install_dir":"before\u0000after"})", std::nullopt},
        SettingsCase{"folder_not_utf8", "{\"install_dir\":\"/games/\xff\"}", std::nullopt},
        SettingsCase{"over_the_bound",
                     "{\"install_dir\":\"" + std::string(kSettingsMaxBytes, 'a') + "\"}",
                     std::nullopt},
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

struct RefusedFolder {
  const char* name;
  std::string path;
  std::string error;
};

class SettingsRefusal : public ::testing::TestWithParam<RefusedFolder> {};

// A folder the file cannot carry would be lost at the next start: it is refused, and nothing
// changes, in memory or in the file.
TEST_P(SettingsRefusal, RefusesAFolderTheFileCannotCarryAndChangesNothing) {
  ServiceHarness h;
  ASSERT_TRUE(h.call("set_install_dir", {{"path", "/games"}}).ok());
  const std::string saved = read_file(h.config_path());
  h.state().release.set(VerifiedRelease{});

  service::Reply reply = h.call("set_install_dir", {{"path", GetParam().path}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error_text(), GetParam().error);
  EXPECT_EQ(read_file(h.config_path()), saved);
  EXPECT_EQ(h.status_install_dir(), "/games/Dravencol Tesmavorin");
  EXPECT_TRUE(h.state().release.copy().has_value());
  EXPECT_FALSE(h.state().busy.load());
  h.restart();
  EXPECT_EQ(h.status_install_dir(), "/games/Dravencol Tesmavorin");
}

const std::string kTooLong =
    "The folder path is too long for the settings file, which holds at most 1048576 bytes.";

INSTANTIATE_TEST_SUITE_P(
    Folders, SettingsRefusal,
    ::testing::Values(
        RefusedFolder{"nul", std::string("before\0after", 12),
                      "The folder path holds a NUL character, which no folder name can hold."},
        RefusedFolder{"not_utf8", "/games/\xff",
                      "The folder path is not valid UTF-8, so the settings file cannot keep it."},
        RefusedFolder{"lone_surrogate", "/games/\xed\xa0\x80",
                      "The folder path is not valid UTF-8, so the settings file cannot keep it."},
        RefusedFolder{"over_the_bound", std::string(kSettingsMaxBytes, 'a'), kTooLong},
        // Half the bound, but each quote is written escaped: the file's text decides.
        RefusedFolder{"escapes_over_the_bound", std::string(kSettingsMaxBytes / 2, '"'), kTooLong}),
    CaseName());

TEST(SettingsWriting, AFolderFillingTheBoundIsKeptOverARestart) {
  ServiceHarness h;
  const std::string frame = service::config_file_text(service::Config{"/Dravencol Tesmavorin"});
  const std::string path(kSettingsMaxBytes - frame.size(), 'a');
  ASSERT_TRUE(h.call("set_install_dir", {{"path", path}}).ok());
  EXPECT_EQ(std::filesystem::file_size(h.config_path()), kSettingsMaxBytes);
  h.restart();
  EXPECT_EQ(h.status_install_dir(), path + "/Dravencol Tesmavorin");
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

struct PermissionCase {
  const char* name;
  unsigned file_mode;
  unsigned folder_mode;  // of the folder holding the file written
  bool through_link;     // launcher.json links to the file in a folder of its own
  const char* error;     // nullptr: the save succeeds
  bool renamed_in;       // the new text is a new file put in place (else written in place)
  bool device = false;   // the file is a character device node (a null device made here)
  rlim_t size_limit = RLIM_INFINITY;  // the largest file the saving process may write
};

class SettingsPermission : public ::testing::TestWithParam<PermissionCase> {};

// The file's own permission decides, as an in-place write would; where the folder takes a
// temporary the write goes through it.
TEST_P(SettingsPermission, TheFileDecidesAsAnInPlaceWriteWould) {
  namespace fs = std::filesystem;
  const PermissionCase& c = GetParam();
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path config = dir / "config/launcher.json";
  const fs::path file = c.through_link ? dir / "dotfiles/launcher.json" : config;
  if (c.device) {
    fs::create_directories(file.parent_path());
    if (::mknod(file.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
      GTEST_SKIP() << "cannot make a device node here";
  } else {
    write_file(file, "{}");
  }
  if (c.through_link) {
    fs::create_directories(config.parent_path());
    fs::create_symlink(file, config);
  }
  const fs::path folder = file.parent_path();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  fs::permissions(file, fs::perms(c.file_mode));
  fs::permissions(folder, fs::perms(c.folder_mode));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  service::LauncherState state(config, dir / "local", service::Config{"/games"});
  std::optional<std::string> answer = in_unprivileged_child([&] {
    // A write past the limit fails with EFBIG rather than ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit size{c.size_limit, c.size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0) return std::string("no size limit");
    Result<void, Failure> saved = service::save_config(state);
    return saved ? std::string("saved") : saved.error().message;
  });
  fs::permissions(folder, fs::perms(0755));
  if (!answer) GTEST_SKIP() << "cannot run the save as a user without root's override";

  EXPECT_EQ(*answer, c.error ? c.error : "saved");
  if (!c.device) {
    EXPECT_EQ(read_file(file), c.error ? "{}" : "{\n  \"install_dir\": \"/games\"\n}");
  }
  struct stat after {};
  ASSERT_EQ(::lstat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino != before.st_ino, c.renamed_in);
  EXPECT_EQ(after.st_mode & 07777, c.file_mode);
  EXPECT_EQ(S_ISCHR(after.st_mode), c.device);
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1);  // no temporary left
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SettingsPermission,
    ::testing::Values(PermissionCase{"read_only_file", 0444, 0755, false,
                                     "Permission denied (os error 13)", false},
                      PermissionCase{"read_only_link_target", 0444, 0755, true,
                                     "Permission denied (os error 13)", false},
                      PermissionCase{"read_only_folder", 0644, 0555, false, nullptr, false},
                      PermissionCase{"both_writable", 0600, 0755, false, nullptr, true},
                      // A device stays a device: written through, never replaced by a file.
                      PermissionCase{"device_node_link", 0666, 0755, true, nullptr, false, true},
                      // The temporary cannot be written: the old file stays whole.
                      PermissionCase{"failed_write", 0600, 0755, false,
                                     "File too large (os error 27)", false, false, 1}),
    CaseName());

}  // namespace
}  // namespace kvx::test
