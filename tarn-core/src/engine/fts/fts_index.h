#pragma once
// FtsIndex: the full-text index of one string field, with BM25 scoring.
// A document is indexed when its field holds a JSON string. Sequence numbers
// are handed out in indexing order from 0 and never reused.
//
// The index holds, per term, the postings (document id and term frequency,
// in indexing order), the ascending sequence numbers of the documents
// holding the term, and the document frequency; per document id its
// sequence number and token count; the inverse map from sequence numbers to
// ids; the document count and the mean token count as a 32-bit float.
//
// Postings are stored by posting reference: each add_doc stamps its entries
// with a fresh reference (ascending, so a term's entries in indexing order
// are also in reference order), and each id keeps the references of its
// documents still indexed, one without words included. The term frequency
// of a document is then a binary search per term instead of a scan of the
// term's whole list, and the first entry of an id (the one that counts when
// several documents share the id) is the one of its smallest live reference.
// A reference also records its document's sequence number and length, so
// removing one document of a shared id takes out only that document.
//
// Top-k queries. Each term's postings are also cut into blocks of up to
// BLOCK_SIZE entries by reference range, each block recording the shortest
// document among its entries of term frequency 1, the same for frequency 2,
// and the largest frequency and smallest ratio of length to frequency among
// the others, so a query can bound the BM25 a term adds to any document of a
// block and skip what cannot reach the k best (block-max MaxScore for any term, block-max leapfrog
// for all terms). Removals leave a block's figures as they were: still bounds.
//
// That pruning walks postings in reference order and needs each id to stand
// for one document: one live reference, one sequence number (its id_to_seq
// entry) that is in post_idx wherever the id has a posting, and a length that
// has not changed since its postings were written. Ids written in any other
// way (a second document under an id, a removal that left entries behind, a
// file whose maps disagree) are marked irregular for as long as they stay in
// the index; top-k queries score them one by one beside the pruned walk.
//
// Thread safety: none of its own; the owning collection's lock covers it
// (tokenizing with the segmenter takes the segmenter's own lock).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/fts/seq_map.h"
#include "engine/fts/slot_table.h"
#include "engine/fts/tokenizer.h"
#include "json/reader.h"
#include "json/writer.h"
#include "model/doc.h"
#include "model/string_map.h"
#include "result.h"

namespace tarn_core::engine::fts {

class FtsIndex {
 public:
  // An empty index with the standard tokenizer (name "").
  FtsIndex() = default;

  // Indexes every document of `docs` whose `field` is a string.
  static FtsIndex build(std::span<const model::Doc> docs, std::string_view field,
                        std::string_view tokenizer);

  // Indexes one more document (nothing when its field is missing or not a string).
  void add_doc(const model::Doc& doc, std::string_view field);
  // Un-indexes the document `id` whose stored version is `doc` (its text is
  // tokenized again to find its terms). Where other documents share the id
  // (an irregular id), only this document goes when the index knows it (an
  // add_doc or build of this index wrote it, or a file whose lists line up
  // with its numbers held it, see read_fts_index): the reference whose
  // postings are exactly its terms (the oldest of equal ones; a document
  // without words has none), its sequence number in post_idx and seq_to_id,
  // its length in the count and mean; the id's own number and length become
  // those of its latest remaining document when they were this one's.
  // Otherwise every entry of its words under the id goes, with the id's
  // number and length (and the document without words that held that
  // number, if one did).
  void remove_doc(std::string_view id, const model::Doc& doc, std::string_view field);

  // Ids of the documents holding all (or any) of `terms`, ascending by bytes,
  // each id once.
  std::vector<std::string> posting_candidates(std::span<const std::string> terms,
                                              bool require_all) const;
  // BM25 (k1 = 1.2, b = 0.75) of document `id` for `terms`; a repeated term
  // counts again; 0 when `require_all` and a term is missing from the document.
  double bm25_score(std::string_view id, std::span<const std::string> terms,
                    bool require_all) const;
  // Whether document `id` holds `term`: the posting bm25_score reads for it
  // (when several documents share the id, the first one's).
  bool holds(std::string_view id, std::string_view term) const;

  // One document of a top-k answer. `id` views the index's own copy: valid
  // until the index next changes.
  struct Hit {
    std::string_view id;
    double score;
  };
  // Decides whether a candidate id may count toward the k best.
  using Accept = std::function<bool(std::string_view id)>;

  // The k best documents for `terms`, exactly as if every id of
  // posting_candidates(terms, require_all) were scored in that order with
  // bm25_score, those `accept` refuses and those scoring 0 or less (NaN is
  // kept) dropped, the rest sorted stably by score, highest first (NaN below
  // every number), and cut after k. Each score is bm25_score's, bit for bit.
  // `accept` (empty: accept all) is called at most once per id, in no
  // particular order, and only for ids that could still enter the k best:
  // first for the k best of all candidates, and when it refuses one of
  // them, for the others as a second walk meets them.
  std::vector<Hit> top_k(std::span<const std::string> terms, bool require_all, size_t k,
                         const Accept& accept = {}) const;

