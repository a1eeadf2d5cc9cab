#pragma once
// The process-wide segmenter shared by every collection and tokenizer, and
// the directory of the dictionary that replaced the built-in one.
//
// The segmenter is built from the built-in dictionary on first use (a
// replacement set before that makes the build unnecessary) and is never
// destroyed. A replacement is loaded completely before it is swapped in;
// callers that already hold the previous segmenter keep it alive through
// their shared reference and finish with it.
// Thread safety: all functions are safe to call from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/fts/segmenter.h"
#include "result.h"

namespace tarn_core::engine::fts {

// The current segmenter. Never null; the caller's reference keeps it alive.
std::shared_ptr<const Segmenter> current_segmenter();

// The directory given to the last successful set_jieba_dict_dir, or none
// while the built-in dictionary is in use.
std::optional<std::string> get_jieba_dict_dir();

// Loads `dir`/dict.txt (WordDict's format) into a new segmenter, records
// `dir` as given and makes the new segmenter the current one.
// Errors, both INVALID_ARGUMENT, leaving the segmenter and directory as they were:
//   "cannot open jieba dict at {path}: {reason}" when the file cannot be opened;
//   "failed to load jieba dict: {description}" when reading fails
//   (ReadFailed { reason: "..." }) or a line is bad (see WordDict::parse).
Result<void> set_jieba_dict_dir(std::string_view dir);

}  // namespace tarn_core::engine::fts
