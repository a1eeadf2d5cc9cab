#include "engine/persistence/wal_reader.h"

#include <simdjson.h>

#include <utility>

#include "unicode/unicode.h"

namespace tarn_core::engine::persistence {

std::string_view trim_line(std::string_view line) {
  return unicode::trim(line);
}

Result<void> SegmentDecoder::decode_line(std::string_view line, const OnRecord& on_record) {
  ++line_no_;
  if (!simdjson::validate_utf8(line.data(), line.size())) {
    return TarnError::internal("read wal segment failed: " + path_ + ": line " +
                               std::to_string(line_no_) + " is not valid UTF-8");
  }
  line = trim_line(line);
  if (line.empty()) return ok();
  // A line held back is not the last one after all.
  if (held_error_) return *std::exchange(held_error_, std::nullopt);
  auto record = parse_wal_record(parser_, line);
  if (!record) {
    TarnError error = TarnError::internal("parse wal record failed: " + record.error().message());
    if (is_active_ && line.front() == '{' && line.back() != '}') {
      held_error_ = std::move(error);
      return ok();
    }
    return error;
  }
  on_record(std::move(record).value());
  return ok();
}

Result<void> SegmentDecoder::feed(std::string_view bytes, const OnRecord& on_record) {
  return splitter_.feed(bytes, [&](std::string_view line) { return decode_line(line, on_record); });
}

Result<bool> SegmentDecoder::finish(const OnRecord& on_record) {
  std::string_view tail = splitter_.tail();
  if (!tail.empty() && !is_active_) {
    // Nothing appends to an earlier segment, so its last line counts in full.
    TARN_RETURN_IF_ERROR(decode_line(tail, on_record));
    return false;
  }
  // The active segment's unterminated last line is an append cut short by a
  // crash: it was never acknowledged, whatever it holds, so it is dropped.
  // A held line is dropped too unless that tail holds more than blanks.
  if (held_error_ && !trim_line(tail).empty()) return *std::exchange(held_error_, std::nullopt);
  const bool ignored = !tail.empty() || held_error_.has_value();
  held_error_.reset();
  return ignored;
}

Result<DecodedSegment> decode_segment(std::string_view bytes, bool is_active) {
  DecodedSegment out;
  SegmentDecoder decoder("segment", is_active);
  auto collect = [&](WalRecord&& r) { out.records.push_back(std::move(r)); };
  TARN_RETURN_IF_ERROR(decoder.feed(bytes, collect));
  auto torn = decoder.finish(collect);
  if (!torn) return std::move(torn).error();
  out.torn_tail_ignored = *torn;
  return out;
}

}  // namespace tarn_core::engine::persistence
