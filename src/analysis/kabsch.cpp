#include "analysis/kabsch.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SVD>

#include "analysis/measures.hpp"

namespace corvane::analysis {
namespace {

using Mat3 = float[3][3];

// Singular value decomposition of the 3 x 3 covariance.
//
// Eigen 3.4's JacobiSVD sweeps two-sided Jacobi rotations until every
// off-diagonal pair of the work matrix is at most 2 * FLT_EPSILON times its
// largest diagonal entry (with FLT_MIN as the floor, so denormals count as
// zero). That tolerance is a constant inside JacobiSVD::compute: 3.4 has no
// setter for it (setThreshold only changes the cut-off that rank() and
// solve() use afterwards) and no iteration cap. A looser stop at
// 5 * FLT_EPSILON (5.9604645e-7) would save at most a final sweep; the
// tighter one yields factors at least as orthogonal, and the sweep count for
// a 3 x 3 matrix stays small. A square matrix needs no QR preconditioner.
using Svd3 = Eigen::JacobiSVD<Eigen::Matrix3f, Eigen::NoQRPreconditioner>;

bool all_finite(const Mat3& m) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(m[r][c])) return false;
    return true;
}

// Four-lane float vectors (GCC/Clang vector extensions). Every lane operation
// is the single IEEE operation its scalar counterpart would be, so the passes
// below produce the same bits as plain scalar loops in the same order; they
// only keep independent running sums, or independent points, side by side.
using V4 = float __attribute__((vector_size(16)));

// Lanes 0-2: point i; lane 3: whatever follows it in memory (the next point's
// x), which is never used. Only for points that have a successor.
inline V4 load_with_next(const Point3* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline V4 load_last(const Point3& p) { return V4{p.x, p.y, p.z, 0.0f}; }

inline V4 splat(float v) { return V4{v, v, v, v}; }

// Four packed points (twelve floats in three vectors) to their x, y and z lanes.
inline void deinterleave(const Point3* p, V4& x, V4& y, V4& z) {
    V4 m0, m1, m2;  // x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3
    std::memcpy(&m0, reinterpret_cast<const char*>(p), sizeof m0);
    std::memcpy(&m1, reinterpret_cast<const char*>(p) + 16, sizeof m1);
    std::memcpy(&m2, reinterpret_cast<const char*>(p) + 32, sizeof m2);
    const V4 t = __builtin_shufflevector(m1, m2, 2, 3, 4, 5);  // x2 y2 z2 x3
    const V4 u = __builtin_shufflevector(m0, m1, 1, 2, 4, 5);  // y0 z0 y1 z1
    const V4 w = __builtin_shufflevector(t, m2, 1, 2, 6, 7);   // y2 z2 y3 z3
    x = __builtin_shufflevector(m0, t, 0, 3, 4, 7);
    y = __builtin_shufflevector(u, w, 0, 2, 4, 6);
    z = __builtin_shufflevector(u, w, 1, 3, 5, 7);
}

// The superposition proper, over two sets of `count` (>= 1) packed (x, y, z) triples.
Outcome<float> superpose(const Point3* p, const Point3* q, std::size_t count) {
    const float n = static_cast<float>(static_cast<long long>(count));
    const std::size_t last = count - 1;

    // Pass 1: centroids. Six running sums in point order, the x, y, z sums of
    // each set in lanes 0-2 of one vector.
    V4 sp = splat(0.0f), sq = splat(0.0f);
    for (std::size_t i = 0; i < last; ++i) {
        sp += load_with_next(p + i);
        sq += load_with_next(q + i);
    }
    sp += load_last(p[last]);
    sq += load_last(q[last]);
    const float pcx = sp[0] / n, pcy = sp[1] / n, pcz = sp[2] / n;
    const float qcx = sq[0] / n, qcy = sq[1] / n, qcz = sq[2] / n;
    const V4 pc{pcx, pcy, pcz, 0.0f}, qc{qcx, qcy, qcz, 0.0f};

    // Pass 2: covariance H[r][c] = sum of a[r] * b[c] over the centred points
    // a = p - pc and b = q - qc, rows from the moved set, columns from the
    // reference. Row r of H runs in lanes 0-2 of hr: hr += a[r] * b, nine
    // running sums in point order.
    V4 h0 = splat(0.0f), h1 = splat(0.0f), h2 = splat(0.0f);
    auto accumulate = [&](V4 a, V4 b) {
        h0 += __builtin_shufflevector(a, a, 0, 0, 0, 0) * b;
        h1 += __builtin_shufflevector(a, a, 1, 1, 1, 1) * b;
        h2 += __builtin_shufflevector(a, a, 2, 2, 2, 2) * b;
    };
    for (std::size_t i = 0; i < last; ++i) accumulate(load_with_next(p + i) - pc, load_with_next(q + i) - qc);
    accumulate(load_last(p[last]) - pc, load_last(q[last]) - qc);
    const Mat3 h = {{h0[0], h0[1], h0[2]}, {h1[0], h1[1], h1[2]}, {h2[0], h2[1], h2[2]}};

    // NaN or infinite coordinates (or products that overflow) leave the
    // covariance non-finite; no rotation is defined then, and the SVD would
    // refuse the matrix. The deviation is undefined: NaN.
    if (!all_finite(h)) return std::numeric_limits<float>::quiet_NaN();

    Eigen::Matrix3f hm;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) hm(r, c) = h[r][c];
    const Svd3 svd(hm, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (svd.info() != Eigen::Success || !svd.computeU()) return internal_failure("SVD U failed");
    if (!svd.computeV()) return internal_failure("SVD V_t failed");
    const Eigen::Matrix3f& um = svd.matrixU();
    const Eigen::Matrix3f& vm = svd.matrixV();
    Mat3 u, v;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            u[r][c] = um(r, c);
            v[r][c] = vm(r, c);
        }
    }

    // Reflection test: the sign of det(V * U^T), expanded along the first row.
    // Zero and NaN count as a proper rotation.
    Mat3 m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = (v[r][0] * u[c][0] + v[r][1] * u[c][1]) + v[r][2] * u[c][2];
    const float det = m[0][0] * (m[1][1] * m[2][2] - m[2][1] * m[1][2]) -
                      m[0][1] * (m[1][0] * m[2][2] - m[2][0] * m[1][2]) +
                      m[0][2] * (m[1][0] * m[2][1] - m[2][0] * m[1][1]);
    const float s = det < 0.0f ? -1.0f : 1.0f;

    // R = V * diag(1, 1, s) * U^T: the sign lands on the singular vectors of
    // the smallest singular value.
    Mat3 rot;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            rot[r][c] = (v[r][0] * u[c][0] + v[r][1] * u[c][1]) + s * v[r][2] * u[c][2];

    // Pass 3: rotate each centred point of the moved set and sum the squared
    // distances to the centred reference, in point order. Four points at a
    // time go through the rotation side by side; their terms are then added
    // one by one. Taking the deviation from the singular values instead would
    // cancel catastrophically in single precision on large coordinates.
    const float r00 = rot[0][0], r01 = rot[0][1], r02 = rot[0][2];
    const float r10 = rot[1][0], r11 = rot[1][1], r12 = rot[1][2];
    const float r20 = rot[2][0], r21 = rot[2][1], r22 = rot[2][2];
    auto term = [&](std::size_t i) {
        const float ax = p[i].x - pcx, ay = p[i].y - pcy, az = p[i].z - pcz;
        const float bx = q[i].x - qcx, by = q[i].y - qcy, bz = q[i].z - qcz;
        const float ex = ((r00 * ax + r01 * ay) + r02 * az) - bx;
        const float ey = ((r10 * ax + r11 * ay) + r12 * az) - by;
        const float ez = ((r20 * ax + r21 * ay) + r22 * az) - bz;
        return (ex * ex + ey * ey) + ez * ez;
    };
    const V4 vpx = splat(pcx), vpy = splat(pcy), vpz = splat(pcz);
    const V4 vqx = splat(qcx), vqy = splat(qcy), vqz = splat(qcz);
    const V4 v00 = splat(r00), v01 = splat(r01), v02 = splat(r02);
    const V4 v10 = splat(r10), v11 = splat(r11), v12 = splat(r12);
    const V4 v20 = splat(r20), v21 = splat(r21), v22 = splat(r22);
    float e = 0.0f;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        V4 px, py, pz, qx, qy, qz;
        deinterleave(p + i, px, py, pz);
        deinterleave(q + i, qx, qy, qz);
        const V4 ax = px - vpx, ay = py - vpy, az = pz - vpz;
        const V4 bx = qx - vqx, by = qy - vqy, bz = qz - vqz;
        const V4 ex = ((v00 * ax + v01 * ay) + v02 * az) - bx;
        const V4 ey = ((v10 * ax + v11 * ay) + v12 * az) - by;
        const V4 ez = ((v20 * ax + v21 * ay) + v22 * az) - bz;
        const V4 t = (ex * ex + ey * ey) + ez * ez;
        e += t[0];
        e += t[1];
        e += t[2];
        e += t[3];
    }
    for (; i < count; ++i) e += term(i);
    return std::sqrt(e / n);
}

