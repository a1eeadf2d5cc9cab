#pragma once
// The six namespace classes of integer codes: DataType, MetricType,
// IndexType, QuantizeType, LogLevel and LogType. Each holds its codes as
// plain int class attributes; none can be constructed or subclassed.
// Thread safety: call with the interpreter lock held.

#include "glue/python.h"

namespace tarn_native::params {

// Each returns the class, built on first use and kept for the life of the
// process (borrowed), or nullptr with the error set.
PyTypeObject* data_type_type();
PyTypeObject* metric_type_type();
PyTypeObject* index_type_type();
PyTypeObject* quantize_type_type();
PyTypeObject* log_level_type();
PyTypeObject* log_type_type();

}  // namespace tarn_native::params
