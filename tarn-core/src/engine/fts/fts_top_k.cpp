// Top-k queries of FtsIndex (contract in fts_index.h).
//
// Roads:
// - Pruned: a walk over the query terms' postings in reference order, which
//   for regular ids is one entry per document and term. Any term: block-max
//   MaxScore (terms whose bounds together stay below the k-th score only
//   complete documents found through the others; a window of references
//   where the blocks' bounds stay below it is skipped whole). All terms: the
//   shortest list leads, the others follow by galloping, and a window where
//   the blocks' bounds stay below the k-th score is skipped whole. Irregular
//   ids are left out of the walk and scored one by one.
// - Literal: every candidate of posting_candidates scored by bm25_score.
//   Taken when the bounds could be wrong (a term whose idf is not positive,
//   so adding it can lower a score; an absurd number of terms, where the
//   rounding margin below would no longer cover the sums) or when irregular
//   ids are so many that scoring them one by one costs more than the walk.
//
// Bounds. A term adds idf * (tf * 2.2) / (norm(dl) + tf), which grows with
// tf and falls with dl / tf (see bound_of), so a block's largest tf and
// smallest dl / tf bound every entry of the block, whatever the mean length. Sums of non-negative
// terms are compared with the k-th score only after scaling by MARGIN, which covers the rounding of
// the different summation orders (a relative error of a few units in 2^-53 per term), so a document
// is skipped only when its exact score is below the k-th. The score of every document that is kept
// is computed afresh in the query's own term order with the same steps as bm25_score.
//
// Ranking: score, highest first, NaN below every number, then id bytes:
// the order a stable sort by score gives the candidates, which come
// ascending by id. Only documents scoring above 0 (or NaN) are kept.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "engine/fts/bm25.h"
#include "engine/fts/fts_index.h"

namespace tarn_core::engine::fts {
namespace {

constexpr double MARGIN = 1.0 + 1e-9;
// Beyond this many query terms the rounding argument above is not made.
constexpr size_t MAX_PRUNED_TERMS = 4096;
constexpr uint32_t END_REF = std::numeric_limits<uint32_t>::max();

}  // namespace

class TopKQuery {
 public:
  using Posting = FtsIndex::Posting;
  using Block = FtsIndex::Block;
  using Term = FtsIndex::Term;

  // A verdict of the caller's test on one id, by slot.
  using Verdict = std::pair<uint32_t, bool>;

  // `accept` empty: every candidate counts. `known`: verdicts already
  // given, ascending by slot, used instead of asking again.
  TopKQuery(const FtsIndex& index, std::span<const std::string> terms, bool require_all, size_t k,
            const FtsIndex::Accept& accept, std::span<const Verdict> known = {})
      : ix_(index),
        terms_(terms),
        require_all_(require_all),
        k_(k),
        accept_(accept),
        known_(known),
        mean_(bm25::mean_length(index.avg_doc_len_)),
        total_(static_cast<double>(index.doc_count_)) {}

  std::vector<FtsIndex::Hit> run() {
    if (k_ == 0 || terms_.empty()) return {};
    if (terms_.size() > MAX_PRUNED_TERMS) return literal();
    resolve_terms();
    size_t postings = 0;
    for (const QueryTerm& q : distinct_) {
      if (!q.term) continue;
      // A term adding nothing or less cannot be bounded from above by
      // dropping it; leave such queries to the literal road.
      if (!(q.idf > 0.0) || std::isinf(q.idf)) return literal();
      postings += q.term->postings.size();
    }
    if (ix_.irregular_.size() * distinct_.size() > postings + 64) return literal();

    if (require_all_) {
      // A term without postings scores every document 0.
      for (const QueryTerm& q : distinct_) {
        if (!q.term || q.term->postings.empty()) return {};
      }
    }
    score_irregular();
    make_cursors();
    if (require_all_) {
      walk_all();
    } else {
      walk_any();
    }
    return finish();
  }

