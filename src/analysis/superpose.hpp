// The superposition steps shared by the Kabsch RMSD and the trajectory fit:
// centroids and covariance, the proper rotation from the SVD of the
// covariance, and the deviation after the fit. Every step runs in single
// precision in point order, so any caller that feeds the same points in the
// same order gets the same bits.
//
// Points reach the passes through an accessor: PackedPoints reads packed
// (x, y, z) triples in place, IndexedPoints reads rows of a strided view,
// optionally through a list of row indices. Both give identical results for
// identical points: the four-lane vectors below only keep independent sums
// or independent points side by side, and every lane operation is the single
// IEEE operation of its scalar counterpart.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

#include <Eigen/Core>
#include <Eigen/SVD>

#include "common/views.hpp"

namespace corvane::analysis::fit {

// Four-lane float vectors (GCC/Clang vector extensions).
using V4 = float __attribute__((vector_size(16)));

inline V4 splat(float v) { return V4{v, v, v, v}; }

static_assert(sizeof(Point3) == 3 * sizeof(float) && alignof(Point3) == alignof(float));

// Packed triples, read in place.
struct PackedPoints {
    const Point3* p;

    // Lanes 0-2: point i; lane 3: whatever follows it in memory (the next
    // point's x), which is never used. Only for points that have a successor.
    V4 inner(std::size_t i) const {
        V4 v;
        std::memcpy(&v, p + i, sizeof v);
        return v;
    }
    V4 last(std::size_t i) const { return V4{p[i].x, p[i].y, p[i].z, 0.0f}; }
    Point3 at(std::size_t i) const { return p[i]; }

    // Points i..i+3 to their x, y and z lanes.
    void four(std::size_t i, V4& x, V4& y, V4& z) const {
        V4 m0, m1, m2;  // x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3
        const char* b = reinterpret_cast<const char*>(p + i);
        std::memcpy(&m0, b, sizeof m0);
        std::memcpy(&m1, b + 16, sizeof m1);
        std::memcpy(&m2, b + 32, sizeof m2);
        const V4 t = __builtin_shufflevector(m1, m2, 2, 3, 4, 5);  // x2 y2 z2 x3
        const V4 u = __builtin_shufflevector(m0, m1, 1, 2, 4, 5);  // y0 z0 y1 z1
        const V4 w = __builtin_shufflevector(t, m2, 1, 2, 6, 7);   // y2 z2 y3 z3
        x = __builtin_shufflevector(m0, t, 0, 3, 4, 7);
        y = __builtin_shufflevector(u, w, 0, 2, 4, 6);
        z = __builtin_shufflevector(u, w, 1, 3, 5, 7);
    }
};

// Rows of a strided float view (element strides), point i being row
// rows[i] when a row list is given and row i otherwise.
struct IndexedPoints {
    const float* base;
    std::ptrdiff_t row_stride, col_stride;
    const std::size_t* rows;  // nullptr: every row in order

    Point3 at(std::size_t i) const {
        const std::size_t r = rows != nullptr ? rows[i] : i;
        const float* q = base + static_cast<std::ptrdiff_t>(r) * row_stride;
        return Point3{q[0], q[col_stride], q[2 * col_stride]};
    }
    V4 inner(std::size_t i) const { return last(i); }
    V4 last(std::size_t i) const {
        const Point3 a = at(i);
        return V4{a.x, a.y, a.z, 0.0f};
    }
    void four(std::size_t i, V4& x, V4& y, V4& z) const {
        const Point3 a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
        x = V4{a.x, b.x, c.x, d.x};
        y = V4{a.y, b.y, c.y, d.y};
        z = V4{a.z, b.z, c.z, d.z};
    }
};

// The fitted transform: x -> rot * (x - moved_centre) + reference_centre.
struct Superposition {
    float pc[3];      // centroid of the moved set
    float qc[3];      // centroid of the reference set
    float rot[3][3];  // proper rotation
};

enum class FitStatus {
    Ok,
    NotFinite,  // the covariance is not finite: no rotation is defined
    SvdFailed,  // the decomposition reported a failure (a broken assumption)
};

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
// Fixed-size matrices: nothing here touches the heap.
using Svd3 = Eigen::JacobiSVD<Eigen::Matrix3f, Eigen::NoQRPreconditioner>;

// The proper rotation R = V diag(1, 1, s) U^T from the covariance h = U S V^T.
inline FitStatus rotation_from_covariance(const float (&h)[3][3], float (&rot)[3][3]) {
    // NaN or infinite coordinates (or products that overflow) leave the
    // covariance non-finite; no rotation is defined then, and the SVD would
    // refuse the matrix.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(h[r][c])) return FitStatus::NotFinite;

    Eigen::Matrix3f hm;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) hm(r, c) = h[r][c];
    const Svd3 svd(hm, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (svd.info() != Eigen::Success || !svd.computeU() || !svd.computeV()) {
        return FitStatus::SvdFailed;
    }
    const Eigen::Matrix3f& um = svd.matrixU();
    const Eigen::Matrix3f& vm = svd.matrixV();
    float u[3][3], v[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            u[r][c] = um(r, c);
            v[r][c] = vm(r, c);
        }
    }

