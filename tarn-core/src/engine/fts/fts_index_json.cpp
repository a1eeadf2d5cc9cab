// The JSON form of FtsIndex (grammar in fts_index.h).
#include <algorithm>
#include <charconv>

#include "engine/fts/fts_index.h"
#include "unicode/debug_quote.h"

namespace tarn_core::engine::fts {
namespace {

constexpr std::string_view MEMBERS[] = {"tokenizer", "postings",  "post_idx",  "next_seq",
                                        "id_to_seq", "seq_to_id", "doc_count", "avg_doc_len",
                                        "df",        "doc_lens"};
enum Member : size_t {
  TOKENIZER,
  POSTINGS,
  POST_IDX,
  NEXT_SEQ,
  ID_TO_SEQ,
  SEQ_TO_ID,
  DOC_COUNT,
  AVG_DOC_LEN,
  DF,
  DOC_LENS
};
constexpr json::RecordShape RECORD{"FtsIndex", MEMBERS, (uint64_t{1} << 10) - 1};

// A "seq_to_id" key: decimal digits only, at most 32 bits.
std::optional<uint32_t> parse_seq_key(std::string_view key) {
  uint32_t value = 0;
  if (key.empty() || key.front() < '0' || key.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

// Reads a map of unsigned 32-bit values, calling `put(key, value)` for each.
template <class Put>
Result<void> read_u32_map(json::Element e, Put put) {
  return json::read_map(e, [&](std::string_view key, json::Element v) -> Result<void> {
    auto value = json::read_u32(v);
    if (!value) return std::move(value).error();
    put(key, *value);
    return ok();
  });
}

}  // namespace

void write_json(json::Writer& w, const FtsIndex& index) {
  using TermEntry = std::pair<const std::string, FtsIndex::Term>;
  std::vector<const TermEntry*> terms;
  terms.reserve(index.terms_.size());
  for (const TermEntry& t : index.terms_) terms.push_back(&t);
  std::sort(terms.begin(), terms.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::vector<const FtsIndex::IdEntry*> ids;
  for (const FtsIndex::IdEntry& e : index.ids_) {
    if (e.in_use) ids.push_back(&e);
  }
  std::sort(ids.begin(), ids.end(), [](auto* a, auto* b) { return a->id < b->id; });

  const std::vector<std::pair<uint32_t, uint32_t>> seqs = index.seq_to_slot_.sorted();

  const auto term_map = [&](std::string_view key, bool FtsIndex::Term::*present, auto write) {
    w.key(key);
    w.begin_object();
    for (const TermEntry* t : terms) {
      if (!(t->second.*present)) continue;
      w.key(t->first);
      write(t->second);
    }
    w.end_object();
  };

  const auto id_map = [&](std::string_view key, std::optional<uint32_t> FtsIndex::IdEntry::*value) {
    w.key(key);
    w.begin_object();
    for (const FtsIndex::IdEntry* e : ids) {
      if (!(e->*value)) continue;
      w.key(e->id);
      w.u64(*(e->*value));
    }
    w.end_object();
  };

  w.begin_object();
  w.key("tokenizer");
  w.string(index.tokenizer_);
  term_map("postings", &FtsIndex::Term::in_postings, [&](const FtsIndex::Term& t) {
    w.begin_array();
    for (const FtsIndex::Posting& p : t.postings) {
      w.begin_array();
      w.string(index.ids_[index.ref_owner_[p.ref]].id);
      w.u64(p.tf);
      w.end_array();
    }
    w.end_array();
  });
  term_map("post_idx", &FtsIndex::Term::in_post_idx, [&](const FtsIndex::Term& t) {
    w.begin_array();
    for (const uint32_t seq : t.post_idx) w.u64(seq);
    w.end_array();
  });
  w.key("next_seq");
  w.u64(index.next_seq_);
  id_map("id_to_seq", &FtsIndex::IdEntry::seq);
  w.key("seq_to_id");
  w.begin_object();
  for (const auto& [seq, slot] : seqs) {
    w.key(std::to_string(seq));
    w.string(index.ids_[slot].id);
  }
  w.end_object();
  w.key("doc_count");
  w.u64(index.doc_count_);
  w.key("avg_doc_len");
  w.f32(index.avg_doc_len_);
  term_map("df", &FtsIndex::Term::in_df, [&](const FtsIndex::Term& t) { w.u64(t.df); });
  id_map("doc_lens", &FtsIndex::IdEntry::doc_len);
  w.end_object();
}

bool operator==(const FtsIndex& a, const FtsIndex& b) {
  std::string text_a, text_b;
  json::Writer wa(text_a), wb(text_b);
  write_json(wa, a);
  write_json(wb, b);
  return text_a == text_b;
}

// The steps of read_fts_index, in the order it takes them, over the index
// being read.
class FtsIndexReader {
 public:
  explicit FtsIndexReader(FtsIndex& index) : index_(index) {}

  // The members that are single values.
  Result<void> read_scalars(const json::Element* member) {
    TARN_RETURN_IF_ERROR(json::read_string(member[TOKENIZER], index_.tokenizer_));
    index_.kind_ = tokenizer_kind(index_.tokenizer_);
    auto next_seq = json::read_u32(member[NEXT_SEQ]);
    if (!next_seq) return std::move(next_seq).error();
    index_.next_seq_ = *next_seq;
    auto doc_count = json::read_u64(member[DOC_COUNT]);
    if (!doc_count) return std::move(doc_count).error();
    index_.doc_count_ = *doc_count;
    auto avg = json::read_f32(member[AVG_DOC_LEN]);
    if (!avg) return std::move(avg).error();
    index_.avg_doc_len_ = *avg;
    return ok();
  }

  // "id_to_seq", "doc_lens" and "seq_to_id": each id's slot, number and
  // length, and the owner of each number.
  Result<void> read_id_maps(const json::Element* member) {
    TARN_RETURN_IF_ERROR(read_u32_map(member[ID_TO_SEQ], [&](std::string_view id, uint32_t seq) {
      index_.ids_[index_.slot_for(id)].seq = seq;
    }));
    TARN_RETURN_IF_ERROR(read_u32_map(member[DOC_LENS], [&](std::string_view id, uint32_t len) {
      index_.ids_[index_.slot_for(id)].doc_len = len;
    }));
    return json::read_map(
        member[SEQ_TO_ID], [&](std::string_view key, json::Element v) -> Result<void> {
          const std::optional<uint32_t> seq = parse_seq_key(key);
          if (!seq) {
            return TarnError::invalid_argument("invalid value: " + unicode::debug_quote(key) +
                                               ", expected a sequence number");
          }
          auto id = json::read_string(v);
          if (!id) return std::move(id).error();
          index_.set_seq_owner(*seq, index_.slot_for(*id));
          return ok();
        });
  }

  // "df" and "post_idx"; an unsorted number list is sorted.
  Result<void> read_df_and_post_idx(const json::Element* member) {
    TARN_RETURN_IF_ERROR(read_u32_map(member[DF], [&](std::string_view key, uint32_t df) {
      FtsIndex::Term& t = term(key);
      t.df = df;
      t.in_df = true;
    }));
    return json::read_map(
        member[POST_IDX], [&](std::string_view key, json::Element v) -> Result<void> {
          std::vector<uint32_t> seqs;
          TARN_RETURN_IF_ERROR(json::read_array(v, [&](json::Element item) -> Result<void> {
            auto seq = json::read_u32(item);
            if (!seq) return std::move(seq).error();
            seqs.push_back(*seq);
            return ok();
          }));
          // Removal and intersection need ascending lists.
          if (!std::is_sorted(seqs.begin(), seqs.end())) std::sort(seqs.begin(), seqs.end());
          FtsIndex::Term& t = term(key);
          t.post_idx = std::move(seqs);
          t.in_post_idx = true;
          return ok();
        });
  }

  // "postings", each term's entries kept by id until every list is read
  // and references can be assigned.
  Result<void> read_postings(json::Element postings) {
    model::StringMap<size_t> list_of_term;  // a repeated term key replaces its list
    return json::read_map(postings, [&](std::string_view key, json::Element v) -> Result<void> {
      std::vector<Entry> entries;
      TARN_RETURN_IF_ERROR(json::read_array(v, [&](json::Element pair) -> Result<void> {
        Entry entry{};
        return json::read_tuple(pair, 2, "an [id, tf] pair",
                                [&](size_t i, json::Element x) -> Result<void> {
                                  if (i == 0) {
                                    auto id = json::read_string(x);
                                    if (!id) return std::move(id).error();
                                    entry.slot = index_.slot_for(*id);
                                    return ok();
                                  }
                                  auto tf = json::read_u32(x);
                                  if (!tf) return std::move(tf).error();
                                  entry.tf = *tf;
                                  entries.push_back(entry);
                                  return ok();
                                });
      }));
      FtsIndex::Term& t = term(key);
      t.in_postings = true;
      const auto [it, inserted] = list_of_term.try_emplace(std::string(key), lists_.size());
      if (inserted) {
        lists_.emplace_back(&t, std::move(entries));
      } else {
        lists_[it->second].second = std::move(entries);
      }
      return ok();
    });
  }

  // Documents. An index whose documents were added and removed one at a
  // time writes each term's entries in the order of its post_idx list, the
  // i-th entry being the document numbered by the i-th number, which
  // seq_to_id names under the entry's id; the documents are the numbers
  // seq_to_id names, all below next_seq, and the count is theirs; each id's
  // number and length are those of its latest document, and a document's
  // length is the sum of its frequencies. When the file reads so, every
  // document gets a reference of its own, in number order, with its number
  // and length, also where several share an id or one has no words: a
  // removal then takes out exactly its own document. (Read by id instead,
  // the documents of a repeated id could not be told apart: removing one
  // took every entry of its words from the id with its number and length,
  // and removing the next found no number or length left to take, so the
  // count kept a document that had gone.) Returns whether it did so; when
  // not, nothing has changed.
  bool reference_each_document() {
    named_ = index_.seq_to_slot_.sorted();
    for (size_t d = 0; d < named_.size(); ++d) {
      place_.set(named_[d].first, static_cast<uint32_t>(d));
    }
    const std::optional<std::vector<uint64_t>> doc_len = lengths_if_lists_line_up();
    if (!doc_len || !ids_hold_their_latest_document(*doc_len)) return false;
    std::vector<uint32_t> ref_of(named_.size());
    for (size_t d = 0; d < named_.size(); ++d) {
      const auto [seq, slot] = named_[d];
      ref_of[d] = index_.new_ref(slot, seq);
      index_.ref_dl_[ref_of[d]] = static_cast<uint32_t>((*doc_len)[d]);
      index_.ids_[slot].live_refs.push_back(ref_of[d]);
    }
    for (auto& [t, entries] : lists_) {
      t->postings.reserve(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t ref = ref_of[place_.find(t->post_idx[i])];
        t->postings.push_back({ref, entries[i].tf});
        ++index_.ref_live_[ref];
      }
    }
    return true;
  }

  // Otherwise, by id. In an index written from ordinary use, every posted
  // id has a sequence number and each list follows sequence order with each
  // id once: then one reference per id, ranked by sequence number,
  // reproduces the lists. Otherwise each entry gets a reference of its own,
  // which keeps every list's order exactly; which document wrote an entry
  // is then known only for a regular id (derive_query_state).
  void reference_by_id() {
    if (lists_follow_id_numbers()) {
      reference_each_posted_id();
    } else {
      reference_each_entry();
    }
  }

  // The counts of terms present in each map, the ids that refer to
  // nothing dropped, and the state queries derive from the rest.
  void finish() {
    for (const auto& [key, t] : index_.terms_) {
      index_.terms_in_postings_ += t.in_postings;
      index_.terms_in_post_idx_ += t.in_post_idx;
    }
    // Ids named only by a replaced map entry refer to nothing any more.
    for (uint32_t slot = 0; slot < index_.ids_.size(); ++slot) index_.release_if_unused(slot);
    index_.derive_query_state();
  }

 private:
  // One entry of a term's postings as the file names it.
  struct Entry {
    uint32_t slot;
    uint32_t tf;
  };

  // The term `key`, added empty when new: a term may be listed in any of
  // the three term maps; a repeated key replaces its earlier value.
  FtsIndex::Term& term(std::string_view key) {
    auto it = index_.terms_.find(key);
    if (it == index_.terms_.end()) {
      it = index_.terms_.emplace(std::string(key), FtsIndex::Term{}).first;
    }
    return it->second;
  }

  // Each named document's length when every list lines up with the
  // numbers, every number of a list naming the document of its entry, and
  // the named numbers are the documents counted; otherwise nothing.
  std::optional<std::vector<uint64_t>> lengths_if_lists_line_up() const {
    if (index_.doc_count_ != named_.size() ||
        (!named_.empty() && named_.back().first >= index_.next_seq_)) {
      return std::nullopt;
    }
    std::vector<uint64_t> doc_len(named_.size(), 0);
    size_t lined_up = 0;  // entries matched with a number
    for (const auto& [t, entries] : lists_) {
      if (entries.size() != t->post_idx.size()) return std::nullopt;
      for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t seq = t->post_idx[i];
        const uint32_t d = place_.find(seq);
        if ((i != 0 && t->post_idx[i - 1] >= seq) || d == SeqMap::NONE ||
            named_[d].second != entries[i].slot || entries[i].tf == 0) {
          return std::nullopt;
        }
        doc_len[d] += entries[i].tf;
      }
      lined_up += entries.size();
    }
    // A number in post_idx under a term without postings names no entry.
    size_t listed = 0;
    for (const auto& [key, t] : index_.terms_) listed += t.post_idx.size();
    if (listed != lined_up) return std::nullopt;
    return doc_len;
  }

  // Whether each id's number and length are those of its latest named
  // document (none for an id without one), every length fitting 32 bits.
  bool ids_hold_their_latest_document(const std::vector<uint64_t>& doc_len) const {
    std::vector<uint32_t> latest(index_.ids_.size(), SeqMap::NONE);  // slot -> place in named_
    for (size_t d = 0; d < named_.size(); ++d) {
      latest[named_[d].second] = static_cast<uint32_t>(d);
    }
    for (uint32_t slot = 0; slot < index_.ids_.size(); ++slot) {
      const FtsIndex::IdEntry& e = index_.ids_[slot];
      const uint32_t d = latest[slot];
      const bool holds = !e.in_use || (d == SeqMap::NONE ? !e.seq && !e.doc_len
                                                         : e.seq == named_[d].first && e.doc_len &&
                                                               *e.doc_len == doc_len[d]);
      if (!holds) return false;
    }
    return std::ranges::all_of(doc_len, [](uint64_t len) { return len <= UINT32_MAX; });
  }

  // Whether every posted id has a number and each list holds its ids in
  // ascending number order, each once.
  bool lists_follow_id_numbers() const {
    for (const auto& [t, entries] : lists_) {
      for (size_t i = 0; i < entries.size(); ++i) {
        const auto& seq = index_.ids_[entries[i].slot].seq;
        if (!seq || (i != 0 && *index_.ids_[entries[i - 1].slot].seq >= *seq)) return false;
      }
    }
    return true;
  }

  // One reference per posted id, ranked by its number.
  void reference_each_posted_id() {
    std::vector<uint32_t> ref_of_slot(index_.ids_.size(), FtsIndex::NONE);
    std::vector<uint32_t> posted;
    for (const auto& [t, entries] : lists_) {
      for (const Entry& en : entries) {
        if (ref_of_slot[en.slot] == FtsIndex::NONE) {
          ref_of_slot[en.slot] = 0;
          posted.push_back(en.slot);
        }
      }
    }
    std::sort(posted.begin(), posted.end(), [&](uint32_t a, uint32_t b) {
      return std::pair(*index_.ids_[a].seq, a) < std::pair(*index_.ids_[b].seq, b);
    });
    for (const uint32_t slot : posted) {
      // Which document each reference stands for is settled by
      // derive_query_state.
      ref_of_slot[slot] = index_.new_ref(slot, FtsIndex::NONE);
      index_.ids_[slot].live_refs.push_back(ref_of_slot[slot]);
    }
    for (auto& [t, entries] : lists_) {
      t->postings.reserve(entries.size());
      for (const Entry& en : entries) {
        const uint32_t ref = ref_of_slot[en.slot];
        t->postings.push_back({ref, en.tf});
        ++index_.ref_live_[ref];
      }
    }
  }

  // A reference of its own for every entry, in list order.
  void reference_each_entry() {
    for (auto& [t, entries] : lists_) {
      t->postings.reserve(entries.size());
      for (const Entry& en : entries) {
        const uint32_t ref = index_.new_ref(en.slot, FtsIndex::NONE);
        index_.ids_[en.slot].live_refs.push_back(ref);
        t->postings.push_back({ref, en.tf});
        ++index_.ref_live_[ref];
      }
    }
  }

  FtsIndex& index_;
  // Each term with its entries, in the order "postings" first names it.
  std::vector<std::pair<FtsIndex::Term*, std::vector<Entry>>> lists_;
  std::vector<std::pair<uint32_t, uint32_t>> named_;  // seq_to_id: (number, slot) ascending
  SeqMap place_;                                      // number -> its place in named_
};

Result<FtsIndex> read_fts_index(json::Element e) {
  // Members may come in any order and the maps refer to each other, so the
  // elements are kept first and decoded once all are known.
  json::Element member[std::size(MEMBERS)];
  TARN_RETURN_IF_ERROR(json::read_record(e, RECORD, [&](size_t i, json::Element v) -> Result<void> {
    member[i] = v;
    return ok();
  }));
  FtsIndex index;
  FtsIndexReader reader(index);
  TARN_RETURN_IF_ERROR(reader.read_scalars(member));
  TARN_RETURN_IF_ERROR(reader.read_id_maps(member));
  TARN_RETURN_IF_ERROR(reader.read_df_and_post_idx(member));
  TARN_RETURN_IF_ERROR(reader.read_postings(member[POSTINGS]));
  if (!reader.reference_each_document()) reader.reference_by_id();
  reader.finish();
  return index;
}

}  // namespace tarn_core::engine::fts