 private:
  // One distinct query term.
  struct QueryTerm {
    std::string_view text;
    const Term* term = nullptr;                   // when it has a postings entry
    const std::vector<uint32_t>* seqs = nullptr;  // its post_idx, when present
    double idf = 0.0;
    uint32_t repeats = 0;
    // The current document's term frequency, when has_tf.
    uint32_t tf = 0;
    bool has_tf = false;
  };

  // A position in one term's postings, with the block that covers it.
  struct Cursor {
    const Posting* pos = nullptr;
    const Posting* end = nullptr;
    const Block* block = nullptr;
    const Block* blocks_end = nullptr;
    const Block* bounded = nullptr;  // the block block_bound belongs to
    double block_bound = 0.0;
    double weight = 0.0;  // repeats * idf
    double bound = 0.0;   // over every block
    size_t length = 0;    // postings in the list
    uint32_t term = 0;    // index into distinct_
  };

  struct Entry {
    double score;
    uint32_t slot;
  };

  // --- terms and scores ---

  void resolve_terms() {
    term_of_.reserve(terms_.size());
    for (const std::string& text : terms_) {
      size_t j = 0;
      while (j < distinct_.size() && distinct_[j].text != text) ++j;
      if (j == distinct_.size()) {
        QueryTerm q;
        q.text = text;
        if (const auto it = ix_.terms_.find(text); it != ix_.terms_.end()) {
          const Term& t = it->second;
          if (t.in_postings) q.term = &t;
          if (t.in_post_idx) q.seqs = &t.post_idx;
          q.idf = bm25::idf(total_, t.in_df ? static_cast<double>(t.df) : 0.0);
        }
        distinct_.push_back(q);
      }
      ++distinct_[j].repeats;
      term_of_.push_back(static_cast<uint32_t>(j));
    }
  }

  // bm25_score of a document whose term frequencies are in distinct_, in
  // the query's term order.
  double exact_score(double norm) const {
    double score = 0.0;
    for (const uint32_t j : term_of_) {
      const QueryTerm& q = distinct_[j];
      if (!q.has_tf) {
        if (require_all_) return 0.0;
        continue;
      }
      score += bm25::term(q.idf, static_cast<double>(q.tf), norm);
    }
    return score;
  }

  // What the cursor's term adds at most to a document of block `b`. With
  // norm = 0.3 + 0.9 * dl / mean, one entry adds
  //   idf * 2.2 / (1 + 0.3 / tf + 0.9 * (dl / tf) / mean),
  // which the shortest length bounds for a given tf, and the largest tf and
  // smallest dl / tf bound over several.
  double bound_of(const Cursor& c, const Block& b) const {
    const auto at = [&](double tf, double ratio) {
      return c.weight * 2.2 / (1.0 + 0.3 / tf + 0.9 * ratio / mean_);
    };
    double bound = 0.0;
    if (b.min_dl_1 != FtsIndex::NONE) bound = at(1.0, b.min_dl_1);
    if (b.min_dl_2 != FtsIndex::NONE) bound = std::max(bound, at(2.0, b.min_dl_2 / 2.0));
    if (b.ratio_tf != 0) {
      bound = std::max(bound, at(b.max_tf, static_cast<double>(b.ratio_dl) / b.ratio_tf));
    }
    return bound;
  }

  // --- the k best so far ---

  std::string_view id_of(uint32_t slot) const { return ix_.ids_[slot].id; }

  // True when `a` ranks above `b`: a NaN below every number, ties by id
  // (read only then: ids lie far apart in memory). Heap order: the front is
  // the entry ranking lowest.
  bool above(const Entry& a, const Entry& b) const {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return id_of(a.slot) < id_of(b.slot);
  }

  // The score a document must reach (reaching it, it may still lose on its
  // id); 0 while fewer than k are held, since only scores above 0 count.
  double threshold() const { return best_.size() < k_ ? 0.0 : best_.front().score; }

