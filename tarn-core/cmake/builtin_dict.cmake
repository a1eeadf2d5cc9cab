# tarn_builtin_dict: the segmenter's built-in dictionary, the dict.txt of
# PyPI's jieba package (MIT licence, notice in builtin_dict.LICENSE), embedded
# by the assembler into the object of src/engine/fts/builtin_dict.cpp.
#
# tarn_core calls builtin_dict_text() but does not hold the dictionary, so the
# library configures and builds without Python. Every executable or module that
# links tarn_core links the dictionary's object too:
#
#   tarn_link_builtin_dict(<target>...)
#
# The first call defines the library. Its dictionary is TARN_BUILTIN_DICT when
# set (another file in the same format; no Python needed), otherwise the
# jieba package's, located by Python3_EXECUTABLE with importlib's find_spec,
# which finds the package without running it.

function(tarn_define_builtin_dict)
  set(TARN_BUILTIN_DICT "" CACHE FILEPATH "Dictionary to embed (default: the jieba package's dict.txt)")
  set(dict "${TARN_BUILTIN_DICT}")
  if(NOT dict)
    find_package(Python3 COMPONENTS Interpreter REQUIRED)
    execute_process(
      COMMAND ${Python3_EXECUTABLE} -c
              "import importlib.util, os; s = importlib.util.find_spec('jieba'); print(os.path.join(os.path.dirname(s.origin), 'dict.txt') if s else '')"
      OUTPUT_VARIABLE dict OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT dict OR NOT EXISTS "${dict}")
    message(FATAL_ERROR "segmenter dictionary not found: install the jieba package "
                        "(python3 -m pip install jieba) or set TARN_BUILTIN_DICT")
  endif()
  cmake_path(SET src NORMALIZE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src")
  set(source ${src}/engine/fts/builtin_dict.cpp)
  set(license ${src}/engine/fts/builtin_dict.LICENSE)
  add_library(tarn_builtin_dict OBJECT ${source})
  target_include_directories(tarn_builtin_dict PRIVATE ${src})
  target_compile_definitions(tarn_builtin_dict PRIVATE
    TARN_BUILTIN_DICT_FILE="${dict}" TARN_BUILTIN_DICT_LICENSE_FILE="${license}")
  # Hidden like tarn_core: the extension module exports only its init symbol.
  set_target_properties(tarn_builtin_dict PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # The assembler reads both files; a changed dictionary rebuilds the object.
  set_source_files_properties(${source} TARGET_DIRECTORY tarn_builtin_dict
                              PROPERTIES OBJECT_DEPENDS "${dict};${license}")
endfunction()

function(tarn_link_builtin_dict)
  if(NOT TARGET tarn_builtin_dict)
    tarn_define_builtin_dict()
  endif()
  foreach(target ${ARGN})
    target_link_libraries(${target} PRIVATE tarn_builtin_dict)
  endforeach()
endfunction()
