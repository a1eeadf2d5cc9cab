/*
 * Builds and parses the names of documents segment files and log segments, and hashes document ids
 * to place them in segments.
 */
#include "engine/persistence/layout.h"

#include <charconv>

namespace tarn_core::engine::persistence {
namespace {

// Unsigned decimal digits only, at least one, fitting in 64 bits.
std::optional<uint64_t> parse_decimal(std::string_view digits) {
  // from_chars takes no sign or spaces for an unsigned value, and overflow gives an error, so only
  // plain digits that fit pass.
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string docs_segment_file(uint64_t i) {
  return "docs-" + std::to_string(i) + ".json";
}

std::optional<uint64_t> parse_docs_segment_file(std::string_view name) {
  constexpr std::string_view PREFIX = "docs-", SUFFIX = ".json";
  if (!name.starts_with(PREFIX) || !name.ends_with(SUFFIX)) return std::nullopt;
  auto i = parse_decimal(name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size()));
  // The round trip rejects leading zeros: "docs-01.json" parses to 1, but docs_segment_file(1)
  // gives "docs-1.json", so the name gives none.
  if (!i || docs_segment_file(*i) != name) return std::nullopt;
  return i;
}

uint64_t fnv1a64(std::string_view s) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : s) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string wal_file_name(uint64_t seq) {
  std::string digits = std::to_string(seq);
  // A 64-bit number has at most 20 digits, so the padding is never negative; seq 42 gives
  // "wal-00000000000000000042.jsonl", and name order matches number order.
  return "wal-" + std::string(20 - digits.size(), '0') + digits + ".jsonl";
}

std::optional<uint64_t> parse_wal_file_name(std::string_view name) {
  constexpr std::string_view PREFIX = "wal-", SUFFIX = ".jsonl";
  if (name.size() < PREFIX.size() + SUFFIX.size() || !name.starts_with(PREFIX) ||
      !name.ends_with(SUFFIX)) {
    return std::nullopt;
  }
  std::string_view number = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
  // Log names, unlike docs names, accept one '+' and leading zeros: "wal-+007.jsonl" gives 7,
  // while "wal-.jsonl" leaves no digits and gives none.
  if (number.starts_with('+')) number.remove_prefix(1);
  return parse_decimal(number);
}

}  // namespace tarn_core::engine::persistence