  // Offers a scored document: kept when it scores above 0 (or NaN), ranks
  // above the lowest of k held ones, and is accepted.
  void offer(double score, uint32_t slot) {
    if (score <= 0.0) return;
    const Entry e{score, slot};
    if (best_.size() == k_ && !above(e, best_.front())) return;
    if (accept_ && !accepts(slot)) return;
    const auto cmp = [this](const Entry& a, const Entry& b) { return above(a, b); };
    if (best_.size() == k_) {
      std::pop_heap(best_.begin(), best_.end(), cmp);
      best_.back() = e;
    } else {
      best_.push_back(e);
    }
    std::push_heap(best_.begin(), best_.end(), cmp);
  }

  bool accepts(uint32_t slot) const {
    const auto it = std::lower_bound(known_.begin(), known_.end(), Verdict{slot, false});
    if (it != known_.end() && it->first == slot) return it->second;
    return accept_(id_of(slot));
  }

  std::vector<FtsIndex::Hit> finish() {
    std::sort(best_.begin(), best_.end(),
              [this](const Entry& a, const Entry& b) { return above(a, b); });
    std::vector<FtsIndex::Hit> hits;
    hits.reserve(best_.size());
    for (const Entry& e : best_) hits.push_back({id_of(e.slot), e.score});
    return hits;
  }

  // --- the literal road ---

  std::vector<FtsIndex::Hit> literal() {
    for (const std::string& id : ix_.posting_candidates(terms_, require_all_)) {
      offer(ix_.bm25_score(id, terms_, require_all_), ix_.find_slot(id));
    }
    return finish();
  }

  // --- irregular ids, one by one ---

  // Whether one of `seqs` makes the id a candidate of posting_candidates.
  bool is_candidate(const std::vector<uint32_t>& seqs) const {
    const auto has = [](const QueryTerm& q, uint32_t seq) {
      return q.seqs && std::binary_search(q.seqs->begin(), q.seqs->end(), seq);
    };
    for (const uint32_t seq : seqs) {
      if (require_all_) {
        if (std::all_of(distinct_.begin(), distinct_.end(),
                        [&](const QueryTerm& q) { return has(q, seq); })) {
          return true;
        }
      } else if (std::any_of(distinct_.begin(), distinct_.end(),
                             [&](const QueryTerm& q) { return has(q, seq); })) {
        return true;
      }
    }
    return false;
  }

  void score_irregular() {
    for (const auto& [slot, seqs] : ix_.irregular_) {
      if (seqs.empty()) continue;  // named by no number: never a candidate
      const FtsIndex::IdEntry& e = ix_.ids_[slot];
      for (QueryTerm& q : distinct_) {
        std::optional<uint32_t> tf;
        if (q.term) tf = FtsIndex::first_tf(*q.term, e);
        q.has_tf = tf.has_value();
        q.tf = tf.value_or(0);
      }
      const double dl = e.doc_len ? static_cast<double>(*e.doc_len) : 0.0;
      const double score = exact_score(bm25::norm(dl, mean_));
      if (score <= 0.0) continue;
      if (best_.size() == k_ && !above({score, slot}, best_.front())) continue;
      if (is_candidate(seqs)) offer(score, slot);
    }
  }

  // --- the pruned walk ---

  void make_cursors() {
    for (uint32_t j = 0; j < distinct_.size(); ++j) {
      const QueryTerm& q = distinct_[j];
      if (!q.term || q.term->postings.empty()) continue;
      const Term& t = *q.term;
      Cursor c;
      c.pos = t.postings.data();
      c.end = c.pos + t.postings.size();
      c.block = t.blocks.data();
      c.blocks_end = c.block + t.blocks.size();
      c.weight = q.repeats * q.idf;
      for (const Block& b : t.blocks) c.bound = std::max(c.bound, bound_of(c, b));
      c.length = t.postings.size();
      c.term = j;
      cursors_.push_back(c);
    }
  }

