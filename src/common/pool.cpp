#include "common/pool.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// Below this much input the conversion is cheaper than waking the workers.
constexpr std::size_t kSequentialBytes = std::size_t{1} << 16;
// Rows per task at the least; rows are short, so tiny tasks only add overhead.
constexpr std::size_t kGrain = 16;
// Work per task at the most, in the caller's measure (bytes of input): a
// stopped run waits for the tasks already running, so they stay short.
constexpr std::size_t kTaskBytes = std::size_t{1} << 16;
// How often the calling thread asks its StopCheck while rows are converted.
constexpr auto kStopInterval = std::chrono::milliseconds(50);
// Stack of the short-lived runner thread, the size TBB gives its workers.
constexpr std::size_t kStack = std::size_t{4} << 20;
// Address space the scheduler needs besides the thread stacks: its own
// structures, the allocator's first blocks, the C library's per-thread arenas.
constexpr std::size_t kSchedulerSlack = std::size_t{32} << 20;

// ---------------------------------------------------------------------------
// Fork gate.
//
// Parallel runs pass through a gate; the before-fork hook closes it, waits
// until no run is in flight, then shuts the scheduler down and joins its
// threads, so the process forks with one thread. `handle` is the reference
// that makes the shutdown possible; it is taken again on first use after each
// shutdown. Locks are not used across the fork itself: a lock held by the
// forking thread cannot be released in the child (the child's thread has a
// different id), so the child gets a fresh gate instead.
//
// A run whose caller was stopped may still be finishing on its runner thread
// ("abandoned"); the hook waits a bounded time for those, and if one is still
// inside the scheduler it leaves the scheduler up rather than block the fork.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int abandoned = 0;
    bool forking = false;
    tbb::task_scheduler_handle handle;
};

Gate* g_gate = new Gate;  // replaced, never freed, in a forked child
std::once_flag g_hooks_once;

// Enters the gate and makes sure the scheduler handle is held. False (and
// the gate left) when the handle cannot be taken.
bool enter() {
    Gate& g = *g_gate;
    std::unique_lock lock(g.mutex);
    g.changed.wait(lock, [&] { return !g.forking; });
    if (!g.handle) {
        try {
            g.handle = tbb::task_scheduler_handle{tbb::attach{}};
        } catch (...) {
            return false;
        }
    }
    ++g.running;
    return true;
}

void leave(bool was_abandoned) noexcept {
    Gate& g = *g_gate;
    std::lock_guard lock(g.mutex);
    --g.running;
    if (was_abandoned) --g.abandoned;
    g.changed.notify_all();
}

void mark_abandoned() noexcept {
    Gate& g = *g_gate;
    std::lock_guard lock(g.mutex);
    ++g.abandoned;
}

void before_fork() {
    Gate& g = *g_gate;
    std::unique_lock lock(g.mutex);
    g.forking = true;
    // Runs with a waiting caller end soon; abandoned ones get a bounded wait.
    g.changed.wait(lock, [&] { return g.running == g.abandoned; });
    g.changed.wait_for(lock, std::chrono::seconds(1), [&] { return g.running == 0; });
    if (g.handle && g.running == 0) {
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

// ---------------------------------------------------------------------------
// One parallel run, shared by the calling thread and the runner thread. It
// lives on the heap so that a caller that was stopped can return while the
// runner winds down; the runner then frees it.
struct Run {
    RangeBody body;
    void* context;  // the caller's: used only while the caller waits
    std::size_t n;
    tbb::task_group_context group;

    std::mutex mutex;
    std::condition_variable changed;
    int active = 0;          // bodies running now
    bool closed = false;     // no further body may start
    bool cancelled = false;  // a body returned false
    bool finished = false;   // the runner has left the scheduler
    bool failed = false;     // the scheduler threw: the rows are redone inline
    bool abandoned = false;  // the caller has returned; the runner cleans up

    std::size_t grain;

    Run(RangeBody b, void* c, std::size_t rows, std::size_t bytes)
        : body(b), context(c), n(rows), grain(task_rows(rows, bytes)) {}

    static std::size_t task_rows(std::size_t rows, std::size_t bytes) {
        const std::size_t per_row = std::max<std::size_t>(1, bytes / rows);
        return std::max(kGrain, kTaskBytes / per_row);
    }

    void range(std::size_t begin, std::size_t end) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            ++active;
        }
        const bool go_on = body(context, begin, end);
        bool cancel_group = false;
        {
            std::lock_guard lock(mutex);
            --active;
            if (!go_on && !cancelled) {
                cancelled = closed = cancel_group = true;
            }
            if (active == 0 && closed) changed.notify_all();
        }
        if (cancel_group) group.cancel_group_execution();
    }
};

void* runner_main(void* arg) noexcept {
    Run* run = static_cast<Run*>(arg);
    bool failed = false;
    try {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, run->n, run->grain),
            [run](const tbb::blocked_range<std::size_t>& r) { run->range(r.begin(), r.end()); },
            tbb::simple_partitioner{}, run->group);
    } catch (...) {
        // Thread creation or allocation inside the scheduler failed. Every
        // task has ended by the time parallel_for throws.
        failed = true;
    }
    bool free_here;
    {
        std::lock_guard lock(run->mutex);
        run->finished = true;
        run->failed = failed;
        free_here = run->abandoned;
        run->changed.notify_all();
    }
    if (free_here) {
        delete run;
        leave(true);
    }
    return nullptr;
}