  const std::string& tokenizer() const { return tokenizer_; }
  uint64_t doc_count() const { return doc_count_; }
  float avg_doc_len() const { return avg_doc_len_; }
  uint32_t next_seq() const { return next_seq_; }

  // Equal when their JSON forms are equal (map orders aside).
  friend bool operator==(const FtsIndex& a, const FtsIndex& b);
  friend void write_json(json::Writer& w, const FtsIndex& index);
  friend Result<FtsIndex> read_fts_index(json::Element e);

  // One entry of a term's postings (public for the lookup helper of the .cpp).
  struct Posting {
    uint32_t ref;  // the add_doc (or loaded entry) it came from
    uint32_t tf;
  };

 private:
  friend class TopKQuery;
  friend class FtsIndexReader;  // the steps of read_fts_index
  static constexpr uint32_t NONE = 0xFFFFFFFFu;
  static constexpr uint32_t BLOCK_SIZE = 64;

  // The postings of one term whose references lie after the previous
  // block's `last_ref` and up to its own. Those of term frequency 1 have a
  // document length of at least `min_dl_1`, those of frequency 2 at least
  // `min_dl_2` (NONE: there are none); those of frequency 3 or more have a
  // frequency of at most `max_tf` and a ratio of length to frequency of at
  // least `ratio_dl / ratio_tf` (ratio_tf 0: there are none).
  struct Block {
    uint32_t last_ref;
    uint32_t min_dl_1;
    uint32_t min_dl_2;
    uint32_t max_tf;
    uint32_t ratio_dl;
    uint32_t ratio_tf;
    uint32_t appended;  // postings ever appended to it (BLOCK_SIZE at most)
  };

  // One term. A term may be missing from some of the three persisted maps
  // (postings, post_idx, df) only in a file; the flags keep that exact.
  struct Term {
    std::vector<Posting> postings;   // ascending ref
    std::vector<uint32_t> post_idx;  // ascending sequence numbers
    std::vector<Block> blocks;       // cover every posting, ascending last_ref
    uint32_t df = 0;
    bool in_postings = false;
    bool in_post_idx = false;
    bool in_df = false;
  };
  // The ascending references of an id's documents still indexed: almost
  // always one, kept inline so scoring reaches it without another pointer.
  class RefList {
   public:
    bool empty() const { return one_ == NONE && more_.empty(); }
    const uint32_t* begin() const { return more_.empty() ? &one_ : more_.data(); }
    const uint32_t* end() const {
      return more_.empty() ? &one_ + (one_ != NONE) : more_.data() + more_.size();
    }
    // REQUIRES: `ref` above every reference held.
    void push_back(uint32_t ref) {
      if (!more_.empty()) {
        more_.push_back(ref);
      } else if (one_ == NONE) {
        one_ = ref;
      } else {
        more_ = {std::exchange(one_, NONE), ref};
      }
    }
    template <class Pred>
    void erase_if(Pred dead) {
      if (more_.empty()) {
        if (one_ != NONE && dead(one_)) one_ = NONE;
        return;
      }
      std::erase_if(more_, dead);
      if (more_.size() <= 1) {
        one_ = more_.empty() ? NONE : more_.front();
        more_ = {};
      }
    }

   private:
    uint32_t one_ = NONE;         // the only reference, when more_ is empty
    std::vector<uint32_t> more_;  // all of them, when there are two or more
  };

  // One document id, in a slot of ids_. The members scoring reads come first.
  struct IdEntry {
    std::string id;
    std::optional<uint32_t> doc_len;  // its doc_lens entry
    RefList live_refs;
    std::optional<uint32_t> seq;   // its id_to_seq entry
    uint32_t seq_to_id_count = 0;  // seq_to_id entries naming it
    bool in_use = false;           // false for a slot on the free list
    bool irregular = false;        // see the header comment; listed in irregular_
  };

  // Each distinct token once, with its count (views into the tokens).
  struct TermCount {
    std::string_view term;
    uint32_t tf;
  };
  static void count_terms(const std::vector<std::string>& tokens,
                          std::vector<std::string_view>& scratch, std::vector<TermCount>& counts);

