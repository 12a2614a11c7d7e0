// A check that long-running readers make now and then (every few MiB of
// input), so that whoever called them can end the work early, for instance
// on Ctrl-C. The routine stays free of any notion of why it is asked to stop.
#pragma once

#include <type_traits>

namespace corvane {

class StopCheck {
public:
    StopCheck() = default;  // never stops

    // `f` is called as f() -> bool (true: stop) and must outlive the check.
    // (Constrained so that copying a non-const StopCheck stays a copy.)
    template <class F>
        requires(!std::is_same_v<std::remove_cv_t<F>, StopCheck>)
    explicit StopCheck(F& f) noexcept
        : ctx_(&f), fn_([](void* c) -> bool { return (*static_cast<F*>(c))(); }) {}

    bool operator()() const { return fn_ != nullptr && fn_(ctx_); }

private:
    void* ctx_ = nullptr;
    bool (*fn_)(void*) = nullptr;
};

}  // namespace corvane
