// The process-wide worker pool (oneTBB) under every parallel routine: the
// row conversion of the alignment parsers and any later per-item work. The
// pool sizes itself (affinity mask, cgroup CPU quota, TBB's own thread-count
// setting); nothing here sets a size.
//
// The pool is an accelerator, never a requirement: whenever it cannot run
// (a thread that cannot be created, too little address space left for the
// scheduler and its thread stacks, a failure inside the scheduler) the rows
// are converted on the calling thread instead, with the same result. The
// caller never sees an exception from the pool itself.
//
// Fork safety: before the process forks, the worker threads are shut down and
// joined, so the fork happens in a single-threaded process; the pool starts
// again at the next parallel run, in the parent and in the child.
#pragma once

#include <cstddef>
#include <type_traits>

#include "common/stop.hpp"

namespace corvane {

// How a parallel run ended. When neither flag is set, every row was done.
struct RowsRun {
    bool stopped = false;    // the StopCheck asked to stop: rows may be missing
    bool cancelled = false;  // a body returned false: rows may be missing
    bool complete() const noexcept { return !stopped && !cancelled; }
};

// Returns false to ask that no further ranges be started.
using RangeBody = bool (*)(void* context, std::size_t begin, std::size_t end);

// Runs body over [0, n) split into contiguous ranges by recursive halving,
// down to ranges of about 64 KiB of `bytes` (and at least 16 rows).
//
// Rules for the body:
// - It must not throw and should not allocate: a C++ exception on a worker
//   thread under memory pressure can end the process. Allocate what the rows
//   need before the call and report failures as values (per-row flags, or
//   return false to cancel the rest).
// - Each row must be written to its own place from the input alone: the
//   result then does not depend on the scheduling, and a range may be run a
//   second time (when the pool fails part-way, the calling thread redoes the
//   whole range).
//
// Small jobs (`bytes` of input, or any comparable measure of work, below a
// threshold) run on the calling thread at once. Otherwise `stop` is asked on
// the calling thread about every 50 ms while the work runs; when it says
// stop, no further range starts, the call waits for the ranges already
// running (they may use the caller's stack) and returns with `stopped` set.
// `stop` is only ever called on the calling thread.
RowsRun parallel_rows(std::size_t n, std::size_t bytes, RangeBody body, void* context,
                      const StopCheck& stop = {});

// `f(begin, end)` returning void or bool (false: cancel the rest).
template <class F>
RowsRun parallel_rows(std::size_t n, std::size_t bytes, F&& f, const StopCheck& stop = {}) {
    using Fn = std::remove_reference_t<F>;
    return parallel_rows(
        n, bytes,
        [](void* ctx, std::size_t b, std::size_t e) -> bool {
            Fn& fn = *static_cast<Fn*>(ctx);
            if constexpr (std::is_void_v<decltype(fn(b, e))>) {
                fn(b, e);
                return true;
            } else {
                return static_cast<bool>(fn(b, e));
            }
        },
        const_cast<void*>(static_cast<const void*>(&f)), stop);
}

}  // namespace corvane
