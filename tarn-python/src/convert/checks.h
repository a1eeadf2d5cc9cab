#pragma once
// The checks the binding makes on values before they reach the core: data
// type and metric numbers, and filter texts. Each failure is a Python
// exception (the function returns false with the error set).
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

#include <cstdint>
#include <optional>
#include <string>

#include "model/query.h"
#include "types.h"

namespace tarn_native::convert {

// The data type numbered `n`: one of the 29 engine numbers (0-9, 20-27, 30,
// 31, 40-48). Otherwise ValueError "unsupported DataType value: {n}".
bool parse_data_type(uint32_t n, tarn_core::DataType& out);

// The metric numbered `n` (0 to 4). Otherwise ValueError with the text form
// of the engine's invalid-argument error "unsupported MetricType value: {n}".
bool parse_metric_type(uint32_t n, tarn_core::MetricType& out);

// Checks a filter text early and keeps its parse. No text, or one that is
// blank after trimming Unicode white space, gives none. Any other text must
// parse as a filter expression and is kept untrimmed, with its tree, which
// the engine then uses without parsing the text again; a parse error raises
// ValueError with the engine error's text form ("invalid argument: invalid
// filter: ...").
bool parse_filter_text(std::optional<std::string> text,
                       std::optional<tarn_core::model::FilterText>& out);
// The same check, keeping the text alone: a blank one leaves `text` empty.
bool validate_filter_expr(std::optional<std::string>& text);

}  // namespace tarn_native::convert