    // Reflection test: the sign of det(V * U^T), expanded along the first row.
    // Zero and NaN count as a proper rotation.
    float m[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = (v[r][0] * u[c][0] + v[r][1] * u[c][1]) + v[r][2] * u[c][2];
    const float det = m[0][0] * (m[1][1] * m[2][2] - m[2][1] * m[1][2]) -
                      m[0][1] * (m[1][0] * m[2][2] - m[2][0] * m[1][2]) +
                      m[0][2] * (m[1][0] * m[2][1] - m[2][0] * m[1][1]);
    const float s = det < 0.0f ? -1.0f : 1.0f;

    // R = V * diag(1, 1, s) * U^T: the sign lands on the singular vectors of
    // the smallest singular value.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            rot[r][c] = (v[r][0] * u[c][0] + v[r][1] * u[c][1]) + s * v[r][2] * u[c][2];
    return FitStatus::Ok;
}

// Fits the `count` (>= 1) points of p onto those of q.
template <class P, class Q>
FitStatus superpose(const P& p, const Q& q, std::size_t count, Superposition& out) {
    const float n = static_cast<float>(static_cast<long long>(count));
    const std::size_t last = count - 1;

    // Pass 1: centroids. Six running sums in point order, the x, y, z sums of
    // each set in lanes 0-2 of one vector.
    V4 sp = splat(0.0f), sq = splat(0.0f);
    for (std::size_t i = 0; i < last; ++i) {
        sp += p.inner(i);
        sq += q.inner(i);
    }
    sp += p.last(last);
    sq += q.last(last);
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
    for (std::size_t i = 0; i < last; ++i) accumulate(p.inner(i) - pc, q.inner(i) - qc);
    accumulate(p.last(last) - pc, q.last(last) - qc);
    const float h[3][3] = {{h0[0], h0[1], h0[2]}, {h1[0], h1[1], h1[2]}, {h2[0], h2[1], h2[2]}};

    const FitStatus status = rotation_from_covariance(h, out.rot);
    if (status != FitStatus::Ok) return status;
    out.pc[0] = pcx, out.pc[1] = pcy, out.pc[2] = pcz;
    out.qc[0] = qcx, out.qc[1] = qcy, out.qc[2] = qcz;
    return FitStatus::Ok;
}

// Pass 3: the root mean square distance, over `count` (>= 1) corresponding
// points, between the fitted moved points rot * (p - pc) and the centred
// reference q - qc, summed in point order. Four points at a time go through
// the rotation side by side; their terms are then added one by one. Taking
// the deviation from the singular values instead would cancel
// catastrophically in single precision on large coordinates.
template <class P, class Q>
float deviation(const P& p, const Q& q, std::size_t count, const Superposition& f) {
    const float n = static_cast<float>(static_cast<long long>(count));
    const float pcx = f.pc[0], pcy = f.pc[1], pcz = f.pc[2];
    const float qcx = f.qc[0], qcy = f.qc[1], qcz = f.qc[2];
    const float r00 = f.rot[0][0], r01 = f.rot[0][1], r02 = f.rot[0][2];
    const float r10 = f.rot[1][0], r11 = f.rot[1][1], r12 = f.rot[1][2];
    const float r20 = f.rot[2][0], r21 = f.rot[2][1], r22 = f.rot[2][2];
    auto term = [&](std::size_t i) {
        const Point3 a = p.at(i), b = q.at(i);
        const float ax = a.x - pcx, ay = a.y - pcy, az = a.z - pcz;
        const float bx = b.x - qcx, by = b.y - qcy, bz = b.z - qcz;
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
        p.four(i, px, py, pz);
        q.four(i, qx, qy, qz);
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

}  // namespace corvane::analysis::fit
