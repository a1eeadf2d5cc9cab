#pragma once
// Framing of log records in a segment file: one record per line, each line
// ended by "\n". The writer knows nothing of records or collections; it
// appends one line to an open segment and keeps the segment a sequence of
// whole lines:
//
//   segment := line*  [torn tail]
//   line    := record-json "\n"
//
// A torn tail (bytes after the last "\n") is what a crash in the middle of
// an append leaves. It was never acknowledged, so it is cut off before the
// next append (cut_torn_tail) and ignored by replay (wal_reader.h), as is a
// last line that begins a record and was cut short before its end.
//
// Thread safety: none; the caller serialises appends to one segment.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/persistence/files.h"
#include "result.h"

namespace tarn_core::engine::persistence {

// The refusal of an append to a segment whose tail is unknown:
// "append wal segment failed: {path}: an earlier sync of this segment
// failed; a checkpoint must move the log to a new segment".
TarnError tail_unknown_error(const std::string& path);

enum class SyncMode { kFull, kData };  // fsync, fdatasync

// Cuts `segment` back to just after its last "\n" (to empty when it has
// none), and then before its last line holding more than blanks when that
// line begins with "{" and does not end with "}" (a record cut short, which
// replay ignores as the last line but refuses anywhere else); returns the
// new length. Other segments are left alone. `length` is its current length.
// Errors: the file's read or truncate error, unchanged.
Result<uint64_t> cut_torn_tail(File& segment, uint64_t length);

// One open segment and its length, appended to line by line. The length is
// kept here, so an append neither asks the file for it nor re-opens it.
class SegmentWriter {
 public:
  // Takes over `segment`, open for appending, whose length is `length`.
  // REQUIRES: the segment holds whole lines only (cut_torn_tail).
  SegmentWriter(std::unique_ptr<File> segment, uint64_t length)
      : file_(std::move(segment)), length_(length) {}

  // Appends `record` and "\n" in one buffer, then syncs the segment.
  // Returns the bytes appended (record size + 1).
  // On a failed write the segment is cut back to its former length. On a
  // failed sync it is cut back too, but the bytes the sync covered may or
  // may not have reached the disk, so its tail is unknown and every later
  // append is refused (tail_unknown_error); the same holds when the cut
  // back after a failed write fails.
  // Errors: "append wal segment failed: {}" for the write and the refusal,
  // "fsync wal segment failed: {}" or "fdatasync wal segment failed: {}"
  // for the sync.
  Result<uint64_t> append(std::string_view record, SyncMode sync);

  const std::string& path() const { return file_->path(); }
  uint64_t length() const { return length_; }
  // True once a sync or a cut back failed: the segment takes no more lines.
  bool tail_unknown() const { return tail_unknown_; }

 private:
  std::unique_ptr<File> file_;
  uint64_t length_;
  bool tail_unknown_ = false;
};

}  // namespace tarn_core::engine::persistence
