/*
 * Implements MemFs and its file handles over maps of shared nodes, each node holding a file's
 * current bytes and its last synced bytes. Every call first passes through take_call, which
 * applies the stop budget and then any matching injected fault. live_ maps names to nodes as the
 * program sees them, and durable_ holds the names a directory sync has fixed. pending_ records
 * each unsynced create, rename or remove so crash and crashed can rebuild what survives. A file
 * sync copies a node's bytes into its durable copy; a directory sync copies that directory's names
 * from live_ into durable_.
 */
#include "testing/mem_fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarn_core::engine::persistence {
namespace {

// A handle shares its node with the name it was opened under, so after a rename or remove of that
// name it still reads and writes the same bytes.
class MemFile final : public File {
 public:
  MemFile(MemFs& fs, std::string path, std::shared_ptr<MemFs::Node> node, bool writable)
      : fs_(fs), path_(std::move(path)), node_(std::move(node)), writable_(writable) {}

  const std::string& path() const override { return path_; }

  // Writes always append. The fault is taken before the writable check, and a failing write keeps
  // its first partial bytes: partial 3 with "abcdef" appends "abc".
  Result<void> write(std::string_view bytes) override {
    size_t partial = 0;
    if (int err = fs_.take_call(MemFs::Op::kWrite, path_, &partial)) {
      node_->data.append(bytes.substr(0, std::min(partial, bytes.size())));
      return io_error(path_, err);
    }
    if (!writable_) return io_error(path_, EBADF);
    node_->data.append(bytes);
    return ok();
  }

  Result<size_t> read_at(uint64_t offset, std::span<char> buf) override {
    if (int err = fs_.take_call(MemFs::Op::kRead, path_)) return io_error(path_, err);
    // An offset at or past the end reads zero bytes instead of failing.
    if (offset >= node_->data.size()) return size_t{0};
    size_t n = std::min(buf.size(), static_cast<size_t>(node_->data.size() - offset));
    std::memcpy(buf.data(), node_->data.data() + offset, n);
    return n;
  }

  // There is no take_call here, so size can never be made to fail and does not spend the stop
  // budget.
  Result<uint64_t> size() override { return static_cast<uint64_t>(node_->data.size()); }

  Result<void> sync() override { return sync_node(); }
  Result<void> data_sync() override { return sync_node(); }

  Result<void> truncate(uint64_t length) override {
    if (int err = fs_.take_call(MemFs::Op::kTruncate, path_)) return io_error(path_, err);
    // Growing pads with NUL bytes; the new length is lost in a crash until the file is synced.
    node_->data.resize(length, '\0');
    return ok();
  }

 private:
  Result<void> sync_node() {
    if (int err = fs_.take_call(MemFs::Op::kSync, path_)) return io_error(path_, err);
    // This makes the bytes durable, but a newly created name still needs a sync of its directory.
    node_->durable = node_->data;
    return ok();
  }

  MemFs& fs_;
  std::string path_;
  std::shared_ptr<MemFs::Node> node_;
  bool writable_;
};

}  // namespace

// Only reads and listings are exempt from the stop budget; opening for reading counts as kRead.
bool MemFs::mutates(Op op) {
  switch (op) {
    case Op::kRead:
    case Op::kList:
      return false;
    default:
      return true;
  }
}

void MemFs::fail_nth(Op op, int nth, int err, size_t partial, std::string path_part) {
  faults_.push_back({op, nth, err, partial, std::move(path_part)});
}

void MemFs::stop_after(int n) {
  stop_budget_ = n;
  stopped_ = false;
}

int MemFs::take_call(Op op, const std::string& path, size_t* partial) {
  // Once stopped, every call fails, reads included, until crash or restart.
  if (stopped_) return EIO;
  // A budget of n lets n mutating calls through and fails the next one, which also sets stopped_:
  // stop_after(2) passes two writes and fails the third.
  if (stop_budget_ >= 0 && mutates(op)) {
    if (stop_budget_ == 0) {
      stopped_ = true;
      return EIO;
    }
    --stop_budget_;
  }
  // Each matching fault counts the call until one reaches its nth; that one fires and is erased,
  // and faults after it in the list do not see this call. An empty path_part matches any path.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || path.find(it->path_part) == std::string::npos) continue;
    if (++it->seen == it->nth) {
      int err = it->err;
      // Only writes pass a partial pointer; other calls ignore the fault's partial count.
      if (partial != nullptr) *partial = it->partial;
      faults_.erase(it);
      return err;
    }
  }
  return 0;
}

