#pragma once
// The tokenizers of full-text indexes and queries, chosen by name:
// - "jieba", "jieba_accurate": the process-wide segmenter's cut; pieces that
//   are empty after trimming White_Space are dropped, the others are kept
//   untrimmed and lower-cased.
// - "whitespace": the text split at White_Space, empty pieces dropped, case kept.
// - any other name ("standard" included): the text split at every character
//   that is neither Alphabetic nor Numeric, empty pieces dropped, each piece
//   lower-cased.
// Lower-casing is the full Unicode mapping with the final-sigma rule, applied
// to each piece on its own. Any byte string is accepted: an ill-formed byte
// counts as U+FFFD (a separator for "standard", kept by the others).
// Thread safety: safe from any thread (the segmenter is shared read-only).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_core::engine::fts {

enum class TokenizerKind : uint8_t { Standard, Whitespace, Segmenter };

TokenizerKind tokenizer_kind(std::string_view name);

// Appends the tokens of `text` to `tokens`.
void tokenize(std::string_view text, TokenizerKind kind, std::vector<std::string>& tokens);

// The tokens of `text` under the tokenizer named `tokenizer`.
std::vector<std::string> tokenize_with(std::string_view text, std::string_view tokenizer);

}  // namespace tarn_core::engine::fts
