#pragma once
// The segmenter's built-in word-frequency dictionary, embedded into the
// library at build time (see builtin_dict.cpp and builtin_dict.LICENSE).
// Thread safety: immutable data.

#include <string_view>

namespace tarn_core::engine::fts {

// The dictionary text, in WordDict's format.
std::string_view builtin_dict_text();
// The licence notice that ships with the dictionary.
std::string_view builtin_dict_license();

}  // namespace tarn_core::engine::fts