  // Moves the cursor to its first posting at or after `ref`.
  static void seek(Cursor& c, uint32_t ref) {
    if (c.pos == c.end || c.pos->ref >= ref) return;
    // Gallop, then search within the last step.
    size_t step = 1;
    const Posting* lo = c.pos;  // lo->ref < ref
    while (lo + step < c.end && lo[step].ref < ref) {
      lo += step;
      step *= 2;
    }
    const Posting* hi = std::min(lo + step + 1, c.end);
    c.pos =
        std::lower_bound(lo + 1, hi, ref, [](const Posting& p, uint32_t r) { return p.ref < r; });
  }

  // Moves the cursor's block to the one covering `ref` and returns the
  // bound of what the term adds to any document of that block; 0 (and the
  // cursor's block at its end) when no posting has a reference that large.
  double block_bound_at(Cursor& c, uint32_t ref) {
    while (c.block != c.blocks_end && c.block->last_ref < ref) ++c.block;
    if (c.block == c.blocks_end) return 0.0;
    if (c.bounded != c.block) {
      c.bounded = c.block;
      c.block_bound = bound_of(c, *c.block);
    }
    return c.block_bound;
  }

  void clear_tfs() {
    for (QueryTerm& q : distinct_) q.has_tf = false;
  }

  // Takes the cursor's term frequency when it stands on `ref`.
  bool take_tf(const Cursor& c, uint32_t ref) {
    if (c.pos == c.end || c.pos->ref != ref) return false;
    QueryTerm& q = distinct_[c.term];
    q.has_tf = true;
    q.tf = c.pos->tf;
    return true;
  }

  double added(const Cursor& c, double norm) const {
    return c.weight * (distinct_[c.term].tf * 2.2) / (norm + distinct_[c.term].tf);
  }

  // Any term. Cursors sorted by bound, lowest first; those below `first`
  // are non-essential: together they cannot lift a document to the k-th
  // score, so documents are found through the others only.
  void walk_any() {
    std::sort(cursors_.begin(), cursors_.end(),
              [](const Cursor& a, const Cursor& b) { return a.bound < b.bound; });
    const size_t n = cursors_.size();
    std::vector<double> below(n + 1, 0.0);  // below[i]: bounds of cursors before i
    for (size_t i = 0; i < n; ++i) below[i + 1] = below[i] + cursors_[i].bound;
    std::vector<double> rest(n + 1, 0.0);  // per document: block bounds before i
    size_t first = 0;
    double theta = threshold();
    const auto raise_first = [&] {
      theta = threshold();
      while (first < n && below[first + 1] * MARGIN < theta) ++first;
    };
    raise_first();

    while (first < n) {
      // The next document of the essential cursors, and the window from it
      // to the end of the first of their current blocks: only cursors with
      // a posting in the window add to what a document there can score.
      uint32_t doc = END_REF, window_end = END_REF;
      for (size_t i = first; i < n; ++i) {
        Cursor& c = cursors_[i];
        if (c.pos == c.end) continue;
        block_bound_at(c, c.pos->ref);
        doc = std::min(doc, c.pos->ref);
        window_end = std::min(window_end, c.block->last_ref);
      }
      if (doc == END_REF) break;
      double window_bound = below[first];
      for (size_t i = first; i < n; ++i) {
        const Cursor& c = cursors_[i];
        if (c.pos != c.end && c.pos->ref <= window_end) window_bound += c.block_bound;
      }
      if (window_bound * MARGIN < theta) {
        if (window_end == END_REF) break;
        for (size_t i = first; i < n; ++i) seek(cursors_[i], window_end + 1);
        continue;
      }

      if (!ix_.ref_irregular_[doc]) {
        const double norm = bm25::norm(ix_.ref_dl_[doc], mean_);
        clear_tfs();
        double partial = 0.0;
        for (size_t i = first; i < n; ++i) {
          if (take_tf(cursors_[i], doc)) partial += added(cursors_[i], norm);
        }
        for (size_t i = 0; i < first; ++i) {
          rest[i + 1] = rest[i] + block_bound_at(cursors_[i], doc);
        }
        bool pruned = false;
        for (size_t i = first; i-- > 0;) {
          if ((partial + rest[i + 1]) * MARGIN < theta) {
            pruned = true;
            break;
          }
          seek(cursors_[i], doc);
          if (take_tf(cursors_[i], doc)) partial += added(cursors_[i], norm);
        }
        // `partial` now sums every term, in another order than the score.
        if (!pruned && partial * MARGIN >= theta) {
          offer(exact_score(norm), ix_.ref_owner_[doc]);
          raise_first();
        }
      }
      for (size_t i = first; i < n; ++i) {
        Cursor& c = cursors_[i];
        if (c.pos != c.end && c.pos->ref == doc) ++c.pos;
      }
      // Cursors that became non-essential keep their place: they are only
      // sought forward from here on.
    }
  }

