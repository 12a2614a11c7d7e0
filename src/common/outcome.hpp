// Failure values shared by every routine. Routines never throw for expected
// failures and never see a Python object: they return Outcome<T>, and the
// binding layer (src/lib/errors.cpp) turns a Failure into one Python exception.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

enum class FailureKind {
    Internal,  // a violated assumption: PanicException
    File,      // a file that cannot be opened, read or decoded: OSError
    Value,     // input the routine refuses with a clear reason: ValueError
    Stopped,   // the caller's StopCheck ended the work; the caller knows why
};

struct Failure {
    FailureKind kind = FailureKind::Internal;
    std::string message;
    const char* file = "";
    unsigned line = 0;
};

// The default arguments record the caller's source position (gcc and clang builtins).
[[gnu::cold, gnu::noinline]] inline Failure internal_failure(std::string message,
                                                             const char* file = __builtin_FILE(),
                                                             unsigned line = __builtin_LINE()) {
    return Failure{FailureKind::Internal, std::move(message), file, line};
}

// "<system description> (os error N)", the form used for every OS-level file error.
[[gnu::cold, gnu::noinline]] inline Failure os_failure(int err) {
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant
    return Failure{FailureKind::File,
                   std::string(text) + " (os error " + std::to_string(err) + ")", "", 0};
}

[[gnu::cold, gnu::noinline]] inline Failure file_failure(std::string text) {
    return Failure{FailureKind::File, std::move(text), "", 0};
}

[[gnu::cold, gnu::noinline]] inline Failure value_failure(std::string text) {
    return Failure{FailureKind::Value, std::move(text), "", 0};
}

[[gnu::cold, gnu::noinline]] inline Failure stopped_failure() {
    return Failure{FailureKind::Stopped, "stopped by the caller", "", 0};
}

inline constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

template <class T>
class Outcome {
public:
    Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    Failure& failure() & { return std::get<1>(v_); }
    Failure&& failure() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Failure> v_;
};

}  // namespace corvane
