// kvx-publish: publishes a folder as a release into a content tree.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "publisher.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kvx-publish --input DIR --output DIR --version VERSION --key PRIVATE_KEY.pem\n"
    "                   [--channel NAME] [--product NAME] [--created UTC_TEXT]\n"
    "                   [--launch PLATFORM=PATH]... [--encoding auto|raw|zstd]\n"
    "                   [--level N] [--frame-bytes N]\n"
    "Writes channels/NAME.json, manifests/VERSION.json(.sig) and blobs/ under --output.\n"
    "--encoding auto (default) stores a file zstd-compressed when that makes it smaller;\n"
    "--frame-bytes N starts a new zstd frame after every N input bytes.\n";

// Usage errors exit with 2, which keeps them apart from publishing failures, which exit with 1.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "kvx-publish: %s\n%s", message.c_str(), kUsage);
  return 2;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  // The whole text must be consumed: "12x", "" and out-of-range values all return false.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  using kvx::publish::BlobEncoding;
  kvx::publish::PublishOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Help is recognized only where a flag is expected, and it exits 0 before any later argument
    // is checked.
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every other flag, even an unknown one, takes the next argument as its value. So a trailing
    // "--bogus" reports a missing value, not an unknown option.
    if (i + 1 >= argc) return usage_error("missing value after " + std::string(flag));
    const std::string value = argv[++i];
    if (flag == "--input") {
      options.input = value;
    } else if (flag == "--output") {
      options.output = value;
    } else if (flag == "--version") {
      options.version = value;
    } else if (flag == "--key") {
      options.private_key = value;
    } else if (flag == "--channel") {
      options.channel = value;
    } else if (flag == "--product") {
      options.product = value;
    } else if (flag == "--created") {
      options.created_utc = value;
    } else if (flag == "--launch") {
      // Only the first '=' splits: "x=bin/a=b" maps platform "x" to "bin/a=b". A repeated platform
      // keeps its last path.
      const auto eq = value.find('=');
      if (eq == std::string::npos) return usage_error("--launch takes PLATFORM=PATH");
      options.launch[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (flag == "--encoding") {
      if (value == "auto")
        options.encoding = BlobEncoding::Auto;
      else if (value == "raw")
        options.encoding = BlobEncoding::Raw;
      else if (value == "zstd")
        options.encoding = BlobEncoding::Zstd;
      else
        return usage_error("unknown encoding " + value);
    } else if (flag == "--level") {
      if (!parse_number(value, options.zstd_level)) return usage_error("bad --level " + value);
    } else if (flag == "--frame-bytes") {
      if (!parse_number(value, options.frame_bytes))
        return usage_error("bad --frame-bytes " + value);
    } else {
      return usage_error("unknown option " + std::string(flag));
    }
  }
  // Checked after all flags are read. A required flag given an empty value counts as missing.
  if (options.input.empty() || options.output.empty() || options.version.empty() ||
      options.private_key.empty())
    return usage_error("--input, --output, --version and --key are required");

  auto release = kvx::publish::publish_release(options);
  if (!release) {
    std::fprintf(stderr, "kvx-publish: %s\n", release.error().message().c_str());
    return 1;
  }
  // On success, stdout gets "manifests/VERSION.json sha256 <hex>": the manifest path and the
  // digest written into the channel pointer.
  std::printf("%s sha256 %s\n", release->manifest_path.c_str(), release->manifest_sha256.c_str());
  return 0;
}