  // All terms. The shortest list leads; a document is scored when every
  // cursor stands on it.
  void walk_all() {
    std::sort(cursors_.begin(), cursors_.end(),
              [](const Cursor& a, const Cursor& b) { return a.length < b.length; });
    double total_bound = 0.0;
    for (const Cursor& c : cursors_) total_bound += c.bound;
    Cursor& lead = cursors_.front();
    uint32_t doc = 0;
    for (;;) {
      const double theta = threshold();
      if (total_bound * MARGIN < theta) return;
      seek(lead, doc);
      if (lead.pos == lead.end) return;
      doc = lead.pos->ref;

      double bound = 0.0;
      uint32_t window_end = END_REF;
      for (Cursor& c : cursors_) {
        bound += block_bound_at(c, doc);
        if (c.block == c.blocks_end) return;
        window_end = std::min(window_end, c.block->last_ref);
      }
      if (bound * MARGIN < theta) {
        if (window_end == END_REF) return;
        doc = window_end + 1;
        continue;
      }

      bool aligned = true;
      for (size_t i = 1; i < cursors_.size(); ++i) {
        Cursor& c = cursors_[i];
        seek(c, doc);
        if (c.pos == c.end) return;
        if (c.pos->ref != doc) {
          doc = c.pos->ref;
          aligned = false;
          break;
        }
      }
      if (!aligned) continue;

      if (!ix_.ref_irregular_[doc]) {
        const double norm = bm25::norm(ix_.ref_dl_[doc], mean_);
        clear_tfs();
        double sum = 0.0;  // in another order than the score
        for (const Cursor& c : cursors_) {
          take_tf(c, doc);
          sum += added(c, norm);
        }
        if (sum * MARGIN >= theta) offer(exact_score(norm), ix_.ref_owner_[doc]);
      }
      if (doc == END_REF) return;
      ++doc;
    }
  }

  const FtsIndex& ix_;
  std::span<const std::string> terms_;
  bool require_all_;
  size_t k_;
  const FtsIndex::Accept& accept_;
  std::span<const Verdict> known_;
  double mean_;
  double total_;

  std::vector<QueryTerm> distinct_;
  std::vector<uint32_t> term_of_;  // query position -> index into distinct_
  std::vector<Cursor> cursors_;
  std::vector<Entry> best_;  // a heap whose front ranks lowest
};

std::vector<FtsIndex::Hit> FtsIndex::top_k(std::span<const std::string> terms, bool require_all,
                                           size_t k, const Accept& accept) const {
  std::vector<Hit> hits = TopKQuery(*this, terms, require_all, k, {}).run();
  if (!accept) return hits;
  // The best k of all candidates, when each of them is accepted, are the
  // best k of the accepted ones. Asking only about them spares the test
  // for the many documents that enter the k best for a while during the
  // walk; only when one is refused does the walk run again with the test
  // applied as it goes (each id is still asked once).
  std::vector<TopKQuery::Verdict> known;
  known.reserve(hits.size());
  for (const Hit& hit : hits) {
    known.emplace_back(find_slot(hit.id), accept(hit.id));
    if (!known.back().second) {
      std::sort(known.begin(), known.end());
      return TopKQuery(*this, terms, require_all, k, accept, known).run();
    }
  }
  return hits;
}

}  // namespace tarn_core::engine::fts
