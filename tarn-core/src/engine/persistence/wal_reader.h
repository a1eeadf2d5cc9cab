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
// Thread safety: none; one reader per segment.

#include <cstdint>
#include <string>
#include <string_view>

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
