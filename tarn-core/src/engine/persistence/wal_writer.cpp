#include "engine/persistence/wal_writer.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "engine/persistence/wal_reader.h"

namespace tarn_core::engine::persistence {

TarnError tail_unknown_error(const std::string& path) {
  return TarnError::internal("append wal segment failed: " + path +
                             ": an earlier sync of this segment failed; a checkpoint must move "
                             "the log to a new segment");
}

namespace {

constexpr uint64_t SCAN_BLOCK = 64 * 1024;

// Reads [offset, offset + buf.size()) of `segment` into `buf` whole.
Result<void> read_exactly(File& segment, uint64_t offset, std::span<char> buf) {
  auto n = segment.read_at(offset, buf);
  if (!n) return std::move(n).error();
  if (*n != buf.size()) {
    return TarnError::internal(segment.path() + ": file shorter than its size while read");
  }
  return ok();
}

// Cuts `segment` back to just after its last "\n"; returns the new length.
Result<uint64_t> cut_after_last_newline(File& segment, uint64_t length) {
  // Scan backwards in blocks: a torn record can be large, the usual case is
  // a segment that already ends with "\n" (one byte read).
  std::vector<char> buf;
  uint64_t end = length;
  bool first = true;
  while (end > 0) {
    const uint64_t take = first ? 1 : std::min(SCAN_BLOCK, end);
    first = false;
    buf.resize(take);
    TARN_RETURN_IF_ERROR(read_exactly(segment, end - take, buf));
    auto it = std::find(buf.rbegin(), buf.rend(), '\n');
    if (it != buf.rend()) {
      const uint64_t keep = end - static_cast<uint64_t>(it - buf.rbegin());
      if (keep == length) return length;
      TARN_RETURN_IF_ERROR(segment.truncate(keep));
      return keep;
    }
    end -= take;
  }
  TARN_RETURN_IF_ERROR(segment.truncate(0));
  return uint64_t{0};
}

// The segment ends with "\n". Replay ignores its last line holding more than
// blanks when that line begins with "{" and does not end with "}" (a record
// cut short); a record appended after it would leave it in the middle,
// where replay refuses it. So such a line is cut off, with the blank lines
// after it.
Result<uint64_t> cut_ignored_last_line(File& segment, uint64_t length) {
  std::string tail;  // the bytes [from, length)
  uint64_t from = length;
  uint64_t block = 4096;  // doubled per read: a record line can be large
  while (true) {
    // Lines of `tail` from the last: each ends at `line_end` (its "\n").
    size_t line_end = tail.empty() ? 0 : tail.size() - 1;
    while (!tail.empty()) {
      const size_t newline = line_end == 0 ? std::string::npos : tail.rfind('\n', line_end - 1);
      if (newline == std::string::npos && from > 0) break;  // its start is not read yet
      const size_t start = newline == std::string::npos ? 0 : newline + 1;
      const std::string_view line =
          trim_line(std::string_view(tail).substr(start, line_end - start));
      if (!line.empty()) {
        if (line.front() != '{' || line.back() == '}') return length;
        const uint64_t keep = from + start;
        TARN_RETURN_IF_ERROR(segment.truncate(keep));
        return keep;
      }
      if (newline == std::string::npos) return length;  // blanks only
      line_end = newline;
    }
    // Read the block before `from` and look again.
    const uint64_t take = std::min(block, from);
    std::string before(take, '\0');
    TARN_RETURN_IF_ERROR(read_exactly(segment, from - take, before));
    tail.insert(0, before);
    from -= take;
    block *= 2;
  }
}

}  // namespace

Result<uint64_t> cut_torn_tail(File& segment, uint64_t length) {
  if (length == 0) return length;
  auto whole = cut_after_last_newline(segment, length);
  if (!whole || *whole == 0) return whole;
  return cut_ignored_last_line(segment, *whole);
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
