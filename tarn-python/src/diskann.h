#pragma once
// The DiskANN runtime functions: load_diskann_plugin, is_diskann_plugin_loaded
// and is_libaio_available. The runtime is built in and reads index files
// through a memory map, so there is no shared object to load and no
// asynchronous-I/O library to find; the flag only records that a program
// asked for the runtime (service/config.h).
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

namespace tarn_native::diskann {

extern PyMethodDef LOAD_DISKANN_PLUGIN_DEF;
extern PyMethodDef IS_DISKANN_PLUGIN_LOADED_DEF;
extern PyMethodDef IS_LIBAIO_AVAILABLE_DEF;

}  // namespace tarn_native::diskann
