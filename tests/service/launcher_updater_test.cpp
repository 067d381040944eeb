// The self-updater's parts: version precedence, minisign checks and the program-file replacement.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kvx/fileio.hpp"
#include "kvx/service/launcher_updater.hpp"
#include "kvx/semantic_version.hpp"
#include "kvx/service/minisign.hpp"
#include "minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace kvx::test {
namespace {

using kvx::compare_versions;
using kvx::parse_launcher_version;

// Each pair is also checked reversed, so the order must flip its sign. The cases cover numeric
// rather than text order (0.10.0 above 0.9.9, and 2 below 10 as pre-release parts), a pre-release
// below its release, fewer pre-release parts below more when the rest match, a text part above a
// number, and build data ignored.
TEST(LauncherVersion, OrdersBySemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"0.3.8", "0.3.7", 1},
      {"0.3.7", "0.3.7", 0},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const Case& c : cases) {
    auto a = parse_launcher_version(c.a);
    auto b = parse_launcher_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
}

// Rejected forms: empty text, two or four parts, a leading letter, leading zeros in a part or in a
// numeric pre-release part, an empty pre-release or build, an empty part, a non-numeric part, and
// a major part of twenty digits, which is past the largest 64-bit unsigned value.
TEST(LauncherVersion, RejectsWhatIsNoVersion) {
  for (const char* text : {"", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                           "1..0", "1.0.x", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_launcher_version(text)) << text;
  }
}

class Minisign : public ::testing::Test {
 protected:
  // A key that fails to parse is recorded as a test failure.
  service::MinisignKey key() const {
    auto key = service::parse_minisign_key(signer_.pubkey_setting());
    EXPECT_TRUE(key.ok());
    return *key;
  }
  MinisignSigner signer_;
};

TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesAndRejectsAnyChange) {
  const std::string package(100000, 'p');
  const std::string prehashed = signer_.sign(package);
  const std::string legacy = signer_.sign(package, /*legacy=*/true);
  std::string other_comment = prehashed;
  // The marker "\ntrusted comment: " is 18 characters long, so the six characters right after it
  // are overwritten with LAUNCH and the signature bytes stay as they were.
  other_comment.replace(other_comment.find("\ntrusted comment: ") + 18, 6, "LAUNCH");
  // A fresh signer has a key of its own, so this signature names a key other than the one the
  // fixture parsed.
  const std::string other_key = MinisignSigner().sign(package);

  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::optional<std::string> failure;
  };
  // The legacy case changes the first byte and keeps the length, so it fails on content alone, not
  // on size.
  const Case cases[] = {
      {"prehashed", package, prehashed, std::nullopt},
      {"legacy", package, legacy, std::nullopt},
      {"changed package", package + "x", prehashed,
       "the launcher update's signature does not verify"},
      {"changed package, legacy", "q" + package.substr(1), legacy,
       "the launcher update's signature does not verify"},
      {"changed trusted comment", package, other_comment,
       "the launcher update's trusted comment does not verify"},
      {"another key", package, other_key,
       "the launcher update is signed with another key than the updater's"},
      {"not a signature", package, "untrusted comment: x\nAAAA\n",
       "the launcher update's signature is not a minisign signature"},
  };
  const service::MinisignKey k = key();
  for (const Case& c : cases) {
    Result<void, Failure> verified = service::verify_minisign(k, c.message, c.signature);
    // Maps success to nullopt and a failure to its message, so a single comparison checks both the
    // outcome and the text.
    EXPECT_EQ(verified ? std::nullopt : std::optional(verified.error().message), c.failure)
        << c.name;
  }
}

TEST_F(Minisign, RejectsPublicKeysThatAreNotMinisignKeys) {
  // An empty setting, text that is not base64, and well-formed base64 that parse_minisign_key
  // still refuses.
  for (const char* setting : {"", "not base64", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo="}) {
    EXPECT_FALSE(service::parse_minisign_key(setting).ok()) << setting;
  }
}

// Create needs only well-formed settings here, since install takes a local package path; the feed
// address is never used in this test.
TEST(LauncherInstall, ReplacesTheProgramFileKeepingItExecutable) {
  MinisignSigner signer;
  TempDir dir;
  const std::filesystem::path program = dir.write("bin/launcher", "old program");
  std::filesystem::permissions(program, std::filesystem::perms(0750));
  auto updater = service::LauncherUpdater::create(
      {{"http://127.0.0.1:1/launcher/latest.json"}, signer.pubkey_setting(), "0.3.7", program});
  ASSERT_TRUE(updater.ok()) << updater.error().message;

  const std::filesystem::path package = dir.write("bin/.launcher.kvx-tmp", "new program");
  auto installed = updater.value().install(package);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(dir.read("bin/launcher"), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits too, so the mode has to come through
  // exactly as 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // One entry in bin means the package file was moved onto the program and no temporary is left
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "bin"), {}), 1);

  // A package file that is not there fails with its file error.
  auto missing = service::LauncherUpdater::create(
      {{"http://127.0.0.1:1/"}, signer.pubkey_setting(), "0.3.7", dir / "gone/launcher"});
  ASSERT_TRUE(missing.ok());
  auto failed = missing.value().install(dir / "gone/.launcher.kvx-tmp");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message.starts_with("file error at ")) << failed.error().message;
}

