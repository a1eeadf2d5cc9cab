#include "engine/persistence/wal_record.h"

#include <optional>

#include "json/writer.h"
#include "model/doc_json.h"

namespace tarn_core::engine::persistence {
namespace {

constexpr std::string_view OP_NAMES[] = {"insert", "upsert", "update", "delete"};
constexpr std::string_view OP_ONLY[] = {"op"};
constexpr std::string_view WITH_DOCS[] = {"op", "docs"};
constexpr std::string_view WITH_IDS[] = {"op", "ids"};
constexpr json::RecordSpec OP_SPEC{"WalRecord", OP_ONLY, 0b1};
constexpr json::RecordSpec DOCS_SPEC{"WalRecord", WITH_DOCS, 0b11};
constexpr json::RecordSpec IDS_SPEC{"WalRecord", WITH_IDS, 0b11};

}  // namespace

std::string wal_record_to_json(const WalRecord& record) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("op");
  w.string(OP_NAMES[static_cast<size_t>(record.op)]);
  if (record.op == WalRecord::Op::kDelete) {
    w.key("ids");
    w.begin_array();
    for (const auto& id : record.ids) w.string(id);
    w.end_array();
  } else {
    w.key("docs");
    w.begin_array();
    for (const auto& doc : record.docs) model::write_doc(w, doc);
    w.end_array();
  }
  w.end_object();
  return out;
}

Result<WalRecord> read_wal_record(json::Element e) {
  // First the tag alone (the payload's meaning depends on it), then the
  // tag with its payload, so that a repeated key of the other operation's
  // payload is skipped like any unknown key.
  if (!e.is_object()) return json::invalid_type(e, "a WalRecord object");
  std::optional<WalRecord::Op> op;
  auto tag = json::read_record(e, OP_SPEC, [&](size_t, json::Element v) -> Result<void> {
    auto name = json::read_string(v);
    if (!name) return std::move(name).error();
    for (size_t i = 0; i < std::size(OP_NAMES); ++i) {
      if (*name == OP_NAMES[i]) {
        op = static_cast<WalRecord::Op>(i);
        return ok();
      }
    }
    return json::unknown_variant(*name, OP_NAMES);
  });
  if (!tag) return std::move(tag).error();

  WalRecord record;
  record.op = *op;
  const bool is_delete = record.op == WalRecord::Op::kDelete;
  auto r = json::read_record(e, is_delete ? IDS_SPEC : DOCS_SPEC,
                             [&](size_t member, json::Element v) -> Result<void> {
                               if (member == 0) return ok();  // the tag, read above
                               if (!is_delete) {
                                 auto docs = model::read_doc_list(v);
                                 if (!docs) return std::move(docs).error();
                                 record.docs = std::move(docs).value();
                                 return ok();
                               }
                               return json::read_array(v, [&](json::Element id) -> Result<void> {
                                 return json::read_string(id, record.ids.emplace_back());
                               });
                             });
  if (!r) return std::move(r).error();
  return record;
}

Result<WalRecord> parse_wal_record(json::Parser& parser, std::string_view text) {
  auto root = parser.parse(text);
  if (!root) return std::move(root).error();
  return read_wal_record(*root);
}

}  // namespace tarn_core::engine::persistence
