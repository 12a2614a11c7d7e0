/*
 * Builds each measure on pack(), which exposes the first three columns of every row as contiguous
 * x, y, z triples; radius_of_gyration and rmsd_raw then sum those triples in single precision, in
 * point order.
 */
#include "analysis/measures.hpp"

#include <cmath>

namespace corvane::analysis {

Outcome<Packed> pack(const View2& v) {
    Packed p;
    p.n = v.rows;
    // An empty view returns before the column check, so zero rows with fewer than three columns
    // still succeeds, with xyz left null.
    if (v.rows == 0) return p;
    if (v.cols < 3) return too_few_columns(v.cols);
    // Only this layout borrows the caller's memory; the result is then valid only while the view's
    // data lives.
    if (v.s1 == 1 && v.s0 == 3) {
        p.xyz = v.data;
        return p;
    }
    p.owned.reset(new float[3 * v.rows]);  // default-initialised: no zero fill
    float* out = p.owned.get();
    const float* row = v.data;
    // Each row starts s0 floats after the previous one, and s0 may be negative; y and z sit s1 and
    // 2 * s1 past x.
    for (std::size_t i = 0; i < v.rows; ++i, row += v.s0, out += 3) {
        out[0] = row[0];
        out[1] = row[v.s1];
        out[2] = row[2 * v.s1];
    }
    p.xyz = p.owned.get();
    return p;
}

Outcome<float> radius_of_gyration(const View2& coords) {
    auto packed = pack(coords);
    if (!packed) return std::move(packed).failure();
    const std::size_t n = packed.value().n;
    const float* p = packed.value().xyz;
    if (n == 0) return 0.0f;
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sx += p[3 * i];
        sy += p[3 * i + 1];
        sz += p[3 * i + 2];
    }
    const float nf = static_cast<float>(static_cast<long long>(n));
    const float cx = sx / nf, cy = sy / nf, cz = sz / nf;
    float t = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float dx = p[3 * i] - cx, dy = p[3 * i + 1] - cy, dz = p[3 * i + 2] - cz;
        t += (dx * dx + dy * dy) + dz * dz;
    }
    // Example: points (0,0,0) and (2,0,0) give centroid (1,0,0) and t = 2, so the result is sqrt(2
    // / 2) = 1.
    return std::sqrt(t / nf);
}

Outcome<float> rmsd_raw(const View2& coords1, const View2& coords2) {
    auto g1 = pack(coords1);
    if (!g1) return std::move(g1).failure();
    auto g2 = pack(coords2);
    if (!g2) return std::move(g2).failure();
    const std::size_t n = g1.value().n;
    // A count mismatch yields 0, not a failure.
    if (n != g2.value().n || n == 0) return 0.0f;
    const float* a = g1.value().xyz;
    const float* b = g2.value().xyz;
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float dx = a[3 * i] - b[3 * i], dy = a[3 * i + 1] - b[3 * i + 1],
                    dz = a[3 * i + 2] - b[3 * i + 2];
        s += (dx * dx + dy * dy) + dz * dz;
    }
    const float nf = static_cast<float>(static_cast<long long>(n));
    return std::sqrt(s / nf);
}

}  // namespace corvane::analysis
