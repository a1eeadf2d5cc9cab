// Fuzzes the manifest reader: any text gives a manifest or an
// invalid-argument error, and an accepted manifest written and read again
// is the same manifest.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/persistence/manifest.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarn_core::engine::persistence;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = parse_manifest(text);
  if (!m) {
    FUZZ_CHECK(m.error().kind() == tarn_core::ErrorKind::InvalidArgument, m.error().message());
    return 0;
  }
  const std::string written = manifest_to_json(*m);
  auto again = parse_manifest(written);
  FUZZ_CHECK(again && *again == *m, written);
  return 0;
}
