#include "engine/persistence/wal.h"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "engine/persistence/layout.h"
#include "engine/persistence/wal_reader.h"
#include "engine/persistence/wal_writer.h"

namespace tarn_core::engine::persistence {
namespace {

// The sequence numbers of the log segments in `dir`, as parse_wal_file_name
// reads them.
Result<std::vector<uint64_t>> list_segments(Fs& fs, const std::string& dir) {
  auto listing = fs.list_dir(dir);
  if (!listing) return failed("read_dir", listing.error());
  if (listing->entry_error) return failed("read_dir entry", *listing->entry_error);
  std::vector<uint64_t> out;
  for (const auto& name : listing->names) {
    if (auto seq = parse_wal_file_name(name)) out.push_back(*seq);
  }
  return out;
}

// Raises the active number of a manifest whose active number is not above
// its checkpoint number past every segment in `dir`.
Result<Manifest> repair_active_seq(Fs& fs, const std::string& dir, Manifest m) {
  auto segments = list_segments(fs, dir);
  if (!segments) return std::move(segments).error();
  uint64_t highest = m.wal_checkpoint_seq;
  for (uint64_t seq : *segments) highest = std::max(highest, seq);
  if (highest == std::numeric_limits<uint64_t>::max()) {
    return TarnError::internal("open wal segment failed: " + dir +
                               ": no log sequence number left above the existing segments");
  }
  m.wal_active_seq = highest + 1;
  TARN_RETURN_IF_ERROR(save_manifest(fs, dir, m, true));
  return m;
}

}  // namespace

Result<void> refuse_lost_manifest(Fs& fs, const std::string& dir, const Manifest& m) {
  if (m != Manifest{}) return ok();
  auto segments = list_segments(fs, dir);
  if (!segments) return std::move(segments).error();
  if (segments->empty()) return ok();
  return TarnError::internal("manifest missing but log segments exist: " + dir);
}

Result<void> WalWriter::open_locked(Fs& fs, const std::string& dir) {
  if (auto r = fs.create_dirs(dir); !r) return failed("create_dir_all", r.error());
  if (!active_seq_) {
    auto m = read_manifest_or_zero(fs, dir);
    if (!m) return std::move(m).error();
    TARN_RETURN_IF_ERROR(refuse_lost_manifest(fs, dir, *m));
    // Only a missing file reads as all zero here (an existing all-zero
    // manifest is saved again, which changes nothing).
    if (*m == Manifest{}) TARN_RETURN_IF_ERROR(save_manifest(fs, dir, *m, true));
    if (m->wal_active_seq <= m->wal_checkpoint_seq) {
      m = repair_active_seq(fs, dir, *m);
      if (!m) return std::move(m).error();
    }
    active_seq_ = m->wal_active_seq;
  }
  const std::string path = join_path(dir, wal_file_name(*active_seq_));
  if (unknown_tails_.contains(*active_seq_)) return tail_unknown_error(path);

  auto file = fs.open(path, OpenMode::kReadAppend);
  if (!file) return failed("open wal segment", file.error());
  auto length = (*file)->size();
  if (!length) return failed("append wal segment", length.error());
  if (*length == 0) {
    // Created just now, or by a process that died before its directory
    // sync (or failed it and could not remove the file): either way its
    // name may not be durable yet, and the first line must not go into it
    // before it is.
    if (auto s = fs.sync_dir(dir); !s) {
      file->reset();
      if (!fs.remove(path)) unknown_tails_.insert(*active_seq_);
      return failed("open wal segment", s.error());
    }
  }
  auto kept = cut_torn_tail(**file, *length);
  if (!kept) return failed("append wal segment", kept.error());
  segment_.emplace(std::move(file).value(), *kept);
  return ok();
}

Result<uint64_t> WalWriter::append(Fs& fs, const std::string& dir, const WalRecord& record,
                                   bool full_sync) {
  concurrency::MutexLock lock(mu_);
  if (held_dir_ == dir) {
    return TarnError::internal("append wal segment failed: " + dir +
                               ": a change outside the log is not saved yet; a checkpoint must "
                               "complete first (call flush)");
  }
  if (fs_ != &fs || dir_ != dir) {
    // Another directory: nothing known of it yet.
    fs_ = &fs;
    dir_ = dir;
    active_seq_.reset();
    segment_.reset();
    unknown_tails_.clear();
  }
  if (!segment_) TARN_RETURN_IF_ERROR(open_locked(fs, dir));
  const std::string text = wal_record_to_json(record);
  auto n = segment_->append(text, full_sync ? SyncMode::kFull : SyncMode::kData);
  if (!n && segment_->tail_unknown()) unknown_tails_.insert(*active_seq_);
  return n;
}

void WalWriter::move_to(const std::string& dir, uint64_t active_seq) {
  concurrency::MutexLock lock(mu_);
  if (held_dir_ == dir) held_dir_.reset();
  if (dir_ != dir) return;  // the next append of `dir` reads the manifest
  segment_.reset();
  active_seq_ = active_seq;
}

void WalWriter::close() {
  concurrency::MutexLock lock(mu_);
  segment_.reset();
  active_seq_.reset();
}

void WalWriter::reset() {
  concurrency::MutexLock lock(mu_);
  fs_ = nullptr;
  dir_.clear();
  segment_.reset();
  active_seq_.reset();
  unknown_tails_.clear();
  held_dir_.reset();
}

void WalWriter::hold(const std::string& dir) {
  concurrency::MutexLock lock(mu_);
  held_dir_ = dir;
}

bool WalWriter::held(const std::string& dir) {
  concurrency::MutexLock lock(mu_);
  return held_dir_ == dir;
}

Result<void> replay_wal_segments(Fs& fs, const std::string& dir, const Manifest& m,
                                 const std::function<void(WalRecord&&)>& apply, bool sync) {
  if (m.wal_active_seq < m.wal_checkpoint_seq + 1 ||
      m.wal_checkpoint_seq == std::numeric_limits<uint64_t>::max()) {
    return ok();
  }
  // The live segments present, by number: a listing rather than a walk over
  // every live number, which a damaged manifest can make astronomically long.
  auto listing = fs.list_dir(dir);
  if (!listing) return failed("read_dir", listing.error());
  if (listing->entry_error) return failed("read_dir entry", *listing->entry_error);
  std::vector<uint64_t> live;
  for (const auto& name : listing->names) {
    auto seq = parse_wal_file_name(name);
    if (seq && *seq > m.wal_checkpoint_seq && *seq <= m.wal_active_seq &&
        name == wal_file_name(*seq)) {
      live.push_back(*seq);
    }
  }
  std::sort(live.begin(), live.end());

  std::vector<char> buf(1 << 20);
  for (const uint64_t seq : live) {
    const std::string path = join_path(dir, wal_file_name(seq));
    auto file = fs.open(path, OpenMode::kRead);
    if (!file) {
      if (is_not_found(file.error())) continue;
      return failed("open wal segment", file.error());
    }
    // The segment as long as it is now: nothing appends to it during a load.
    auto size = (*file)->size();
    if (!size) return failed("read wal segment", size.error());
    SegmentDecoder decoder(path, seq == m.wal_active_seq);
    for (uint64_t offset = 0; offset < *size;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), *size - offset));
      auto n = (*file)->read_at(offset, std::span<char>(buf.data(), want));
      if (!n) return failed("read wal segment", n.error());
      if (*n == 0) break;
      TARN_RETURN_IF_ERROR(decoder.feed(std::string_view(buf.data(), *n), apply));
      offset += *n;
    }
    auto torn = decoder.finish(apply);
    if (!torn) return std::move(torn).error();
    if (sync) {
      if (auto s = (*file)->data_sync(); !s) return failed("fdatasync wal segment", s.error());
    }
  }
  return ok();
}

Result<void> prune_wal_segments(Fs& fs, const std::string& dir, const Manifest& m) {
  auto listing = fs.list_dir(dir);
  if (!listing) return failed("read_dir", listing.error());
  for (const auto& name : listing->names) {
    auto seq = parse_wal_file_name(name);
    if (!seq || *seq > m.wal_checkpoint_seq) continue;
    if (auto r = fs.remove(join_path(dir, name)); !r) {
      return failed("remove old wal segment", r.error());
    }
  }
  if (listing->entry_error) return failed("read_dir entry", *listing->entry_error);
  return ok();
}

}  // namespace tarn_core::engine::persistence
