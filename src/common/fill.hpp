// The byte stream a streaming reader pulls from: a function that reads up to
// cap bytes into dst and returns how many (0 at the end of the data) or a
// negative code, which `describe` turns into the failure to report.
#pragma once

#include <cstddef>

#include "common/outcome.hpp"

namespace corvane {

struct Fill {
    void* ctx = nullptr;
    long (*fn)(void*, char*, std::size_t) = nullptr;
    Failure (*describe)(void*, long) = nullptr;
    long operator()(char* dst, std::size_t cap) const { return fn(ctx, dst, cap); }
};

}  // namespace corvane
