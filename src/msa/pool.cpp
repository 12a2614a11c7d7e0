#include "msa/pool.hpp"

#include <pthread.h>

#include <mutex>
#include <new>
#include <shared_mutex>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace corvane::msa {
namespace {

// Below this much input the conversion is cheaper than waking the workers.
constexpr std::size_t kSequentialBytes = std::size_t{1} << 16;
// Rows per task at the least; rows are short, so tiny tasks only add overhead.
constexpr std::size_t kGrain = 16;

// Parallel sections hold `g_active` shared; the before-fork hook takes it
// exclusively, so it waits for running conversions and blocks new ones until
// the fork is over. `g_handle` is the reference that lets the hook shut the
// scheduler down and join its threads; it is created on first use after
// every shutdown.
std::shared_mutex g_active;
std::mutex g_handle_mutex;
tbb::task_scheduler_handle g_handle;
std::once_flag g_hooks_once;

void before_fork() {
    g_active.lock();
    if (g_handle) {
        // Blocks until every worker thread has ended. Fails (workers stay) only
        // if something else holds the scheduler, which this module never does.
        (void)tbb::finalize(g_handle, std::nothrow);
    }
}

void after_fork() { g_active.unlock(); }

void install_fork_hooks() { pthread_atfork(&before_fork, &after_fork, &after_fork); }

}  // namespace

void parallel_rows(std::size_t n, std::size_t bytes, RangeBody body, void* context) {
    if (n == 0) return;
    if (n == 1 || bytes < kSequentialBytes) {
        body(context, 0, n);
        return;
    }
    std::call_once(g_hooks_once, install_fork_hooks);
    std::shared_lock active(g_active);
    {
        std::lock_guard guard(g_handle_mutex);
        if (!g_handle) g_handle = tbb::task_scheduler_handle{tbb::attach{}};
    }
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, kGrain),
        [&](const tbb::blocked_range<std::size_t>& r) { body(context, r.begin(), r.end()); });
}

int pool_concurrency() { return tbb::this_task_arena::max_concurrency(); }

}  // namespace corvane::msa
