// Test-only minisign keys and signatures, made at test time with the minisign tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace kvx::test {

class MinisignSigner {
 public:
  // A fresh key pair without a password.
  MinisignSigner() {
    EXPECT_EQ(run("minisign -G -W -p key.pub -s key.sec >/dev/null"), 0) << "minisign -G";
  }

  // The updater's `pubkey` setting: the base64 text of the public-key file.
  std::string pubkey_setting() const {
    EXPECT_EQ(run("base64 -w0 key.pub > key.pub.b64"), 0);
    return dir_.read("key.pub.b64");
  }

  // The .minisig text of `message`: prehashed ("ED") by default, `legacy` for "Ed".
  std::string sign(std::string_view message, bool legacy = false,
                   const std::string& trusted_comment = "launcher update") const {
    dir_.write("message", message);
    std::string command = "minisign -S -s key.sec -m message -x message.minisig -t '" +
                          trusted_comment + "'" + (legacy ? " -l" : "") + " >/dev/null";
    EXPECT_EQ(run(command), 0) << command;
    return dir_.read("message.minisig");
  }

 private:
  int run(const std::string& command) const {
    return std::system(
        ("cd '" + dir_.path().string() + "' && { " + command + "; } </dev/null 2>/dev/null")
            .c_str());
  }

  TempDir dir_;
};

}  // namespace kvx::test
