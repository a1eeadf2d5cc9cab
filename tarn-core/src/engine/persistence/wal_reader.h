#pragma once
// Reading a log segment back (the framing is in wal_writer.h): the segment's
// bytes are split into lines at "\n", a "\r" before the "\n" is dropped,
// each line is trimmed of Unicode white space and blank lines are skipped.
// The bytes after the last "\n" form the tail.
//
// Verdict on the tail: in the active segment it is a record whose append
// was cut short by a crash, never acknowledged, and ignored whatever it
// holds. In an earlier segment nothing was being appended, so the tail is
// read as one more line.
//
// The last non-blank line of the active segment is also ignored, although
// it ends with "\n", when it begins with "{" and does not end with "}": a
// record cut short by a crash between writing part of it and a newline (a
// record must end with "}", so such a line never parses). Anywhere else,
// and followed by any other non-blank line, it fails the replay.
//
// Thread safety: none; one reader per segment.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/persistence/wal_record.h"
#include "json/reader.h"
#include "result.h"

namespace tarn_core::engine::persistence {

// Splits a segment fed in pieces into its lines.
class LineSplitter {
 public:
  // Calls `on_line(std::string_view line)` (-> Result<void>) for every line
  // completed by `bytes`, without its "\n" or "\r\n". The first error of
  // `on_line` is returned and splitting stops.
  template <class OnLine>
  Result<void> feed(std::string_view bytes, OnLine&& on_line);
  // The bytes after the last "\n" fed so far.
  std::string_view tail() const { return pending_; }

 private:
  std::string pending_;
};

// Decodes the records of one segment, fed in pieces.
//
// Errors (internal): "read wal segment failed: {path}: line {n} is not
// valid UTF-8"; "parse wal record failed: {}" with the JSON reader's
// message. Records handed out before an error stay handed out.
class SegmentDecoder {
 public:
  using OnRecord = std::function<void(WalRecord&&)>;
  // `path` names the segment in messages; `is_active`: it receives appends.
  SegmentDecoder(std::string path, bool is_active)
      : path_(std::move(path)), is_active_(is_active) {}

  Result<void> feed(std::string_view bytes, const OnRecord& on_record);
  // Ends the segment. Returns whether a torn tail or a cut-short last line
  // was ignored.
  Result<bool> finish(const OnRecord& on_record);

 private:
  Result<void> decode_line(std::string_view line, const OnRecord& on_record);

  std::string path_;
  bool is_active_;
  uint64_t line_no_ = 0;
  // The parse error of the last non-blank line when, in the active
  // segment, it begins with "{" and does not end with "}": reported only
  // when another non-blank line follows.
  std::optional<TarnError> held_error_;
  LineSplitter splitter_;
  json::Parser parser_;
};

// A whole segment decoded at once.
struct DecodedSegment {
  std::vector<WalRecord> records;
  bool torn_tail_ignored = false;
};
Result<DecodedSegment> decode_segment(std::string_view bytes, bool is_active);

// The line as replay reads it: trimmed of leading and trailing Unicode
// white space; empty for a blank line.
std::string_view trim_line(std::string_view line);

template <class OnLine>
Result<void> LineSplitter::feed(std::string_view bytes, OnLine&& on_line) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      return ok();
    }
    std::string_view line = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    if (!pending_.empty()) {
      pending_.append(line);
      line = pending_;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    Result<void> r = on_line(line);
    pending_.clear();
    if (!r) return r;
  }
  return ok();
}

}  // namespace tarn_core::engine::persistence
