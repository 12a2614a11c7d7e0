#include "analysis/rmsf.hpp"

#include <cmath>
#include <new>
#include <string>

namespace corvane::analysis {
namespace {

static_assert(sizeof(Point3) == 3 * sizeof(float) && alignof(Point3) == alignof(float));

// Frame f is `atoms` packed (x, y, z) triples starting at base + f * stride floats.
struct Frames {
    const float* base = nullptr;
    std::ptrdiff_t stride = 0;

    const Point3* frame(std::size_t f) const noexcept {
        return reinterpret_cast<const Point3*>(base + static_cast<std::ptrdiff_t>(f) * stride);
    }
};

}  // namespace

Outcome<std::vector<float>> rmsf(const View3& tr) {
    const std::size_t frames = tr.n0, atoms = tr.n1;
    if (frames == 0 || atoms == 0) return std::vector<float>{};
    if (tr.n2 < 3) {
        return internal_failure("trajectory has " + std::to_string(tr.n2) +
                                " coordinate(s) per atom; at least 3 (x, y, z) are required");
    }

    // Frames whose atoms already lie as packed triples (a C-ordered (T, A, 3)
    // array, or any frame stride over such frames) are read in place. Any
    // other layout is first copied frame by frame into one packed buffer, so
    // the two passes below always run over contiguous frames.
    std::vector<Point3> copy;
    Frames in{tr.data, tr.s0};
    if (!(tr.s1 == 3 && tr.s2 == 1)) {
        // A broadcast view can describe far more elements than memory holds.
        if (atoms > copy.max_size() / frames) throw std::bad_alloc();
        copy.resize(frames * atoms);
        Point3* out = copy.data();
        for (std::size_t f = 0; f < frames; ++f, out += atoms) {
            const float* atom = tr.data + static_cast<std::ptrdiff_t>(f) * tr.s0;
            for (std::size_t i = 0; i < atoms; ++i, atom += tr.s1) {
                out[i] = Point3{atom[0], atom[tr.s2], atom[2 * tr.s2]};
            }
        }
        in = Frames{reinterpret_cast<const float*>(copy.data()),
                    static_cast<std::ptrdiff_t>(3 * atoms)};
    }

    const float t = static_cast<float>(static_cast<long long>(frames));
    std::vector<Point3> mean(atoms, Point3{0.0f, 0.0f, 0.0f});
    std::vector<float> sum(atoms, 0.0f);

    // Pass 1, frame-major with atoms innermost: each atom's sum runs over the
    // frames in order, starting from 0.
    for (std::size_t f = 0; f < frames; ++f) {
        const Point3* p = in.frame(f);
        for (std::size_t i = 0; i < atoms; ++i) {
            mean[i].x += p[i].x;
            mean[i].y += p[i].y;
            mean[i].z += p[i].z;
        }
    }
    for (Point3& m : mean) {
        m.x /= t;
        m.y /= t;
        m.z /= t;
    }

    // Pass 2: squared distances to the mean, in the same order.
    for (std::size_t f = 0; f < frames; ++f) {
        const Point3* p = in.frame(f);
        for (std::size_t i = 0; i < atoms; ++i) {
            const float dx = p[i].x - mean[i].x;
            const float dy = p[i].y - mean[i].y;
            const float dz = p[i].z - mean[i].z;
            sum[i] = ((dx * dx + dy * dy) + dz * dz) + sum[i];
        }
    }

    // The divisor is the frame count itself, not one less.
    for (float& s : sum) s = std::sqrt(s / t);
    return sum;
}

}  // namespace corvane::analysis
