#pragma once
// The system's error text of a file-system error, without the path that
// persistence::io_error puts in front of it ("{path}: {strerror}"): the
// DiskANN messages name the path themselves, or not at all.
// Thread safety: a pure function.

#include <string>
#include <string_view>

#include "error.h"

namespace tarn_core::engine::diskann {

inline std::string os_text(const TarnError& e, std::string_view path) {
  std::string_view m = e.message();
  if (m.size() >= path.size() + 2 && m.substr(0, path.size()) == path &&
      m.substr(path.size(), 2) == ": ") {
    m.remove_prefix(path.size() + 2);
  }
  return std::string(m);
}

}  // namespace tarn_core::engine::diskann
