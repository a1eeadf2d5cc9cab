#include "engine/persistence/wal_writer.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tarn_core::engine::persistence {

TarnError tail_unknown_error(const std::string& path) {
  return TarnError::internal("append wal segment failed: " + path +
                             ": an earlier sync of this segment failed; a checkpoint must move "
                             "the log to a new segment");
}

Result<uint64_t> cut_torn_tail(File& segment, uint64_t length) {
  if (length == 0) return length;
  // Scan backwards in blocks: a torn record can be large, the usual case is
  // a segment that already ends with "\n" (one byte read).
  constexpr uint64_t BLOCK = 64 * 1024;
  std::vector<char> buf;
  uint64_t end = length;
  bool first = true;
  while (end > 0) {
    uint64_t take = first ? 1 : std::min(BLOCK, end);
    first = false;
    buf.resize(take);
    auto n = segment.read_at(end - take, buf);
    if (!n) return std::move(n).error();
    if (*n != take) {
      return TarnError::internal(segment.path() + ": file shorter than its size while read");
    }
    auto it = std::find(buf.rbegin(), buf.rend(), '\n');
    if (it != buf.rend()) {
      uint64_t keep = end - static_cast<uint64_t>(it - buf.rbegin());
      if (keep == length) return length;
      TARN_RETURN_IF_ERROR(segment.truncate(keep));
      return keep;
    }
    end -= take;
  }
  TARN_RETURN_IF_ERROR(segment.truncate(0));
  return uint64_t{0};
}

Result<uint64_t> SegmentWriter::append(std::string_view record, SyncMode sync) {
  if (tail_unknown_) return tail_unknown_error(path());
  // Record and newline in one buffer and one write-all: the record never
  // sits on disk without its end of line for longer than the write itself.
  std::string line;
  line.reserve(record.size() + 1);
  line.append(record);
  line.push_back('\n');

  if (auto w = file_->write(line); !w) {
    // The write may have stored a prefix. Cut it off so the segment ends
    // with a whole line again; if even that fails, its tail is unknown.
    if (!file_->truncate(length_)) tail_unknown_ = true;
    return TarnError::internal("append wal segment failed: " + w.error().message());
  }
  auto s = sync == SyncMode::kFull ? file_->sync() : file_->data_sync();
  if (!s) {
    // After a failed sync the kernel may have dropped the dirty pages or
    // written some of them: the disk holds an unknown part of this line.
    // The cut below keeps this process's view whole, but a later sync could
    // not vouch for bytes around it, so appends to this segment stop here.
    // The record was not acknowledged; after a crash replay reads it if it
    // reached the disk whole and ignores it if it is torn.
    (void)file_->truncate(length_);
    tail_unknown_ = true;
    return TarnError::internal(std::string(sync == SyncMode::kFull ? "fsync" : "fdatasync") +
                               " wal segment failed: " + s.error().message());
  }
  length_ += line.size();
  return static_cast<uint64_t>(line.size());
}

}  // namespace tarn_core::engine::persistence
