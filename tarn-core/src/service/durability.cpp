/*
 * Parses the durability mode name and decides, from a handle's call and byte counters, whether a
 * write call must be followed by a checkpoint.
 */
#include "service/durability.h"

#include <algorithm>

namespace tarn_core::service {

Result<DurabilityMode> parse_durability_mode(std::string_view text) {
  if (text == "always") return DurabilityMode::kAlways;
  if (text == "interval") return DurabilityMode::kInterval;
  if (text == "manual") return DurabilityMode::kManual;
  return TarnError::invalid_argument("durability_mode must be one of: always, interval, manual");
}

bool checkpoint_due(const DurabilitySettings& settings, uint64_t ops, uint64_t bytes) {
  // An unset threshold never fires; with max_wal_ops 10, ops 10 fires.
  const bool threshold = (settings.max_wal_ops && ops >= *settings.max_wal_ops) ||
                         (settings.max_wal_bytes && bytes >= *settings.max_wal_bytes);
  if (settings.mode == DurabilityMode::kManual) return threshold;
  // An interval of 0 acts as 1: every call checkpoints.
  return threshold || ops >= std::max<uint64_t>(settings.checkpoint_interval, 1);
}

}  // namespace tarn_core::service
