#pragma once
// DiskAnnCache: the DiskANN index files one handle has opened, by column.
// Thread safety: any thread; the mutex is taken after the engine
// collection's lock and held while a file is opened.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "concurrency/mutex.h"
#include "result.h"

namespace tarn_core::engine::diskann {
class DiskAnnIndex;
}
namespace tarn_core::engine::persistence {
class Fs;
}

namespace tarn_core::service {

// Opened index files by column name. An entry stays until it is dropped
// (the handle's own index rebuild) or the cache dies, and so does the
// file's mapping: the handle keeps serving the file it opened first even
// after another handle rebuilt it.
// Thread safety: any thread; the mutex is taken after the engine
// collection's lock and held while a file is opened.
class DiskAnnCache {
 public:
  using IndexRef = std::shared_ptr<const engine::diskann::DiskAnnIndex>;

  DiskAnnCache() = default;
  DiskAnnCache(const DiskAnnCache&) = delete;
  DiskAnnCache& operator=(const DiskAnnCache&) = delete;

  // The entry of `column`, or none.
  IndexRef find(const std::string& column) const TARN_EXCLUDES(mu_);
  // The entry of `column`; without one, opens `path` through `fs` and keeps
  // the index under `column`. Errors: the reader's (DiskAnnIndex::open),
  // wrapped as "diskann open {path:?}: {reader's message}"; nothing is kept.
  Result<IndexRef> find_or_open(const std::string& column, engine::persistence::Fs& fs,
                                const std::string& path) TARN_EXCLUDES(mu_);
  // Keeps `index` under `column`, replacing any entry.
  void put(const std::string& column, IndexRef index) TARN_EXCLUDES(mu_);
  // Forgets the entry of `column`, if any.
  void drop(const std::string& column) TARN_EXCLUDES(mu_);

 private:
  mutable concurrency::Mutex mu_;
  std::map<std::string, IndexRef, std::less<>> entries_ TARN_GUARDED_BY(mu_);
};

}  // namespace tarn_core::service
