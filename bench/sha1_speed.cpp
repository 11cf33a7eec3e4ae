// Throughput of the SHA-1 update functions this processor can run, in MB/s
// (best of several runs): 200 MB fed in one update, and the same fed in
// pieces of odd sizes as a writer of section contents would.
//
// Not part of any build; compile and run by hand from the project root:
//   clang++-19 -O2 -std=c++20 -I. bench/sha1_speed.cpp utility/sha1.cpp \
//     -fuse-ld=lld -o /tmp/sha1_speed
//   /tmp/sha1_speed [megabytes] [runs]
#include "utility/sha1.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

struct variant {
  const char *name;
  bool (*supported)();
  sha1_update_fn update;
};

bool always() {
  return true;
}

const variant variants[] = {
    {"portable", always, sha1_update},
    {"shani", sha1_shani_supported, sha1_update_shani},
    {"vector", sha1_vector_supported, sha1_update_vector},
};

// Seconds to hash `data` through `update` in pieces whose sizes cycle
// through `sizes` (one piece of everything when empty).
double time_once(sha1_update_fn update, const std::vector<unsigned char> &data,
                 const std::vector<size_t> &sizes, unsigned char *digest) {
  auto start = std::chrono::steady_clock::now();
  sha1_context ctx;
  sha1_init(&ctx);
  if (sizes.empty()) {
    update(data.data(), data.size(), &ctx);
  } else {
    for (size_t i = 0, k = 0; i < data.size(); k = (k + 1) % sizes.size()) {
      size_t n = sizes[k] < data.size() - i ? sizes[k] : data.size() - i;
      update(data.data() + i, n, &ctx);
      i += n;
    }
  }
  sha1_final(&ctx, digest);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
  size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 200;
  int runs = argc > 2 ? atoi(argv[2]) : 7;
  std::vector<unsigned char> data(megabytes << 20);
  std::mt19937 rng(1);
  for (auto &b : data)
    b = static_cast<unsigned char>(rng());
  const std::vector<size_t> odd = {1, 7, 4093, 61, 100003, 333, 24, 65, 9000};
  for (const variant &v : variants) {
    if (!v.supported()) continue;
    for (int split = 0; split < 2; ++split) {
      double best = 1e30;
      unsigned char digest[sha1_digest_size];
      for (int r = 0; r < runs; ++r) {
        double t = time_once(v.update, data, split ? odd : std::vector<size_t>{}, digest);
        best = t < best ? t : best;
      }
      printf("%-9s %-6s %8.1f MB/s  ", v.name, split ? "pieces" : "whole",
             static_cast<double>(data.size()) / 1e6 / best);
      for (unsigned char c : digest)
        printf("%02x", c);
      printf("\n");
    }
  }
  return 0;
}