// True when the address space has room for the scheduler: its threads'
// stacks plus some slack. Under a tight address-space limit the scheduler's
// own start-up can fail in ways it does not recover from, so the rows are
// then converted on the calling thread instead. Reserving and releasing the
// range costs two system calls and touches no memory.
bool room_for_scheduler(std::size_t threads) noexcept {
    const std::size_t bytes = (threads + 1) * kStack + kSchedulerSlack;
    void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, bytes);
    return true;
}

int worker_count() noexcept {
    try {
        return tbb::info::default_concurrency();
    } catch (...) {
        return 1;
    }
}

// The rows on the calling thread, in slices, asking `stop` between slices
// at most every kStopInterval.
RowsRun run_inline(std::size_t n, RangeBody body, void* context, const StopCheck& stop) {
    RowsRun out;
    const std::size_t slice = std::max<std::size_t>(kGrain, n / 512);
    auto next_check = Clock::now() + kStopInterval;
    for (std::size_t begin = 0; begin < n; begin += slice) {
        if (!body(context, begin, std::min(n, begin + slice))) {
            out.cancelled = true;
            break;
        }
        if (begin + slice < n && Clock::now() >= next_check) {
            if (stop()) {
                out.stopped = true;
                break;
            }
            next_check = Clock::now() + kStopInterval;
        }
    }
    return out;
}

// What the caller learns when its part in a run ends.
struct Ended {
    bool joined = false;  // the runner had finished and was joined
    bool failed = false;
    bool cancelled = false;
};

// The caller's part in a run. end() closes the run if asked (no further body
// starts, and the running ones are waited for), then joins the runner and
// frees the run if the runner has finished, or leaves both to the runner.
// If end() was never called (the caller's frame unwinds), the destructor
// ends the part, closing the run.
class CallerPart {
public:
    CallerPart(Run* run, pthread_t thread) noexcept : run_(run), thread_(thread) {}
    CallerPart(const CallerPart&) = delete;
    CallerPart& operator=(const CallerPart&) = delete;
    ~CallerPart() {
        if (run_ != nullptr) end(true);
    }

    Ended end(bool close) noexcept {
        Run* run = std::exchange(run_, nullptr);
        Ended out;
        {
            std::unique_lock lock(run->mutex);
            if (close && !run->finished) {
                run->closed = true;
                run->group.cancel_group_execution();
                run->changed.wait(lock, [&] { return run->active == 0 || run->finished; });
            }
            if (!run->finished) {
                // Counted in the gate before the runner can see the flag and leave.
                mark_abandoned();
                run->abandoned = true;
            }
            out.joined = run->finished;
        }
        if (!out.joined) {
            pthread_detach(thread_);
            return out;
        }
        pthread_join(thread_, nullptr);
        out.failed = run->failed;
        out.cancelled = run->cancelled;
        delete run;
        leave(false);
        return out;
    }

private:
    Run* run_;
    pthread_t thread_;
};

// Starts the runner thread with a fixed stack; no exception on failure.
bool start_runner(Run* run, pthread_t* thread) noexcept {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, kStack) == 0 &&
              pthread_create(thread, &attr, &runner_main, run) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

}  // namespace

RowsRun parallel_rows(std::size_t n, std::size_t bytes, RangeBody body, void* context,
                      const StopCheck& stop) {
    if (n == 0) return {};
    if (n == 1 || bytes < kSequentialBytes) {
        RowsRun out;
        out.cancelled = !body(context, 0, n);
        return out;
    }
    const int workers = worker_count();
    if (workers <= 1 || !room_for_scheduler(static_cast<std::size_t>(workers))) {
        return run_inline(n, body, context, stop);
    }
    std::call_once(g_hooks_once, install_fork_hooks);
    if (!enter()) return run_inline(n, body, context, stop);

    // The scheduler is entered from a short-lived thread rather than the
    // caller's. A thread that has taken part in the scheduler keeps a
    // reference to it until it exits, and while any such thread lives the
    // before-fork hook cannot shut the workers down; callers are long-lived
    // Python threads.
    Run* run = new (std::nothrow) Run(body, context, n, bytes);
    pthread_t thread;
    if (run == nullptr || !start_runner(run, &thread)) {
        delete run;
        leave(false);
        return run_inline(n, body, context, stop);
    }

    // Wait, asking `stop` now and then. When it says stop, close the run and
    // wait only for the bodies already running: they may use the caller's
    // stack, the ones not started never will. The guard does the same when
    // `stop` unwinds instead of returning (a thread ended at interpreter exit
    // while it asks for the lock).
    CallerPart part{run, thread};
    RowsRun out;
    {
        std::unique_lock lock(run->mutex);
        while (!run->finished) {
            if (run->changed.wait_for(lock, kStopInterval) == std::cv_status::no_timeout) continue;
            lock.unlock();
            const bool stop_now = stop();
            lock.lock();
            if (stop_now) {
                out.stopped = true;
                break;
            }
        }
    }
    const Ended ended = part.end(out.stopped);
    if (!ended.joined) return out;
    out.cancelled = ended.cancelled;
    if (ended.failed && !out.stopped && !out.cancelled) return run_inline(n, body, context, stop);
    return out;
}

}  // namespace corvane
