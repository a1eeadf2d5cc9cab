/*
 * Encodes and parses the pending-snapshot marker and checks its "files" list. It also turns a
 * marker into the names a load should try, and decides whether the marker still applies to a given
 * manifest. parse_pending_marker calls check_files, so snapshot_files can count on the documents
 * layout being complete. live_pending_marker reads "pending.json", parses it, and compares its (A,
 * C) numbers with the manifest. Markers without "files" go down a separate path with fixed
 * old-style names.
 */
#include "engine/persistence/pending.h"

#include <algorithm>
#include <limits>
#include <set>

#include "engine/persistence/layout.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarn_core::engine::persistence {
namespace {

constexpr std::string_view MEMBERS[] = {"number", "wal_active_seq", "wal_checkpoint_seq", "files"};
// The mask leaves bit 3 ("files") clear, so older markers without that member still parse and
// their files stay empty (nullopt).
constexpr json::RecordShape RECORD{"PendingMarker", MEMBERS, 0b0111};

constexpr std::string_view PREFIX = "pending";

TarnError marker_error(std::string_view detail) {
  return TarnError::invalid_argument("pending marker: " + std::string(detail));
}

// Checks that `files` names collection files, each once, with exactly one
// documents layout: "docs.json" alone, or "docs-0.json" .. "docs-{k-1}.json".
Result<void> check_files(const std::vector<std::string>& files) {
  std::set<std::string_view> seen;
  bool single = false;
  std::set<uint64_t> segments;
  for (const std::string& name : files) {
    // seen holds views into `files`, which outlives this function. A second copy of any name, such
    // as "docs.json" listed twice, is rejected.
    if (!seen.insert(name).second) return marker_error("file listed twice: " + name);
    if (name == DOCS_FILE) {
      single = true;
    } else if (auto i = parse_docs_segment_file(name)) {
      segments.insert(*i);
    } else if (name != SCHEMA_FILE && name != INVERTED_FILE && name != FTS_FILE &&
               name != CHANGED_VECTORS_FILE) {
      return marker_error("not a collection file: " + name);
    }
  }
  // segments is sorted and holds each number once, so highest + 1 == count exactly when it is
  // 0..k-1. For example, {0,1,2} gives 3 == 3; {0,2} gives 3 != 2; {1} gives 2 != 1.
  const bool run = !segments.empty() && *segments.rbegin() + 1 == segments.size();
  // With "docs.json" present, no segment may also be listed. Without it, the segments must form a
  // run; an empty list fails both checks.
  if (single ? !segments.empty() : !run) return marker_error("no single documents layout");
  return ok();
}

// The names of a marker of the older form (see the header).
std::string old_schema_file(uint64_t n) {
  return "pending-schema-" + std::to_string(n) + ".json";
}
std::string old_docs_file(uint64_t n) {
  return "pending-docs-" + std::to_string(n) + ".json";
}

}  // namespace

std::string staged_file(uint64_t n, std::string_view name) {
  // For example, staged_file(3, "docs.json") is "pending-3-docs.json".
  return "pending-" + std::to_string(n) + "-" + std::string(name);
}

bool is_pending_file(std::string_view name) {
  // Matches the marker itself, both forms of staged name and their ".tmp" siblings.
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
  // "files" is written only when present, so an older-form marker stays in the older form when
  // written back.
  if (marker.files) {
    w.key(MEMBERS[3]);
    w.begin_array();
    for (const auto& name : *marker.files) w.string(name);
    w.end_array();
  }
  w.end_object();
  return out;
}

