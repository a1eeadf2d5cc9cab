#include "engine/persistence/pending.h"

#include <vector>

#include "engine/collection.h"
#include "engine/persistence/docs_file.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarn_core::engine::persistence {
namespace {

constexpr std::string_view MEMBERS[] = {"number", "wal_active_seq", "wal_checkpoint_seq"};
constexpr json::RecordShape RECORD{"PendingMarker", MEMBERS, 0b111};

constexpr std::string_view PREFIX = "pending";

Result<void> sync_directory(Fs& fs, const std::string& dir) {
  if (auto r = fs.sync_dir(dir); !r) return failed("sync directory", r.error());
  return ok();
}

}  // namespace

std::string pending_schema_file(uint64_t n) {
  return "pending-schema-" + std::to_string(n) + ".json";
}

std::string pending_docs_file(uint64_t n) {
  return "pending-docs-" + std::to_string(n) + ".json";
}

bool is_pending_file(std::string_view name) {
  return name.starts_with(PREFIX) && (name.ends_with(".json") || name.ends_with(".tmp"));
}

std::string pending_marker_to_json(const PendingMarker& marker) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key(MEMBERS[0]);
  w.u64(marker.number);
  w.key(MEMBERS[1]);
  w.u64(marker.wal_active_seq);
  w.key(MEMBERS[2]);
  w.u64(marker.wal_checkpoint_seq);
  w.end_object();
  return out;
}

Result<PendingMarker> parse_pending_marker(std::string_view text) {
  json::Parser parser;
  auto root = parser.parse(text);
  if (!root) return TarnError::invalid_argument("pending marker: " + root.error().message());
  PendingMarker m;
  uint64_t* slots[] = {&m.number, &m.wal_active_seq, &m.wal_checkpoint_seq};
  auto r = json::read_record(*root, RECORD, [&](size_t i, json::Element v) -> Result<void> {
    auto n = json::read_u64(v);
    if (!n) return std::move(n).error();
    *slots[i] = *n;
    return ok();
  });
  if (!r) return TarnError::invalid_argument("pending marker: " + r.error().message());
  return m;
}

Result<std::optional<PendingMarker>> live_pending_marker(Fs& fs, const std::string& dir,
                                                         const Manifest& m) {
  auto text = fs.read_file(join_path(dir, PENDING_FILE));
  if (!text) {
    if (is_not_found(text.error())) return std::optional<PendingMarker>{};
    return TarnError::internal("read pending.json failed: " + text.error().message());
  }
  auto marker = parse_pending_marker(*text);
  if (!marker) return TarnError::internal("parse pending.json failed: " + marker.error().message());
  if (marker->wal_active_seq != m.wal_active_seq ||
      marker->wal_checkpoint_seq != m.wal_checkpoint_seq) {
    return std::optional<PendingMarker>{};
  }
  return std::optional<PendingMarker>(*marker);
}

Result<void> commit_pending_snapshot(Fs& fs, const Collection& c, const std::string& dir,
                                     std::string_view schema_text, const PendingMarker& marker) {
  TARN_RETURN_IF_ERROR(
      atomic_write(fs, join_path(dir, pending_schema_file(marker.number)), schema_text, true));
  std::vector<const model::Doc*> all;
  all.reserve(c.docs().size());
  for (const auto& d : c.docs()) all.push_back(&d);
  TARN_RETURN_IF_ERROR(write_docs_file(fs, join_path(dir, pending_docs_file(marker.number)), all));
  // Both names durable before the marker can be: a marker that survives a
  // crash must never name a file that did not.
  TARN_RETURN_IF_ERROR(sync_directory(fs, dir));
  TARN_RETURN_IF_ERROR(
      atomic_write(fs, join_path(dir, PENDING_FILE), pending_marker_to_json(marker), true));
  return sync_directory(fs, dir);
}

Result<void> remove_pending_files(Fs& fs, const std::string& dir) {
  auto listing = fs.list_dir(dir);
  if (!listing) return failed("read_dir", listing.error());
  if (listing->entry_error) return failed("read_dir", *listing->entry_error);
  bool any = false;
  for (const auto& name : listing->names) any = any || is_pending_file(name);
  if (!any) return ok();
  // The marker goes first and durably: a marker left behind without its
  // snapshot files would make the load fail.
  if (auto r = remove_if_present(fs, join_path(dir, PENDING_FILE)); !r) {
    return failed("remove pending file", r.error());
  }
  TARN_RETURN_IF_ERROR(sync_directory(fs, dir));
  for (const auto& name : listing->names) {
    if (!is_pending_file(name) || name == PENDING_FILE) continue;
    if (auto r = remove_if_present(fs, join_path(dir, name)); !r) {
      return failed("remove pending file", r.error());
    }
  }
  return sync_directory(fs, dir);
}

}  // namespace tarn_core::engine::persistence
