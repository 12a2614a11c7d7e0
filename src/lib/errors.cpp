/*
 * Turns native failures into Python exceptions. raise maps a Failure by its kind, panic writes a
 * stderr diagnostic and sets PanicException, and translate_current_exception rethrows the C++
 * exception in flight and routes it through one of these. Each returns nullptr, so a wrapper can
 * return the result directly. All of them call the Python API and need the interpreter lock.
 */
#include "lib/errors.hpp"

#include <cstdio>
#include <string>
#include <thread>

#include "lib/compat.hpp"

namespace corvane::py {
namespace {

constexpr const char* kPanicDoc =
    "\nRaised when corvane's native code, called from Python, fails with an\n"
    "internal error (a broken assumption inside a routine).\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n";

constexpr const char* kGenericInternal = "an internal failure occurred in corvane's native code";

PyObject* g_panic_type = nullptr;  // created once with the interpreter lock held

void write_diagnostic(std::string_view message, const char* file, unsigned line) {
    const unsigned long tid = PyThread_get_thread_ident();
    std::fprintf(stderr, "corvane: thread %lu failed at %s:%u:\n%.*s\n", tid,
                 (file && *file) ? file : "<native>", line, static_cast<int>(message.size()),
                 message.data());
    std::fflush(stderr);
}

}  // namespace

PyObject* panic_exception_type() {
    // A failed creation leaves the pointer null, so the next call tries again.
    if (g_panic_type == nullptr) {
        g_panic_type = PyErr_NewExceptionWithDoc("corvane_native.PanicException", kPanicDoc,
                                                 PyExc_BaseException, nullptr);
    }
    return g_panic_type;
}

PyObject* panic(std::string_view message, const char* file, unsigned line) {
    // An empty message would give a blank exception text, so the generic one stands in.
    if (message.empty()) message = kGenericInternal;
    write_diagnostic(message, file, line);
    PyObject* type = panic_exception_type();
    // The failure to create the class is the exception left set.
    if (type == nullptr) return nullptr;
    // "replace" turns invalid UTF-8 from native text into U+FFFD instead of failing the decode.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(),
                                               static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return nullptr;
    PyErr_SetObject(type, text.get());
    return nullptr;
}

PyObject* api_failed(const char* file, unsigned line) {
    // The usual case: the call set its exception (MemoryError, mostly), and
    // that is the caller's exception too. Nothing is printed.
    if (PyErr_Occurred()) return nullptr;
    return panic("Python API call failed", file, line);
}

PyObject* raise(const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::File: {
            // OSError built from the message alone: errno, strerror and filename stay None
            // and no subclass such as FileNotFoundError is chosen.
            Ref text = Ref::steal(PyUnicode_DecodeUTF8(
                failure.message.data(), static_cast<Py_ssize_t>(failure.message.size()),
                "replace"));
            if (!text) return nullptr;
            Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_OSError, text.get()));
            if (!exc) return nullptr;
            // Setting the instance under its own type raises exactly the object built above.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
            return nullptr;
        }
        case FailureKind::Value:
            PyErr_SetString(PyExc_ValueError, failure.message.c_str());
            return nullptr;
        case FailureKind::Stopped:
            // The stop check ran Python's signal handlers, and one raised.
            if (PyErr_Occurred()) return nullptr;
            break;
        case FailureKind::Internal:
            break;
    }
    // Internal failures, and stops with no pending signal exception, end up here.
    return panic(failure.message, failure.file, failure.line);
}

PyObject* translate_current_exception() noexcept {
    try {
        // A bare rethrow needs an active exception, so this may only be called from inside a catch
        // handler.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const Failure& f) {
        raise(f);
    } catch (const std::exception& e) {
        // Unknown C++ exceptions carry no source position; "<exception>" and 0 mark that in the
        // diagnostic.
        panic(e.what(), "<exception>", 0);
    } catch (...) {
        panic(kGenericInternal, "<exception>", 0);
    }
    return nullptr;
}

}  // namespace corvane::py
