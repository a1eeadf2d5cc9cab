#include "engine/persistence/wal.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "engine/persistence/layout.h"
#include "engine/persistence/wal_reader.h"
#include "engine/persistence/wal_writer.h"

namespace tarn_core::engine::persistence {
namespace {

// Raises the active number of a manifest whose active number is not above
// its checkpoint number past every segment in `dir`.
Result<Manifest> repair_active_seq(Fs& fs, const std::string& dir, Manifest m) {
  auto listing = fs.list_dir(dir);
  if (!listing) return failed("read_dir", listing.error());
  if (listing->entry_error) return failed("read_dir entry", *listing->entry_error);
  uint64_t highest = m.wal_checkpoint_seq;
  for (const auto& name : listing->names) {
    if (auto seq = parse_wal_file_name(name)) highest = std::max(highest, *seq);
  }
  if (highest == std::numeric_limits<uint64_t>::max()) {
    return TarnError::internal("open wal segment failed: " + dir +
                               ": no log sequence number left above the existing segments");
  }
  m.wal_active_seq = highest + 1;
  TARN_RETURN_IF_ERROR(save_manifest(fs, dir, m, true));
  return m;
}

}  // namespace

Result<uint64_t> append_wal_record(Fs& fs, const std::string& dir, const WalRecord& record,
                                   bool full_sync) {
  if (auto r = fs.create_dirs(dir); !r) return failed("create_dir_all", r.error());
  auto m = load_or_init_manifest(fs, dir);
  if (!m) return std::move(m).error();
  if (m->wal_active_seq <= m->wal_checkpoint_seq) {
    m = repair_active_seq(fs, dir, *m);
    if (!m) return std::move(m).error();
  }
  const std::string path = join_path(dir, wal_file_name(m->wal_active_seq));
  if (fs.is_tail_unknown(path)) return tail_unknown_error(path);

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
      if (!fs.remove(path)) fs.mark_tail_unknown(path);
      return failed("open wal segment", s.error());
    }
  }
  const std::string text = wal_record_to_json(record);

  auto kept = cut_torn_tail(**file, *length);
  if (!kept) return failed("append wal segment", kept.error());
  return append_line(fs, **file, *kept, text, full_sync ? SyncMode::kFull : SyncMode::kData);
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
    SegmentDecoder decoder(path, seq == m.wal_active_seq);
    for (uint64_t offset = 0;;) {
      auto n = (*file)->read_at(offset, buf);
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
