// parse_manifest (typed, validating) against boost::json::parse (DOM) on the same manifest bytes.
//   bench_manifest_parse FILE [RUNS]   writes FILE with 100,000 entries first if it is missing
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvx/format.hpp"
#include "kvx/json_writer.hpp"

namespace {

// Number of file entries the generator writes and main demands back; an existing FILE with any
// other count is rejected as bad data instead of being timed.
constexpr int kEntries = 100000;

// Builds a pretty-printed manifest with its top-level fields, then kEntries file objects; the
// xorshift state starts from a fixed seed, so every call gives the same bytes.
std::string generate_manifest() {
  kvx::json::Writer w(kvx::json::Writer::Style::Pretty);
  w.begin_object().key("format").number(uint32_t{1}).key("product").string("dravencol-tesmavorin");
  w.key("version").string("1.4.0").key("channel").string("stable");
  w.key("created_utc").string("2026-12-01T12:00:00Z");
  w.key("launch")
      .begin_object()
      .key("linux")
      .string("bin/game")
      .key("windows")
      .string("bin/game.exe");
  w.end_object().key("total_size").number(uint64_t{123456789012}).key("files").begin_array();
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {  // xorshift: deterministic data without a dependency
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  char sha[65];
  for (int i = 0; i < kEntries; ++i) {
    // Four 16-hex-digit chunks make the 64-character digest; a limit of 17 fits 16 digits plus the
    // terminator, and the last chunk ends at sha[64], so sha is always terminated.
    for (int k = 0; k < 64; k += 16)
      std::snprintf(sha + k, 17, "%016llx", (unsigned long long)next());
    // Sizes fall in 0..49,999,999; two entries in three (i % 3 != 0) are zstd with a stored size
    // of a third, e.g. 30,000,000 stores as 10,000,000.
    const uint64_t size = next() % 50000000;
    const bool zstd = i % 3 != 0;
    w.begin_object();
    // Folders of 1,000 entries; every seventh entry (i = 0, 7, 14, ...) gets a suffix holding
    // bytes above 0x7F, so the reader handles multi-byte UTF-8.
    w.key("path").string("content/pack_" + std::to_string(i / 1000) + "/Asset_" +
                         std::to_string(i) + (i % 7 == 0 ? "_\xC3\xA9t\xC3\xA9.pak" : ".bin"));
    w.key("size").number(size).key("sha256").string(sha).key("enc").string(zstd ? "zstd" : "raw");
    w.key("stored_size").number(zstd ? size / 3 : size).end_object();
  }
  w.end_array().end_object();
  return w.take();
}

// Taken by value so sorting leaves the caller's samples alone; with an even count it returns the
// upper middle, e.g. index 5 of 10.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times one call of parse and converts it to megabytes (10^6 bytes) of input per second.
template <class F>
double mb_per_s(const std::string& bytes, F&& parse) {
  const auto start = std::chrono::steady_clock::now();
  parse();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(bytes.size()) / 1e6 / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
    return 2;
  }
  // Nine runs by default; zero, negative or non-numeric RUNS becomes 1, since atoi gives 0 for
  // text.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  std::string bytes;
  // A readable FILE is used as is; only when it cannot be opened is the manifest generated and
  // written, so later runs time the same bytes.
  if (std::ifstream in(argv[1], std::ios::binary); in) {
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
  } else {
    bytes = generate_manifest();
    std::ofstream(argv[1], std::ios::binary) << bytes;
  }

  // One untimed parse validates the data, so the timed lambdas can simply abort on failure.
  auto check = kvx::parse_manifest(bytes);
  if (!check || check->files.size() != kEntries) {
    std::fprintf(stderr, "manifest_parse: bad data: %s\n",
                 check ? "wrong entry count" : check.error().text().c_str());
    return 1;
  }
  // Alternating runs, so that load from elsewhere on the machine falls on both sides alike.
  std::vector<double> ours_runs, ref_runs;
  for (int i = 0; i < runs; ++i) {
    ours_runs.push_back(mb_per_s(bytes, [&] {
      auto manifest = kvx::parse_manifest(bytes);
      if (!manifest) std::abort();
    }));
    ref_runs.push_back(mb_per_s(bytes, [&] {
      boost::json::value dom = boost::json::parse(bytes);
      if (!dom.is_object()) std::abort();
    }));
  }
  const double ours = median(ours_runs), ref = median(ref_runs);
  // A ratio above 1 means parse_manifest reads faster than the DOM parser.
  std::printf("manifest_parse: ratio=%.2f ours=%.1fMB/s ref=%.1fMB/s\n", ours / ref, ours, ref);
  return 0;
}
