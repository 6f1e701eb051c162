// SeedWriter: writes fuzz seed inputs into one corpus folder, each input once, named by
// a hash of its content so that a second recording run rewrites the same files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace quillon::fuzz {

class SeedWriter {
 public:
  explicit SeedWriter(std::filesystem::path dir, size_t min_bytes = 1)
      : dir_(std::move(dir)), min_bytes_(min_bytes) {}

  // Writes `bytes` unless it is shorter than the minimum or was written before.
  void add(const std::string& bytes) {
    if (bytes.size() < min_bytes_ || !seen_.insert(bytes).second) return;
    uint64_t h = 1469598103934665603ull;  // FNV-1a: stable names across runs
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  size_t count() const { return seen_.size(); }

 private:
  std::filesystem::path dir_;
  size_t min_bytes_;
  std::set<std::string> seen_;
};

}  // namespace quillon::fuzz
