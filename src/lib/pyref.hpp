// Small RAII helpers for the Python boundary: an owned reference and a guard
// that releases the interpreter lock for the lifetime of a scope.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace corvane::py {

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
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Releases the interpreter lock on construction and takes it back on
// destruction, also when an exception unwinds through the scope.
class AllowThreads {
public:
    AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
    ~AllowThreads() { PyEval_RestoreThread(state_); }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* state_;
};

// Takes the interpreter lock back for a moment inside a region that released it.
class WithGil {
public:
    WithGil() noexcept : state_(PyGILState_Ensure()) {}
    ~WithGil() { PyGILState_Release(state_); }
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;

private:
    PyGILState_STATE state_;
};

// A stop check for a long read that runs without the lock: it runs pending
// signal handlers (in the main thread), so Ctrl-C or a handler that raises,
// such as a timeout on SIGALRM, ends the read with that exception.
inline bool signal_raised() {
    const WithGil locked;
    return PyErr_CheckSignals() < 0;
}

// Runs f with the interpreter lock released and returns its result.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    AllowThreads unlocked;
    return f();
}

}  // namespace corvane::py
