#include "analysis/rmsf.hpp"

#include <cmath>
#include <new>
#include <string>

namespace corvane::analysis {

Outcome<std::vector<float>> rmsf(const View3& tr) {
    const std::size_t frames = tr.n0, atoms = tr.n1;
    if (frames == 0 || atoms == 0) return std::vector<float>{};
    if (tr.n2 < 3) {
        return internal_failure("trajectory has " + std::to_string(tr.n2) +
                                " coordinate(s) per atom; at least 3 (x, y, z) are required");
    }

    // One contiguous copy of the trajectory: frame f holds atoms [f * atoms, (f + 1) * atoms).
    // A broadcast view can describe far more elements than memory holds.
    std::vector<Point3> copy;
    if (atoms > copy.max_size() / frames) throw std::bad_alloc();
    copy.resize(frames * atoms);
    Point3* out = copy.data();
    for (std::size_t f = 0; f < frames; ++f) {
        const float* row = tr.data + static_cast<std::ptrdiff_t>(f) * tr.s0;
        if (tr.s1 == 3 && tr.s2 == 1) {
            for (std::size_t i = 0; i < atoms; ++i) out[i] = Point3{row[3 * i], row[3 * i + 1], row[3 * i + 2]};
        } else {
            for (std::size_t i = 0; i < atoms; ++i, row += tr.s1) out[i] = Point3{row[0], row[tr.s2], row[2 * tr.s2]};
        }
        out += atoms;
    }

    const float t = static_cast<float>(static_cast<long long>(frames));
    std::vector<Point3> mean(atoms, Point3{0.0f, 0.0f, 0.0f});
    std::vector<float> sum(atoms, 0.0f);

    // Pass 1, frame-major with atoms innermost: every atom's sum runs over the frames in order.
    const Point3* frame = copy.data();
    for (std::size_t f = 0; f < frames; ++f, frame += atoms) {
        for (std::size_t i = 0; i < atoms; ++i) {
            mean[i].x += frame[i].x;
            mean[i].y += frame[i].y;
            mean[i].z += frame[i].z;
        }
    }
    for (Point3& m : mean) {
        m.x /= t;
        m.y /= t;
        m.z /= t;
    }

    // Pass 2: squared distances to the mean, in the same order.
    frame = copy.data();
    for (std::size_t f = 0; f < frames; ++f, frame += atoms) {
        for (std::size_t i = 0; i < atoms; ++i) {
            const float dx = frame[i].x - mean[i].x;
            const float dy = frame[i].y - mean[i].y;
            const float dz = frame[i].z - mean[i].z;
            sum[i] = ((dx * dx + dy * dy) + dz * dz) + sum[i];
        }
    }
    for (float& s : sum) s = std::sqrt(s / t);
    return sum;
}

}  // namespace corvane::analysis
