#pragma once
// WalRecord: one logged document write, one line of a log segment.
//
//   record := {"op": "insert" | "upsert" | "update", "docs": [Doc, ...]}
//           | {"op": "delete", "ids": [string, ...]}
//
// Written compact, "op" first and the payload second. Read with the keys in
// any order: "op" must be present and name one of the four operations, the
// operation's payload key must be present exactly once, other keys are
// skipped (the other operation's payload key included).
// Thread safety: plain values and pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "model/doc.h"
#include "model/float_arena.h"
#include "result.h"

namespace tarn_core::engine::persistence {

struct WalRecord {
  enum class Op { kInsert, kUpsert, kUpdate, kDelete };

  static WalRecord insert(std::vector<model::Doc> docs) {
    return {Op::kInsert, std::move(docs), {}, {}};
  }
  static WalRecord upsert(std::vector<model::Doc> docs) {
    return {Op::kUpsert, std::move(docs), {}, {}};
  }
  static WalRecord update(std::vector<model::Doc> docs) {
    return {Op::kUpdate, std::move(docs), {}, {}};
  }
  static WalRecord remove(std::vector<std::string> ids) {
    return {Op::kDelete, {}, std::move(ids), {}};
  }

  Op op = Op::kInsert;
  std::vector<model::Doc> docs;  // insert, upsert, update (patches)
  std::vector<std::string> ids;  // delete
  // A record read from a log: the floats its documents' dense vectors
  // borrow (model/float_arena.h), so applying it leaves no freed buffer
  // beside the stored documents. Take the documents out only into a
  // document store (which copies what it keeps) while the record lives.
  model::FloatArenas arenas;
};

// The compact JSON text of `record`, without a newline.
std::string wal_record_to_json(const WalRecord& record);
// Reads a record from one parsed line. Errors (invalid argument): the JSON
// reader's "missing field `op`", "unknown variant `{}`, expected one of
// ...", "missing field `docs`" / "`ids`", "duplicate field `{}`", and the
// document readers' errors, unchanged.
Result<WalRecord> read_wal_record(json::Element e);
// A line longer than this is not parsed at once: one parse holds about
// fifteen times its text in memory and cannot take 4 GiB, and a single large
// batch written by one call must still replay.
inline constexpr size_t WAL_WHOLE_PARSE_MAX = size_t{16} << 20;

// Parses and reads one line's text with `parser`. A text longer than
// `whole_parse_max` is read in pieces: its members are found by the
// structural scanner (json/array_scanner.h), the documents are read like a
// documents file, in chunks of at most that size (model/doc_array.h), the
// ids likewise. The record is the same either way; for a text that is not
// valid JSON the error may name a different fault than one parse would.
Result<WalRecord> parse_wal_record(json::Parser& parser, std::string_view text,
                                   size_t whole_parse_max = WAL_WHOLE_PARSE_MAX);

}  // namespace tarn_core::engine::persistence
