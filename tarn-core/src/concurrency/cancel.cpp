/*
 * Keeps each thread's current cancel flag in a thread-local slot; a CancelScope sets it and
 * restores the previous flag.
 */
#include "concurrency/cancel.h"

namespace tarn_core::concurrency {
namespace {

thread_local const CancelFlag* current_flag = nullptr;

}  // namespace

CancelScope::CancelScope(const CancelFlag* flag) : previous_(current_flag) {
  current_flag = flag;
}

CancelScope::~CancelScope() {
  current_flag = previous_;
}

const CancelFlag* current_cancel_flag() {
  return current_flag;
}

}  // namespace tarn_core::concurrency