void MemFs::crash() {
  // Names revert to the last directory syncs and bytes to the last file syncs; nodes are shared,
  // so open handles see the reverted bytes too.
  live_ = durable_;
  for (auto& [path, node] : live_) node->data = node->durable;
  pending_.clear();
  restart();
}

void MemFs::record_change(DirChange change) {
  pending_.push_back(std::move(change));
}

std::unique_ptr<MemFs> MemFs::crashed(uint64_t keep) const {
  auto out = std::make_unique<MemFs>();
  out->dirs_ = dirs_;
  // Each file once, with its synced bytes, however many names it has.
  std::map<const Node*, std::shared_ptr<Node>> copies;
  auto copy = [&](const std::shared_ptr<Node>& node) {
    auto& c = copies[node.get()];
    if (!c) c = std::make_shared<Node>(Node{node->durable, node->durable});
    return c;
  };
  // Starts from the last synced names, with fresh nodes, so this file system stays untouched.
  for (const auto& [path, node] : durable_) out->live_[path] = copy(node);
  // Bit i of keep selects pending change i, in the order made: keep 0b101 replays changes 0 and 2.
  // The cap of 64 keeps the shift inside a uint64_t.
  for (size_t i = 0; i < pending_.size() && i < 64; ++i) {
    if ((keep >> i & 1) == 0) continue;
    const DirChange& change = pending_[i];
    if (!change.from.empty()) out->live_.erase(change.from);
    if (!change.to.empty()) out->live_[change.to] = copy(change.node);
  }
  // The result has no pending changes, so everything it holds counts as durable.
  out->durable_ = out->live_;
  return out;
}

void MemFs::restart() {
  faults_.clear();
  stop_budget_ = -1;
  stopped_ = false;
}

void MemFs::put(const std::string& path, std::string bytes) {
  auto node = std::make_shared<Node>();
  // Durable at once with no pending change, so any crash keeps it.
  node->data = bytes;
  node->durable = std::move(bytes);
  live_[path] = node;
  durable_[path] = node;
  // Marks every ancestor present so that open and list_dir find the file's directories.
  for (std::string dir = parent_dir(path); !dir.empty() && dir != "/"; dir = parent_dir(dir)) {
    dirs_[dir] = true;
  }
}

std::optional<std::string> MemFs::contents(const std::string& path) const {
  auto it = live_.find(path);
  if (it == live_.end()) return std::nullopt;
  // Returns the live bytes, including any that are not yet synced.
  return it->second->data;
}

