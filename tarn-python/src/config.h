#pragma once
// The module functions of the configuration: init, get_config,
// require_module, set_default_jieba_dict_dir and get_default_jieba_dict_dir.
// The stored configuration itself lives in the core (service/config.h); no
// Python code runs while its mutex is held: keyword values are converted
// before it is taken, the dict of get_config is built after, and init's
// warning is issued after it is released.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

namespace tarn_native::config {

// Method-table entries, in registration order.
extern PyMethodDef INIT_DEF;
extern PyMethodDef GET_CONFIG_DEF;
extern PyMethodDef REQUIRE_MODULE_DEF;
extern PyMethodDef SET_DEFAULT_JIEBA_DICT_DIR_DEF;
extern PyMethodDef GET_DEFAULT_JIEBA_DICT_DIR_DEF;

}  // namespace tarn_native::config
