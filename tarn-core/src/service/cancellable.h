#pragma once
// Long operations a waiting caller can cancel: create_index, optimize and
// flush (index builds, codebook training, large checkpoints).
//
// The caller gives a CancelPoll. run_cancellable runs the operation on a
// thread it starts and waits for it on the calling thread, calling the poll
// there about every POLL_INTERVAL; when the poll answers true, it sets the
// operation's cancel flag (concurrency/cancel.h), waits for the operation to
// stop and returns what it returned: cancelled_error() when it stopped
// before changing anything, its own result when it was past that point.
// The binding's poll checks for signals, which runs Python code; since the
// operation, and every collection lock it takes, lives on the other thread,
// no Python code runs on a thread that holds a collection lock.
//
// Without a poll the operation runs on the calling thread and nothing
// cancels it. Its result does not depend on the thread it ran on: the
// started thread uses the caller's worker pool (ScopedPoolOverride) and
// nothing else of the caller's thread matters to the operations.
//
// Thread safety: any thread may call run_cancellable; the poll is called on
// the calling thread only, never while the operation's locks are held there.

#include <chrono>
#include <functional>

#include "result.h"

namespace tarn_core::service {

// Called on the waiting thread; true asks the operation to stop.
using CancelPoll = std::function<bool()>;

// How often the waiting thread polls: a Ctrl-C is seen within this, and the
// engine's loops stop within a few thousand items of it.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{50};

// Runs `operation` as above. An exception leaving the operation is thrown
// again on the calling thread.
Result<void> run_cancellable(const CancelPoll& poll,
                             const std::function<Result<void>()>& operation);

}  // namespace tarn_core::service