std::vector<std::string> MemFs::names(const std::string& dir) const {
  std::vector<std::string> out = entries(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> MemFs::entries(const std::string& dir) const {
  std::vector<std::string> out;
  // The prefix serves only to strip the directory part from each full name.
  std::string prefix = join_path(dir, "");
  // Lists files in map order, then subdirectories; the result is unsorted.
  for (const auto& [name, node] : live_) {
    if (parent_dir(name) == dir) out.push_back(name.substr(prefix.size()));
  }
  for (const auto& [sub, present] : dirs_) {
    if (present && parent_dir(sub) == dir) out.push_back(sub.substr(prefix.size()));
  }
  return out;
}

bool MemFs::is_dir(const std::string& path) const {
  // The empty path and "/" stand for the root, which always exists.
  if (path.empty() || path == "/") return true;
  auto it = dirs_.find(path);
  return it != dirs_.end() && it->second;
}

Result<std::unique_ptr<File>> MemFs::open(const std::string& path, OpenMode mode) {
  // Read mode counts as kRead, so it bypasses the stop budget; every writable mode counts as
  // kOpen.
  if (int err = take_call(mode == OpenMode::kRead ? Op::kRead : Op::kOpen, path)) {
    return io_error(path, err);
  }
  if (!is_dir(parent_dir(path))) return io_error(path, ENOENT);
  if (is_dir(path)) return io_error(path, EISDIR);
  auto it = live_.find(path);
  if (mode == OpenMode::kRead) {
    if (it == live_.end()) return io_error(path, ENOENT);
    return std::unique_ptr<File>(std::make_unique<MemFile>(*this, path, it->second, false));
  }
  if (it == live_.end()) {
    it = live_.emplace(path, std::make_shared<Node>()).first;
    // The new name stays pending until its parent directory is synced, and its node stays empty
    // until written.
    record_change({parent_dir(path), "", path, it->second});
  } else if (mode == OpenMode::kWriteTruncate) {
    it->second->data.clear();
  }
  return std::unique_ptr<File>(std::make_unique<MemFile>(*this, path, it->second, true));
}

Result<uint64_t> MemFs::file_size(const std::string& path) {
  if (int err = take_call(Op::kRead, path)) return io_error(path, err);
  // A directory reports size 0 rather than an error.
  if (is_dir(path)) return uint64_t{0};
  auto it = live_.find(path);
  if (it == live_.end()) return io_error(path, ENOENT);
  return static_cast<uint64_t>(it->second->data.size());
}

Result<std::string> MemFs::read_file(const std::string& path) {
  if (int err = take_call(Op::kRead, path)) return io_error(path, err);
  if (is_dir(path)) return io_error(path, EISDIR);
  auto it = live_.find(path);
  if (it == live_.end()) return io_error(path, ENOENT);
  return it->second->data;
}

Result<std::unique_ptr<MappedFile>> MemFs::map_file(const std::string& path) {
  // Holds a copy taken now, so later writes are not visible through the mapping; reading it spends
  // one kRead call.
  struct Copy final : MappedFile {
    explicit Copy(std::string d) : data(std::move(d)) {}
    std::string_view bytes() const override { return data; }
    std::string data;
  };
  auto text = read_file(path);
  if (!text) return std::move(text).error();
  return std::unique_ptr<MappedFile>(std::make_unique<Copy>(std::move(text).value()));
}

Result<void> MemFs::rename(const std::string& from, const std::string& to) {
  // Both the fault check and the errors name `from`.
  if (int err = take_call(Op::kRename, from)) return io_error(from, err);
  auto it = live_.find(from);
  if (it == live_.end()) return io_error(from, ENOENT);
  if (!is_dir(parent_dir(to))) return io_error(from, ENOENT);
  auto node = it->second;
  live_.erase(it);
  // Replaces any file already bound to `to`.
  live_[to] = node;
  // Recorded only under the destination's directory, so syncing that directory makes both the new
  // name and the loss of the old name durable.
  record_change({parent_dir(to), from, to, std::move(node)});
  return ok();
}

Result<void> MemFs::remove(const std::string& path) {
  if (int err = take_call(Op::kRemove, path)) return io_error(path, err);
  if (is_dir(path)) return io_error(path, EISDIR);
  if (live_.erase(path) == 0) return io_error(path, ENOENT);
  record_change({parent_dir(path), path, "", nullptr});
  return ok();
}

Result<void> MemFs::create_dirs(const std::string& path) {
  if (int err = take_call(Op::kMkdir, path)) return io_error(path, err);
  // A file at the path blocks creation. Directories are never recorded as pending, so they survive
  // any crash.
  if (live_.contains(path)) return io_error(path, EEXIST);
  for (std::string dir = path; !dir.empty() && dir != "/"; dir = parent_dir(dir)) {
    dirs_[dir] = true;
  }
  return ok();
}

Result<void> MemFs::sync_dir(const std::string& path) {
  if (int err = take_call(Op::kSyncDir, path)) return io_error(path, err);
  if (!is_dir(path)) return io_error(path, ENOENT);
  // Replaces exactly the direct children of path: syncing /d after renaming /d/a.tmp to /d/a makes
  // /d/a durable and forgets /d/a.tmp.
  std::erase_if(durable_, [&](const auto& entry) { return parent_dir(entry.first) == path; });
  for (const auto& [name, node] : live_) {
    if (parent_dir(name) == path) durable_[name] = node;
  }
  // Clears only this directory's pending changes; those of other directories remain at risk.
  std::erase_if(pending_, [&](const DirChange& change) { return change.dir == path; });
  return ok();
}

Result<DirListing> MemFs::list_dir(const std::string& path) {
  if (int err = take_call(Op::kList, path)) return io_error(path, err);
  if (!is_dir(path)) return io_error(path, ENOENT);
  DirListing out;
  // The names come back unsorted, in the same order as entries.
  out.names = entries(path);
  return out;
}

}  // namespace tarn_core::engine::persistence
