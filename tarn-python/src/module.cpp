// Placeholder entry so the build links; replaced by the module entry proper.
#include <Python.h>

static PyModuleDef tarn_native_def = {PyModuleDef_HEAD_INIT, "tarn_native", nullptr, 0,
                                      nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_tarn_native(void) { return PyModule_Create(&tarn_native_def); }