// A program temporary left by an interrupted install goes at start-up.
TEST(LauncherInstall, ALeftoverTemporaryIsClearedAtStartUp) {
  TempDir dir;
  const std::filesystem::path program = dir.write("bin/launcher", "new program");
  // The temporary name is the program's file name with a leading dot and a .kvx-tmp ending, kept
  // in the same folder: bin/launcher gives bin/.launcher.kvx-tmp.
  const std::filesystem::path temporary = temporary_for(program);
  EXPECT_EQ(temporary, dir / "bin/.launcher.kvx-tmp");
  dir.write("bin/.launcher.kvx-tmp", std::string(100000, 'p'));  // as a kill mid-write leaves it
  // Only the leftover temporary goes; the program itself keeps its contents.
  service::remove_update_leftover(program);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "bin"), {}), 1);
  EXPECT_EQ(dir.read("bin/launcher"), "new program");
}

// Field 6 of /proc/<pid>/stat is the session ID, which matches the script's own PID only when it
// leads a new session. The arguments are written to args.part and then renamed, so once args
// exists its contents are complete.
TEST(LauncherRestart, StartsTheProgramFileAsANewSessionWithThisProcesssArgumentsOnly) {
  TempDir dir;
  // Records its arguments, its descriptors and whether it leads a session of its own.
  const std::filesystem::path program = dir.write("launcher", R"sh(#!/bin/sh
out="${0%/*}"
for a in "$@"; do printf '%s|' "$a"; done > "$out/args.part"
ls /proc/$$/fd > "$out/fds"
[ "$(cut -d' ' -f6 /proc/$$/stat)" = "$$" ] && echo own > "$out/session"
mv "$out/args.part" "$out/args"
)sh");
  std::filesystem::permissions(program, std::filesystem::perms(0755));

  // A program that is not there fails with the restart prefix rather than starting anything.
  auto missing = service::start_program_again(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("the launcher could not restart: "))
      << missing.error().message;

  // A duplicate made with dup2 lacks close-on-exec, so fd 200 would still be open in the script
  // unless the restart closes it.
  const int leaked = ::dup2(1, 200);  // inherited by an exec unless closed
  ASSERT_EQ(leaked, 200);
  auto started = service::start_program_again(program);
  ::close(leaked);
  ASSERT_TRUE(started.ok()) << started.error().message;
  // Waits up to 500 × 20 ms, 10 seconds, for the script to finish writing.
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "args"); ++i) ::usleep(20000);

  // The script saw this process's arguments after its program name, each followed by '|'.
  std::string expected;
  // cmdline separates arguments with NUL bytes. Skipping the first one drops the program name, so
  // "test\0--gtest_filter=X\0" turns into "--gtest_filter=X|".
  const std::string cmdline = read_file("/proc/self/cmdline");
  for (std::size_t at = cmdline.find('\0') + 1; at < cmdline.size();) {
    std::size_t end = cmdline.find('\0', at);
    expected += cmdline.substr(at, end - at) + "|";
    at = end + 1;
  }
  EXPECT_EQ(dir.read("args"), expected);
  EXPECT_EQ(dir.read("session"), "own\n");
  EXPECT_EQ(dir.read("fds").find("200"), std::string::npos) << dir.read("fds");
}

// Each case breaks one setting: no feed address, a key that does not parse, or a version string
// that is not a version.
TEST(LauncherUpdaterCreate, RefusesUnusableSettings) {
  MinisignSigner signer;
  const std::string key = signer.pubkey_setting();
  struct Case {
    service::UpdaterConfig config;
    std::string failure;
  };
  const Case cases[] = {
      {{{}, key, "0.3.7", "/x"}, "the updater has no update feed address"},
      {{{"http://h/"}, "AAAA", "0.3.7", "/x"},
       "the updater's public key is not a minisign public key"},
      {{{"http://h/"}, key, "dev", "/x"}, "the launcher's version \"dev\" is not a version"},
  };
  for (const Case& c : cases) {
    auto updater = service::LauncherUpdater::create(c.config);
    ASSERT_FALSE(updater.ok());
    EXPECT_EQ(updater.error().message, c.failure);
  }
}

}  // namespace
}  // namespace kvx::test
