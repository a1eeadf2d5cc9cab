#pragma once
// MemFs: an in-memory file system for tests of the persistence code. It fails
// chosen calls and simulates a machine crash: `crash()` forgets every byte
// not made durable by a file sync and every directory change (create, rename,
// remove) not made durable by a sync of its directory, the strict reading of
// POSIX. `crashed(keep)` gives the states a crash may leave in between: any
// subset of the unsynced directory changes survives (a file system may
// commit them in any order), so code that relies on one change reaching the
// disk before another without a directory sync between them fails a test.
// Directories themselves are durable once created.
//
// Thread safety: none; one test drives it.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/persistence/files.h"
#include "result.h"

namespace tarn_core::engine::persistence {

class MemFs final : public Fs {
 public:
  // The kinds of call that can be made to fail. Each kind is counted on its
  // own from 1; kSync counts file syncs of both kinds.
  enum class Op {
    kOpen,
    kWrite,
    kRead,
    kSync,
    kTruncate,
    kRename,
    kRemove,
    kSyncDir,
    kMkdir,
    kList
  };

  // The `nth` call of `op` from now fails with `err`; with `path_part`, only
  // calls on a path containing it are counted. A failing write first
  // stores `partial` bytes of its data (a torn write).
  void fail_nth(Op op, int nth, int err = 5 /* EIO */, size_t partial = 0,
                std::string path_part = "");
  // After `n` more calls that change something (open for writing, write,
  // sync, truncate, rename, remove, directory sync, mkdir), every call fails
  // with EIO, as if the process had died there. `crash()` lifts it.
  void stop_after(int n);
  // True when stop_after has cut in.
  bool stopped() const { return stopped_; }
  // Forgets what was not made durable, then lifts stop_after and pending faults.
  void crash();
  // The directory changes made since their directory was last synced, in
  // the order they were made.
  size_t unsynced_dir_changes() const { return pending_.size(); }
  // A new file system holding what a crash now may leave: every byte not
  // made durable by a file sync is forgotten, and of the unsynced directory
  // changes exactly those i with bit i of `keep` set survive, applied in
  // order over the last synced state (changes past the 64th are lost).
  // This file system is not changed.
  std::unique_ptr<MemFs> crashed(uint64_t keep) const;
  // The death of the process alone: every byte written stays (the kernel
  // still holds it); stop_after and pending faults are lifted.
  void restart();

  // Test helpers: a durable file with `bytes`; the current content of a file.
  void put(const std::string& path, std::string bytes);
  std::optional<std::string> contents(const std::string& path) const;
  // The names in `dir`, sorted.
  std::vector<std::string> names(const std::string& dir) const;

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override;
  Result<uint64_t> file_size(const std::string& path) override;
  Result<std::string> read_file(const std::string& path) override;
  Result<std::unique_ptr<MappedFile>> map_file(const std::string& path) override;
  Result<void> rename(const std::string& from, const std::string& to) override;
  Result<void> remove(const std::string& path) override;
  Result<void> create_dirs(const std::string& path) override;
  Result<void> sync_dir(const std::string& path) override;
  Result<DirListing> list_dir(const std::string& path) override;

  struct Node {
    std::string data;
    std::string durable;
  };
  // Consumes one call of `op` on `path`; the error to report, or errno 0.
  int take_call(Op op, const std::string& path, size_t* partial = nullptr);

 private:
  bool is_dir(const std::string& path) const;
  std::vector<std::string> entries(const std::string& dir) const;
  static bool mutates(Op op);

  using Names = std::map<std::string, std::shared_ptr<Node>>;  // full path -> file
  // One directory change not yet made durable by a sync of `dir`.
  struct DirChange {
    std::string dir;
    std::string from;  // the name removed ("" for a creation)
    std::string to;    // the name bound to `node` ("" for a removal)
    std::shared_ptr<Node> node;
  };
  void record_change(DirChange change);

  Names live_;
  Names durable_;
  std::vector<DirChange> pending_;
  std::map<std::string, bool> dirs_;  // path -> present
  struct Fault {
    Op op;
    int nth;  // counted among the calls matching op and path_part
    int err;
    size_t partial;
    std::string path_part;
    int seen = 0;
  };
  std::vector<Fault> faults_;
  int stop_budget_ = -1;  // -1: no stop
  bool stopped_ = false;
};

// Calls visit(MemFs&) with the states a crash of `fs` now may leave: every
// subset of its unsynced directory changes when there are at most
// `exhaustive` of them, else none, all, and `samples` subsets drawn by a
// fixed seed (the same every run).
template <class Visit>
void for_each_crash_state(const MemFs& fs, Visit visit, size_t exhaustive = 8,
                          size_t samples = 64) {
  const size_t n = std::min<size_t>(fs.unsynced_dir_changes(), 64);
  const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  if (n <= exhaustive) {
    for (uint64_t keep = 0; keep <= all; ++keep) {
      auto crashed = fs.crashed(keep);
      visit(*crashed);
    }
    return;
  }
  std::mt19937_64 rng(n);
  std::vector<uint64_t> masks = {0, all};
  for (size_t i = 0; i < samples; ++i) masks.push_back(rng() & all);
  for (uint64_t keep : masks) {
    auto crashed = fs.crashed(keep);
    visit(*crashed);
  }
}

}  // namespace tarn_core::engine::persistence
