#include "service/write_road.h"

#include <cmath>
#include <utility>

#include "filter/parser.h"
#include "unicode/unicode.h"

namespace tarn_core::service {

namespace {

namespace p = engine::persistence;
using model::JsonValue;

enum class ValueFault { kNone, kNonFinite, kTooDeep };

// Recursion is bounded: a container deeper than `levels_left` stops the walk.
ValueFault check_value(const JsonValue& v, unsigned levels_left) {
  if (v.is_number_float()) {
    return std::isfinite(v.get<double>()) ? ValueFault::kNone : ValueFault::kNonFinite;
  }
  if (!v.is_structured()) return ValueFault::kNone;
  if (levels_left == 0) return ValueFault::kTooDeep;
  for (const JsonValue& child : v) {
    ValueFault f = check_value(child, levels_left - 1);
    if (f != ValueFault::kNone) return f;
  }
  return ValueFault::kNone;
}

// Checkpoints `c` into the handle's directory; on success resets the
// handle's counters and notes the directory's state.
// REQUIRES: the lock of the handle's engine collection, shared at least.
Result<void> checkpoint_now(Handle& h, const engine::Collection& c) {
  TARN_RETURN_IF_ERROR(c.checkpoint(h.io_dir()));
  h.ops_counter.store(0, std::memory_order_release);
  h.wal_bytes_counter.store(0, std::memory_order_release);
  h.engine().refresh_disk_mark(h.io_dir());
  return ok();
}

// Counts the call and checkpoints when the policy says so.
// REQUIRES: the exclusive lock of the handle's engine collection.
Result<void> maybe_checkpoint(Handle& h, const engine::Collection& c) {
  const uint64_t ops = h.ops_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
  const uint64_t bytes = h.wal_bytes_counter.load(std::memory_order_relaxed);
  if (!checkpoint_due(h.durability(), ops, bytes)) return ok();
  return checkpoint_now(h, c);
}

// Steps 2 (after the handle's read-only flag) to 6 of write_logged: the
// record logged, applied and counted. REQUIRES: the exclusive lock of the
// handle's engine collection, held as `c`.
Result<void> log_and_apply_locked(Handle& h, engine::Collection& c, p::WalRecord record) {
  TARN_RETURN_IF_ERROR(check_directory_held(h));
  if (c.read_only) return read_only_error();
  // A checkpoint that failed (after a schema or index change, or after
  // committing its snapshot) holds the log: try it again now. When it
  // fails again, the append below refuses the write.
  if (c.wal_held(h.io_dir())) (void)checkpoint_now(h, c);
  auto appended = c.append_wal_record(h.io_dir(), record, full_sync(h.durability().mode));
  if (!appended) return std::move(appended).error();
  h.wal_bytes_counter.fetch_add(*appended, std::memory_order_relaxed);
  c.apply_wal_record(std::move(record));
  h.engine().note_append(h.io_dir(), *appended);
  return maybe_checkpoint(h, c);
}

}  // namespace

Result<void> validate_write(const engine::Collection& c, std::span<const model::Doc> docs) {
  TARN_RETURN_IF_ERROR(c.validate_doc_vectors(docs));
  for (const model::Doc& doc : docs) {
    for (const auto& [name, value] : doc.fields) {
      switch (check_value(value, MAX_FIELD_NESTING)) {
        case ValueFault::kNone:
          break;
        case ValueFault::kNonFinite:
          return TarnError::invalid_argument("non-finite field value for doc '" + doc.id +
                                             "' field '" + name + "'");
        case ValueFault::kTooDeep:
          return TarnError::invalid_argument("field value nested too deeply for doc '" + doc.id +
                                             "' field '" + name + "': more than " +
                                             std::to_string(MAX_FIELD_NESTING) + " levels");
      }
    }
  }
  return ok();
}

Result<void> write_logged(Handle& h, p::WalRecord record) {
  TARN_RETURN_IF_ERROR(check_owned_here(h));
  return with_write_lock(h.engine(), [&](engine::Collection& c) -> Result<void> {
    if (record.op != p::WalRecord::Op::kDelete)
      TARN_RETURN_IF_ERROR(validate_write(c, record.docs));
    if (h.read_only()) return read_only_error();
    return log_and_apply_locked(h, c, std::move(record));
  });
}

Result<void> insert_docs(Handle& h, std::vector<model::Doc> docs) {
  return write_logged(h, p::WalRecord::insert(std::move(docs)));
}

Result<void> upsert_docs(Handle& h, std::vector<model::Doc> docs) {
  return write_logged(h, p::WalRecord::upsert(std::move(docs)));
}

Result<void> update_docs(Handle& h, std::vector<model::Doc> docs) {
  return write_logged(h, p::WalRecord::update(std::move(docs)));
}

Result<void> delete_ids(Handle& h, std::vector<std::string> ids) {
  return write_logged(h, p::WalRecord::remove(std::move(ids)));
}

Result<uint64_t> delete_by_filter(Handle& h, std::string_view filter) {
  if (h.read_only()) return read_only_error();
  if (unicode::trim(filter).empty()) return uint64_t{0};
  // Parsed once, before anything else is checked; the selection below
  // matches with this parse.
  auto parsed = filter::parse_filter(filter);
  if (!parsed) return TarnError(parsed.error().kind(), parsed.error().to_string());
  TARN_RETURN_IF_ERROR(check_owned_here(h));
  return with_write_lock(h.engine(), [&](engine::Collection& c) -> Result<uint64_t> {
    std::vector<std::string> ids = c.ids_matching(*parsed);
    if (ids.empty()) return uint64_t{0};
    const uint64_t count = ids.size();
    TARN_RETURN_IF_ERROR(log_and_apply_locked(h, c, p::WalRecord::remove(std::move(ids))));
    return count;
  });
}

Result<void> flush(Handle& h, const CancelPoll& poll) {
  if (h.read_only()) return read_only_error();
  TARN_RETURN_IF_ERROR(check_owned_here(h));
  EngineCollection& e = h.engine();
  return run_cancellable(poll, [&] {
    return with_read_lock(e, [&](const engine::Collection& c) -> Result<void> {
      TARN_RETURN_IF_ERROR(check_directory_held(h));
      return checkpoint_now(h, c);
    });
  });
}

}  // namespace tarn_core::service
