/*
 * Turns a Manifest into pretty JSON and back, and reads and writes it as "manifest.json" in a
 * directory. Both the writer and the parser take their key names from MEMBERS, so member index i
 * means the same field in both. save_manifest writes the whole text in one atomic write. The two
 * loaders share read_existing, which tells a missing file (no manifest) apart from any other read
 * or parse failure (an error). Only load_or_init_manifest writes a zero manifest for a missing
 * file.
 */
#include "engine/persistence/manifest.h"

#include <optional>

#include "engine/persistence/layout.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarn_core::engine::persistence {
namespace {

constexpr std::string_view MEMBERS[] = {"wal_active_seq", "wal_checkpoint_seq",
                                        "wal_ops_since_checkpoint", "wal_bytes_since_checkpoint"};
// Bit i of the mask goes with MEMBERS[i]; all four bits are set here, which matches the header's
// rule that every key is required.
constexpr json::RecordShape RECORD{"Manifest", MEMBERS, 0b1111};

}  // namespace

std::string manifest_to_json(const Manifest& m) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key(MEMBERS[0]);
  w.u64(m.wal_active_seq);
  w.key(MEMBERS[1]);
  w.u64(m.wal_checkpoint_seq);
  w.key(MEMBERS[2]);
  w.u64(m.wal_ops_since_checkpoint);
  w.key(MEMBERS[3]);
  w.u64(m.wal_bytes_since_checkpoint);
  w.end_object();
  return out;
}

Result<Manifest> parse_manifest(std::string_view text) {
  json::Parser parser;
  auto root = parser.parse(text);
  // The reader's error is passed on unchanged, with no prefix added.
  if (!root) return std::move(root).error();
  Manifest m;
  // The slots are listed in MEMBERS order, because read_record passes each value with its member
  // index.
  uint64_t* slots[] = {&m.wal_active_seq, &m.wal_checkpoint_seq, &m.wal_ops_since_checkpoint,
                       &m.wal_bytes_since_checkpoint};
  // Any value that is not an unsigned 64-bit integer fails the whole parse, so a partly filled
  // Manifest is never returned.
  auto r = json::read_record(*root, RECORD, [&](size_t i, json::Element v) -> Result<void> {
    auto n = json::read_u64(v);
    if (!n) return std::move(n).error();
    *slots[i] = *n;
    return ok();
  });
  if (!r) return std::move(r).error();
  return m;
}

Result<void> save_manifest(Fs& fs, const std::string& dir, const Manifest& m, bool sync) {
  return atomic_write(fs, join_path(dir, MANIFEST_FILE), manifest_to_json(m), sync);
}

namespace {

// The manifest of `dir`, or none when the file does not exist.
Result<std::optional<Manifest>> read_existing(Fs& fs, const std::string& dir) {
  auto text = fs.read_file(join_path(dir, MANIFEST_FILE));
  if (!text) {
    // Only a not-found error means "no manifest". Any other failure is an error, so an unreadable
    // file is never treated as absent.
    if (is_not_found(text.error())) return std::optional<Manifest>();
    return TarnError::internal("read manifest failed: " + text.error().message());
  }
  auto m = parse_manifest(*text);
  // A file that exists but does not parse is also an internal error, never "missing".
  if (!m) return TarnError::internal("parse manifest failed: " + m.error().message());
  return std::optional<Manifest>(*m);
}

}  // namespace

Result<Manifest> load_or_init_manifest(Fs& fs, const std::string& dir) {
  auto m = read_existing(fs, dir);
  if (!m) return std::move(m).error();
  // An existing manifest is returned as it is, even when all its numbers are zero.
  if (*m) return **m;
  Manifest zero;
  // The zero manifest is saved and synced before it is returned, so later loads find a file.
  TARN_RETURN_IF_ERROR(save_manifest(fs, dir, zero, true));
  return zero;
}

Result<Manifest> read_manifest_or_zero(Fs& fs, const std::string& dir) {
  auto m = read_existing(fs, dir);
  if (!m) return std::move(m).error();
  // A missing file reads as Manifest{} (all zeros), and nothing is written.
  return m->value_or(Manifest{});
}

}  // namespace tarn_core::engine::persistence
