// Fuzzes the log segment decoder. Any bytes decode to records or to an
// internal error; feeding the same bytes in pieces decodes the same; the
// active segment ignores an unterminated last line whatever it holds, so
// appending bytes without a newline never changes its records; and every
// decoded record, written again and read back, is the same record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/persistence/wal_reader.h"
#include "engine/persistence/wal_record.h"
#include "fuzz_util.h"

namespace {

using namespace tarn_core;
using namespace tarn_core::engine::persistence;

std::string canon(const WalRecord& r) {
  std::string out = std::to_string(static_cast<int>(r.op)) + ":";
  for (const auto& d : r.docs) out += tarn_fuzz::canonical(d) + ",";
  out += "|";
  for (const auto& id : r.ids) out += json::to_text(id) + ",";
  return out;
}

std::string outcome(const Result<DecodedSegment>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out = r->torn_tail_ignored ? "torn\n" : "whole\n";
  for (const auto& rec : r->records) out += canon(rec) + "\n";
  return out;
}

// Decodes `bytes` fed in pieces of sizes drawn from `seed`.
std::string in_pieces(std::string_view bytes, bool active, uint8_t seed) {
  DecodedSegment out;
  SegmentDecoder decoder("segment", active);
  auto collect = [&](WalRecord&& r) { out.records.push_back(std::move(r)); };
  size_t step = seed % 13 + 1;
  Result<void> fed = ok();
  for (size_t pos = 0; pos < bytes.size() && fed;) {
    const size_t n = std::min(step, bytes.size() - pos);
    fed = decoder.feed(bytes.substr(pos, n), collect);
    pos += n;
    step = step * 7 % 31 + 1;
  }
  if (!fed) return outcome(Result<DecodedSegment>(fed.error()));
  auto torn = decoder.finish(collect);
  if (!torn) return outcome(Result<DecodedSegment>(torn.error()));
  out.torn_tail_ignored = *torn;
  return outcome(Result<DecodedSegment>(std::move(out)));
}

}  // namespace

// Each line read in pieces (as a line too long for one parse is) gives the
// same record as one parse, or fails as it does.
void check_in_pieces(std::string_view bytes) {
  json::Parser parser;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = trim_line(bytes.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    auto whole = parse_wal_record(parser, line);
    const std::string expected = whole ? canon(*whole) : "error";
    for (size_t limit : {size_t{0}, size_t{16}}) {
      auto pieces = parse_wal_record(parser, line, limit);
      FUZZ_CHECK((pieces ? canon(*pieces) : "error") == expected,
                 std::string(line) + "\n" + (pieces ? "" : pieces.error().message()));
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t seed = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_in_pieces(bytes);
  for (bool active : {false, true}) {
    auto whole = decode_segment(bytes, active);
    if (!whole) {
      FUZZ_CHECK(whole.error().kind() == ErrorKind::Internal, whole.error().message());
      const std::string& m = whole.error().message();
      FUZZ_CHECK(
          m.starts_with("parse wal record failed: ") || m.starts_with("read wal segment failed: "),
          m);
    }
    FUZZ_CHECK(in_pieces(bytes, active, seed) == outcome(whole), outcome(whole));
    // A last whole line that begins a record and stops short (which replay
    // ignores even though it ends with a newline) is cut by the writer
    // before it appends, so no tail ever follows it.
    const size_t last_newline = bytes.rfind('\n');
    const auto whole_lines =
        decode_segment(bytes.substr(0, last_newline == bytes.npos ? 0 : last_newline + 1), true);
    const bool cut_short_last_line = whole_lines && whole_lines->torn_tail_ignored;
    if (active && !cut_short_last_line) {
      // A tail that a crash cut short, whatever its bytes.
      std::string more(bytes);
      if (!more.empty() && more.back() != '\n') {
        // Already a tail: growing it changes nothing.
        more += "\xff{\"op\"";
      } else {
        more += "{\"op\":\"delete\",\"ids\":[";
      }
      auto torn = decode_segment(more, true);
      if (whole) {
        FUZZ_CHECK(torn, outcome(torn));
        FUZZ_CHECK(torn->torn_tail_ignored, outcome(torn));
        FUZZ_CHECK(torn->records.size() == whole->records.size(), outcome(torn));
      }
    }
    if (!whole) continue;
    for (const auto& rec : whole->records) {
      const std::string line = wal_record_to_json(rec);
      FUZZ_CHECK(line.find('\n') == std::string::npos, line);
      auto again = decode_segment(line + "\n", true);
      FUZZ_CHECK(again && again->records.size() == 1, line + "\n" + outcome(again));
      FUZZ_CHECK(canon(again->records[0]) == canon(rec), line);
    }
  }
  return 0;
}