  // The slot of `id`, created empty when absent; `existed` (when given)
  // tells which.
  uint32_t slot_for(std::string_view id, bool* existed = nullptr);
  // The slot of `id`, or NONE.
  uint32_t find_slot(std::string_view id) const {
    return slot_of_id_.find(id,
                            [this](uint32_t slot) -> std::string_view { return ids_[slot].id; });
  }
  // Frees the slot when nothing refers to it any more.
  void release_if_unused(uint32_t slot);
  // seq_to_id[seq] = slot, replacing an earlier entry.
  void set_seq_owner(uint32_t seq, uint32_t slot);
  // Removes seq_to_id[seq] if present.
  void erase_seq_owner(uint32_t seq);
  // A new posting reference owned by `slot`, for the document indexed under
  // sequence number `seq` (NONE: not known; entries read from a file whose
  // lists do not line up are known to be one document's only under a
  // regular id), with the slot's length.
  uint32_t new_ref(uint32_t slot, uint32_t seq);
  // The term frequency of the first posting of `entry` in `term`, if any.
  static std::optional<uint32_t> first_tf(const Term& term, const IdEntry& entry);
  // Adds the counted terms of a document under sequence number `seq`.
  void add_terms(uint32_t slot, uint32_t seq, const std::vector<TermCount>& counts);
  // The oldest live reference of `slot` whose sequence number is known and
  // that holds all the postings of a document of length `len` with the
  // terms `counts`, and no other; or NONE.
  uint32_t ref_of_document(uint32_t slot, const std::vector<TermCount>& counts, uint32_t len) const;
  // Removes the entries of the document whose reference is `ref` (its
  // terms `counts`, its length `len`) from an id other documents may share.
  void remove_document(uint32_t slot, uint32_t ref, const std::vector<TermCount>& counts,
                       uint32_t len);
  // Takes a document of length `len` out of the count and the mean length.
  void uncount(uint32_t len);

  // Marks `slot` irregular (nothing when it is already). REQUIRES: its
  // seq_to_id entries are at most its id_to_seq entry.
  void mark_irregular(uint32_t slot);
  // Adds a posting's figures to the term's last block, or opens a new one.
  void append_to_blocks(Term& term, const Posting& p) const;
  // Cuts the term's postings into blocks afresh.
  void rebuild_blocks(Term& term) const;
  // After a load: the block figures of every term, and which ids are irregular.
  void derive_query_state();

  std::string tokenizer_;
  TokenizerKind kind_ = TokenizerKind::Standard;
  model::StringMap<Term> terms_;
  size_t terms_in_postings_ = 0;  // terms present in the postings map
  size_t terms_in_post_idx_ = 0;  // terms present in the post_idx map
  uint32_t next_seq_ = 0;
  uint64_t doc_count_ = 0;
  float avg_doc_len_ = 0.0f;

  std::vector<IdEntry> ids_;  // slots; free ones are listed in free_slots_
  std::vector<uint32_t> free_slots_;
  SlotTable slot_of_id_;                // id -> slot
  SeqMap seq_to_slot_;                  // the seq_to_id map
  std::vector<uint32_t> ref_owner_;     // ref -> slot
  std::vector<uint32_t> ref_live_;      // ref -> postings that still carry it
  std::vector<uint32_t> ref_dl_;        // ref -> its document's length (unknown: its owner's)
  std::vector<uint32_t> ref_seq_;       // ref -> its document's sequence number, or NONE
  std::vector<uint8_t> ref_irregular_;  // ref -> 1 when its owner is irregular
  // The irregular slots, each with the sequence numbers that name it in
  // seq_to_id (ascending).
  std::unordered_map<uint32_t, std::vector<uint32_t>> irregular_;
};

// JSON form, one per field inside "fts_indexes.json": an object with the
// keys, in this order,
//   "tokenizer": string
//   "postings":  {term: [[id, tf], ...]}       entries in indexing order
//   "post_idx":  {term: [seq, ...]}            ascending
//   "next_seq":  integer
//   "id_to_seq": {id: seq}
//   "seq_to_id": {"seq": id}                   keys are decimal strings
//   "doc_count": integer
//   "avg_doc_len": number                      shortest 32-bit form
//   "df":        {term: integer}
//   "doc_lens":  {id: integer}
// Map keys are written in byte order (numerically for "seq_to_id"), so equal
// indexes give equal text.
void write_json(json::Writer& w, const FtsIndex& index);

// Reads the form above in any key order, or the array of the ten values in
// that order; unknown keys are skipped; a repeated key inside a map keeps
// its last value; a "post_idx" list out of order is sorted. When the lists
// line up with the numbers, as those of an index whose documents were added
// and removed one at a time do (each term's i-th entry is the document of
// its i-th number, named under the entry's id in "seq_to_id"; every named
// number below "next_seq", "doc_count" of them; each id's number and length
// those of its latest document, a length being the sum of frequencies),
// every document is known again, also where several share an id or one
// has no words, and remove_doc takes out exactly the one it is given.
// Errors (INVALID_ARGUMENT): the JSON reader's messages for a missing or
// repeated key, a wrong kind or a count that does not fit its width (32 bits,
// 64 for "doc_count"), and
//   "invalid value: {key:?}, expected a sequence number"
// for a "seq_to_id" key that is not a decimal unsigned 32-bit number.
Result<FtsIndex> read_fts_index(json::Element e);

}  // namespace tarn_core::engine::fts