// A coordinate set as packed triples: rows of a C-ordered (N, 3) array are
// read in place, any other layout is gathered into a buffer first.
struct PointSet {
    std::vector<Point3> buffer;
    const Point3* data = nullptr;
    std::size_t size = 0;
};

static_assert(sizeof(Point3) == 3 * sizeof(float) && alignof(Point3) == alignof(float));

Outcome<PointSet> point_set(const View2& v) {
    PointSet set;
    if (v.rows > 0 && v.cols >= 3 && v.s0 == 3 && v.s1 == 1) {
        set.data = reinterpret_cast<const Point3*>(v.data);
        set.size = v.rows;
        return set;
    }
    auto gathered = gather_points(v);
    if (!gathered) return std::move(gathered).failure();
    set.buffer = std::move(gathered).value();
    set.data = set.buffer.data();
    set.size = set.buffer.size();
    return set;
}

}  // namespace

Outcome<float> rmsd_kabsch(std::span<const Point3> moved, std::span<const Point3> reference) {
    if (moved.size() != reference.size() || moved.empty()) return 0.0f;
    return superpose(moved.data(), reference.data(), moved.size());
}

Outcome<float> rmsd_kabsch(const View2& coords1, const View2& coords2) {
    auto moved = point_set(coords1);
    if (!moved) return std::move(moved).failure();
    auto reference = point_set(coords2);
    if (!reference) return std::move(reference).failure();
    const PointSet& p = moved.value();
    const PointSet& q = reference.value();
    if (p.size != q.size || p.size == 0) return 0.0f;
    return superpose(p.data, q.data, p.size);
}

}  // namespace corvane::analysis
