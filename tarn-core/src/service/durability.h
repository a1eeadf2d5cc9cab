#pragma once
// Durability settings of a collection handle and the checkpoint policy of
// the write road: how each log append is synced, and after which write call
// the handle checkpoints.
//
//   mode        sync of each append     automatic checkpoint after a call when
//   "always"    fsync (data, metadata)  a threshold is reached, or the call
//                                       count reaches max(checkpoint_interval, 1)
//   "interval"  fdatasync (data only)   the same
//   "manual"    fdatasync (data only)   a threshold is reached
//
// Thresholds: max_wal_ops is reached when the handle's call count is at
// least its value, max_wal_bytes when its logged byte count is. Both apply in
// every mode.
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

#include "result.h"

namespace tarn_core::service {

enum class DurabilityMode { kAlways, kInterval, kManual };

struct DurabilitySettings {
  DurabilityMode mode = DurabilityMode::kAlways;
  uint64_t checkpoint_interval = 100;
  std::optional<uint64_t> max_wal_ops;
  std::optional<uint64_t> max_wal_bytes;
};

// The mode named exactly (case-sensitive) "always", "interval" or "manual".
// Error (invalid argument): "durability_mode must be one of: always,
// interval, manual".
Result<DurabilityMode> parse_durability_mode(std::string_view text);

// True when a write call that brought the handle's counters to `ops` calls
// and `bytes` logged bytes must be followed by a checkpoint (table above).
bool checkpoint_due(const DurabilitySettings& settings, uint64_t ops, uint64_t bytes);

// True when appends are synced with fsync rather than fdatasync.
inline bool full_sync(DurabilityMode mode) {
  return mode == DurabilityMode::kAlways;
}

}  // namespace tarn_core::service
