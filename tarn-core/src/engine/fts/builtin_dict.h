#pragma once
// The segmenter's built-in word-frequency dictionary, embedded at build time
// (see builtin_dict.cpp and builtin_dict.LICENSE). Its object is not part of
// tarn_core, so that the library configures without Python: every executable
// or module that links tarn_core links the tarn_builtin_dict object too
// (tarn-core/cmake/builtin_dict.cmake).
// Thread safety: immutable data.

#include <string_view>

namespace tarn_core::engine::fts {

// The dictionary text, in WordDict's format.
std::string_view builtin_dict_text();
// The licence notice that ships with the dictionary.
std::string_view builtin_dict_license();

}  // namespace tarn_core::engine::fts
