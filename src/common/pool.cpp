#include "common/pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

namespace corvane {
namespace {

// Below this much input the conversion is cheaper than waking the workers.
constexpr std::size_t kSequentialBytes = std::size_t{1} << 16;
// Rows per task at the least; rows are short, so tiny tasks only add overhead.
constexpr std::size_t kGrain = 16;

// Parallel sections pass through a gate; the before-fork hook closes it, waits
// until no section is running, then shuts the scheduler down and joins its
// threads, so the process forks with one thread. `handle` is the reference
// that makes the shutdown possible; it is taken again on first use after each
// shutdown. Locks are not used across the fork itself: a lock held by the
// forking thread cannot be released in the child (the child's thread has a
// different id), so the child gets a fresh gate instead.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    bool forking = false;
    tbb::task_scheduler_handle handle;
};

Gate* g_gate = new Gate;  // replaced, never freed, in a forked child
std::once_flag g_hooks_once;

void enter() {
    Gate& g = *g_gate;
    std::unique_lock lock(g.mutex);
    g.changed.wait(lock, [&] { return !g.forking; });
    ++g.running;
    if (!g.handle) g.handle = tbb::task_scheduler_handle{tbb::attach{}};
}

void leave() noexcept {
    Gate& g = *g_gate;
    std::lock_guard lock(g.mutex);
    if (--g.running == 0) g.changed.notify_all();
}

struct Section {
    Section() { enter(); }
    ~Section() { leave(); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
};

void before_fork() {
    Gate& g = *g_gate;
    std::unique_lock lock(g.mutex);
    g.forking = true;
    g.changed.wait(lock, [&] { return g.running == 0; });
    if (g.handle) {
        // Blocks until every worker thread has ended. Fails (workers stay) only
        // if something else holds the scheduler, which this module never does.
        (void)tbb::finalize(g.handle, std::nothrow);
    }
}

void after_fork_parent() {
    Gate& g = *g_gate;
    {
        std::lock_guard lock(g.mutex);
        g.forking = false;
    }
    g.changed.notify_all();
}

void after_fork_child() { g_gate = new Gate; }

void install_fork_hooks() { pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child); }

}  // namespace

void parallel_rows(std::size_t n, std::size_t bytes, RangeBody body, void* context) {
    if (n == 0) return;
    if (n == 1 || bytes < kSequentialBytes) {
        body(context, 0, n);
        return;
    }
    std::call_once(g_hooks_once, install_fork_hooks);
    Section section;
    // The map is entered from a short-lived thread rather than the caller's.
    // A thread that has taken part in the scheduler keeps a reference to it
    // until it exits, and while any such thread lives the before-fork hook
    // cannot shut the workers down; callers are long-lived Python threads.
    std::exception_ptr failure;
    std::thread runner([&] {
        try {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain),
                              [&](const tbb::blocked_range<std::size_t>& r) {
                                  body(context, r.begin(), r.end());
                              });
        } catch (...) {
            failure = std::current_exception();
        }
    });
    runner.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane
