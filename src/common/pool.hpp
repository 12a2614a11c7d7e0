// The process-wide worker pool (oneTBB) under every parallel routine: the
// row conversion of the alignment parsers and any later per-item work. The pool sizes itself (affinity mask, cgroup CPU quota,
// TBB's own thread-count setting); nothing here sets a size.
//
// Fork safety: before the process forks, the worker threads are shut down and
// joined, so the fork happens in a single-threaded process; the pool starts
// again at the next parallel conversion, in the parent and in the child.
#pragma once

#include <cstddef>

namespace corvane {

using RangeBody = void (*)(void* context, std::size_t begin, std::size_t end);

// Runs body over [0, n) split into contiguous ranges by recursive halving.
// Each row must be written to its own slot, so the result does not depend on
// the scheduling. Small jobs (`bytes` of input below a threshold) run on the
// calling thread. Exceptions thrown by the body reach the caller.
void parallel_rows(std::size_t n, std::size_t bytes, RangeBody body, void* context);

template <class F>
void parallel_rows(std::size_t n, std::size_t bytes, F&& f) {
    parallel_rows(
        n, bytes,
        [](void* ctx, std::size_t b, std::size_t e) { (*static_cast<F*>(ctx))(b, e); },
        static_cast<void*>(&f));
}

}  // namespace corvane
