#pragma once
// Fuzz corpora for tests: the saved inputs of a fuzz target replayed in every build, the
// seeds (the codec tests' own samples) kept among them, and datagrams written as hex text.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

using CorpusBytes = std::vector<std::uint8_t>;

// The files of a corpus folder in name order, or only its seeds ("seed-" names).
std::vector<CorpusBytes> ReadCorpus(const std::filesystem::path& dir, bool seeds_only = false);

// A seed's file name: "seed-" and the FNV-1a hash of its bytes.
std::string SeedName(std::span<const std::uint8_t> bytes);

// Whether `dir` holds `seed` under its seed name; with `write`, a missing one is written first.
bool HasSeed(const std::filesystem::path& dir, std::span<const std::uint8_t> seed, bool write);

// "80 60 ff ff" to bytes; anything but hex digits is ignored.
CorpusBytes HexBytes(std::string_view text);

}  // namespace testutil
