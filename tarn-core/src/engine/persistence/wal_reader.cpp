#include "engine/persistence/wal_reader.h"

#include "unicode/unicode.h"

namespace tarn_core::engine::persistence {

std::string_view trim_line(std::string_view line) { return unicode::trim(line); }

}  // namespace tarn_core::engine::persistence