Result<PendingMarker> parse_pending_marker(std::string_view text) {
  json::Parser parser;
  auto root = parser.parse(text);
  // JSON and shape errors get the "pending marker: " prefix.
  if (!root) return marker_error(root.error().message());
  PendingMarker m;
  uint64_t* slots[] = {&m.number, &m.wal_active_seq, &m.wal_checkpoint_seq};
  auto r = json::read_record(*root, RECORD, [&](size_t i, json::Element v) -> Result<void> {
    // Index 3 is handled before the slots lookup, because slots has only three entries.
    if (i == 3) {
      std::vector<std::string> files;
      // Every item must be a string; a single bad item fails the whole marker.
      TARN_RETURN_IF_ERROR(json::read_array(v, [&](json::Element item) -> Result<void> {
        auto name = json::read_string(item);
        if (!name) return std::move(name).error();
        files.emplace_back(*name);
        return ok();
      }));
      m.files = std::move(files);
      return ok();
    }
    auto n = json::read_u64(v);
    if (!n) return std::move(n).error();
    *slots[i] = *n;
    return ok();
  });
  if (!r) return marker_error(r.error().message());
  // Only new-form markers are checked; older ones have no list to check.
  if (m.files) TARN_RETURN_IF_ERROR(check_files(*m.files));
  return m;
}

SnapshotFiles snapshot_files(const PendingMarker& marker) {
  SnapshotFiles out;
  // An older marker gives a single fixed name for each file, with no live fallback and no index
  // maps.
  if (!marker.files) {
    out.schema = {old_schema_file(marker.number)};
    out.docs = {{old_docs_file(marker.number)}};
    return out;
  }
  const auto& files = *marker.files;
  // The staged name comes first, because after the commit each staged file is renamed over its
  // live name.
  auto staged_then_live = [&](std::string_view name) -> SnapshotFiles::Candidates {
    return {staged_file(marker.number, name), std::string(name)};
  };
  auto listed = [&](std::string_view name) {
    return std::find(files.begin(), files.end(), name) != files.end();
  };
  // When schema.json is not listed, the live schema.json already holds the snapshot's schema.
  out.schema = listed(SCHEMA_FILE) ? staged_then_live(SCHEMA_FILE)
                                   : SnapshotFiles::Candidates{std::string(SCHEMA_FILE)};
  if (listed(DOCS_FILE)) {
    out.docs.push_back(staged_then_live(DOCS_FILE));
  } else {
    // check_files: the segments listed are 0 .. k-1.
    for (uint64_t i = 0; listed(docs_segment_file(i)); ++i) {
      out.docs.push_back(staged_then_live(docs_segment_file(i)));
    }
  }
  // An index file that is not listed stays empty (nullopt), which means the snapshot has no map of
  // that kind.
  if (listed(INVERTED_FILE)) out.inverted = staged_then_live(INVERTED_FILE);
  if (listed(FTS_FILE)) out.fts = staged_then_live(FTS_FILE);
  if (listed(CHANGED_VECTORS_FILE)) out.changed_vectors = staged_then_live(CHANGED_VECTORS_FILE);
  return out;
}

Result<std::optional<PendingMarker>> live_pending_marker(Fs& fs, const std::string& dir,
                                                         const Manifest& m) {
  auto text = fs.read_file(join_path(dir, PENDING_FILE));
  if (!text) {
    if (is_not_found(text.error())) return std::optional<PendingMarker>{};
    // A marker that cannot be read might still be live, so this is reported as an error rather
    // than as "no marker".
    return TarnError::internal("read pending.json failed: " + text.error().message());
  }
  auto marker = parse_pending_marker(*text);
  if (!marker) return TarnError::internal("parse pending.json failed: " + marker.error().message());
  const uint64_t a = marker->wal_active_seq;
  // Live before the checkpoint saved its manifest: the manifest still holds the marker's own (A,
  // C).
  const bool unfinished =
      m.wal_active_seq == a && m.wal_checkpoint_seq == marker->wal_checkpoint_seq;
  // Live after the manifest save: the manifest is (A + 1, A). A == max is excluded so that A + 1
  // cannot overflow. With A=7 and C=5, the marker is live for (7,5) or (8,7).
  const bool saved = a != std::numeric_limits<uint64_t>::max() && m.wal_active_seq == a + 1 &&
                     m.wal_checkpoint_seq == a;
  // Any other pairing means the marker is stale and is reported as none.
  if (!unfinished && !saved) return std::optional<PendingMarker>{};
  return std::optional<PendingMarker>(std::move(marker).value());
}

}  // namespace tarn_core::engine::persistence
