// Small RAII helpers for the Python boundary: an owned reference and guards
// that release or take the interpreter lock.
//
// A thread that asks for the lock while the interpreter is finalising is
// ended by the interpreter with pthread_exit, a forced unwind
// (abi::__forced_unwind) through every frame above it. That unwind must pass:
// no frame on the way may be noexcept or swallow it, or the process aborts.
// The helpers below mark such a thread as ending, and the destructors on the
// way (Ref, the array and buffer guards) leave Python objects alone whenever
// the lock is not held: the interpreter is going away with the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane::py {

namespace detail {
inline thread_local bool t_thread_ending = false;
}  // namespace detail

// True on a thread that the interpreter is ending (see above).
inline bool thread_ending() noexcept { return detail::t_thread_ending; }

// False when a destructor runs without the lock: that happens only while the
// interpreter ends this thread, also when it did so inside caller code (a
// callback that slept, say) rather than in the guards below.
inline bool lock_held() noexcept { return !thread_ending() && PyGILState_Check(); }

// PyEval_RestoreThread, marking the thread as ending if the interpreter ends it.
inline void restore_thread(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        detail::t_thread_ending = true;
        throw;
    }
}

// PyGILState_Ensure, likewise.
inline PyGILState_STATE ensure_gil() {
    try {
        return PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        detail::t_thread_ending = true;
        throw;
    }
}

// Owns one strong reference (or none).
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* o) noexcept {
        Ref r;
        r.p_ = o;
        return r;
    }
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return steal(o);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() {
        if (p_ != nullptr && lock_held()) Py_DECREF(p_);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Releases the interpreter lock on construction and takes it back on
// destruction. Prefer without_gil(): this guard cannot take the lock back
// safely while another exception unwinds through its scope.
class AllowThreads {
public:
    AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
    ~AllowThreads() noexcept(false) {
        if (!thread_ending()) restore_thread(state_);
    }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* state_;
};

// Takes the interpreter lock back for a moment inside a region that released it.
class WithGil {
public:
    WithGil() : state_(ensure_gil()) {}
    ~WithGil() { PyGILState_Release(state_); }
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;

private:
    PyGILState_STATE state_;
};

// A stop check for a long read that runs without the lock: it runs pending
// signal handlers (in the main thread), so Ctrl-C or a handler that raises,
// such as a timeout on SIGALRM, ends the read with that exception.
//
// Once the interpreter is shutting down, a thread still working here (a
// daemon thread) must not ask for the lock: after finalisation there is no
// interpreter left to ask, and PyGILState_Ensure would touch freed state.
// The check then says stop, so the work ends soon and the thread takes the
// usual way out, where taking the lock back lets the interpreter end it.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

inline bool signal_raised() {
    if (interpreter_finalizing()) return true;
    const WithGil locked;
    return PyErr_CheckSignals() < 0;
}

// Runs f with the interpreter lock released and returns its result. An
// exception from f is held while the lock is taken back, then rethrown, so
// that taking the lock back never happens during another unwind. A forced
// unwind from inside f (a stop check asking for the lock during
// finalisation) passes without asking for the lock again.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    using R = decltype(f());
    static_assert(!std::is_reference_v<R>);
    if constexpr (std::is_void_v<R>) {
        without_gil([&] {
            f();
            return true;
        });
    } else {
        std::optional<R> result;
        std::exception_ptr error;
        PyThreadState* state = PyEval_SaveThread();
        try {
            result.emplace(f());
        } catch (abi::__forced_unwind&) {
            detail::t_thread_ending = true;
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        restore_thread(state);
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}  // namespace corvane::py
