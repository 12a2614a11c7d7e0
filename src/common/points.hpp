// Coordinate sets taken from a view: the first three columns of every row.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/outcome.hpp"
#include "common/views.hpp"

namespace corvane {

// The internal failure for a view that has rows but fewer than three columns.
[[gnu::cold]] inline Failure too_few_columns(std::size_t cols, const char* file = __builtin_FILE(),
                                             unsigned line = __builtin_LINE()) {
    return internal_failure("coordinate array has " + std::to_string(cols) +
                                " column(s); at least 3 (x, y, z) are required",
                            file, line);
}

// The (x, y, z) of every row, in row order, as packed triples. A view with no
// rows gives an empty set whatever its column count.
inline Outcome<std::vector<Point3>> gather_points(const View2& v) {
    std::vector<Point3> points;
    if (v.rows == 0) return points;
    if (v.cols < 3) return too_few_columns(v.cols);
    points.resize(v.rows);
    if (v.s1 == 1 && v.s0 == 3) {
        std::memcpy(points.data(), v.data, v.rows * sizeof(Point3));
        return points;
    }
    const float* row = v.data;
    for (std::size_t i = 0; i < v.rows; ++i, row += v.s0) {
        points[i] = Point3{row[0], row[v.s1], row[2 * v.s1]};
    }
    return points;
}

}  // namespace corvane
