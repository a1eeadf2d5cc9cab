#include "engine/stats/telemetry.h"

namespace tarn_core::engine::stats {

void push_recent(RecentWindow& window, uint64_t value, uint64_t cap) {
  concurrency::MutexLock lock(window.mu);
  window.values.push_back(value);
  while (window.values.size() > cap) window.values.pop_front();
}

WindowStats window_stats(RecentWindow& window) {
  concurrency::MutexLock lock(window.mu);
  const uint64_t n = window.values.size();
  if (n == 0) return {};
  uint64_t sum = 0;  // unsigned: wraps on overflow, as the mean is defined
  uint64_t max = 0;
  for (uint64_t v : window.values) {
    sum += v;
    if (v > max) max = v;
  }
  return {n, sum / n, max};
}

void fetch_max(std::atomic<uint64_t>& counter, uint64_t value) {
  // Relaxed is enough: the counter orders nothing else. A failed exchange
  // reloads `seen`, so the loop ends once the stored value is at least
  // `value`, whichever thread raised it.
  uint64_t seen = counter.load(std::memory_order_relaxed);
  while (seen < value && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace tarn_core::engine::stats
