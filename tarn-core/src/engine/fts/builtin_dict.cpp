// Embeds the built-in dictionary and its licence notice. The build names the
// files in TARN_BUILTIN_DICT_FILE and TARN_BUILTIN_DICT_LICENSE_FILE (string
// literals, see tarn-core/cmake/builtin_dict.cmake); the assembler copies
// their bytes into read-only data, so the 5 MB text costs no compile time and
// is never committed as generated source.
#include "engine/fts/builtin_dict.h"

#ifndef TARN_BUILTIN_DICT_FILE
#error "TARN_BUILTIN_DICT_FILE must name the dictionary to embed"
#endif
#ifndef TARN_BUILTIN_DICT_LICENSE_FILE
#error "TARN_BUILTIN_DICT_LICENSE_FILE must name the dictionary's licence notice"
#endif

// Each blob gets begin and end labels; `.hidden` keeps the symbols out of
// the extension module's exports.
// clang-format off
#define TARN_EMBED(name, file)                      \
  ".pushsection .rodata." name ", \"a\"\n"          \
  ".balign 16\n"                                    \
  ".globl " name "_begin\n"                         \
  ".hidden " name "_begin\n"                        \
  ".type " name "_begin, %object\n"                 \
  name "_begin:\n"                                  \
  ".incbin \"" file "\"\n"                          \
  ".globl " name "_end\n"                           \
  ".hidden " name "_end\n"                          \
  name "_end:\n"                                    \
  ".byte 0\n"                                       \
  ".popsection\n"
// clang-format on

asm(TARN_EMBED("tarn_builtin_dict", TARN_BUILTIN_DICT_FILE));
asm(TARN_EMBED("tarn_builtin_dict_license", TARN_BUILTIN_DICT_LICENSE_FILE));

extern "C" {
extern const char tarn_builtin_dict_begin[];
extern const char tarn_builtin_dict_end[];
extern const char tarn_builtin_dict_license_begin[];
extern const char tarn_builtin_dict_license_end[];
}

namespace tarn_core::engine::fts {

std::string_view builtin_dict_text() {
  return {tarn_builtin_dict_begin,
          static_cast<size_t>(tarn_builtin_dict_end - tarn_builtin_dict_begin)};
}

std::string_view builtin_dict_license() {
  return {tarn_builtin_dict_license_begin,
          static_cast<size_t>(tarn_builtin_dict_license_end - tarn_builtin_dict_license_begin)};
}

}  // namespace tarn_core::engine::fts
