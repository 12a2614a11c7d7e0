#include "analysis/kabsch.hpp"

#include <cmath>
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

// The superposition proper, over two sets of `count` packed (x, y, z) triples.
Outcome<float> superpose(const Point3* p, const Point3* q, std::size_t count) {
    const float n = static_cast<float>(static_cast<long long>(count));

    // Pass 1: centroids, six running sums in point order.
    float spx = 0.0f, spy = 0.0f, spz = 0.0f, sqx = 0.0f, sqy = 0.0f, sqz = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        spx += p[i].x;
        spy += p[i].y;
        spz += p[i].z;
        sqx += q[i].x;
        sqy += q[i].y;
        sqz += q[i].z;
    }
    const float pcx = spx / n, pcy = spy / n, pcz = spz / n;
    const float qcx = sqx / n, qcy = sqy / n, qcz = sqz / n;

    // Pass 2: covariance H[r][c] = sum of a[r] * b[c] over the centred points,
    // rows from the moved set, columns from the reference; nine running sums.
    float h00 = 0.0f, h01 = 0.0f, h02 = 0.0f;
    float h10 = 0.0f, h11 = 0.0f, h12 = 0.0f;
    float h20 = 0.0f, h21 = 0.0f, h22 = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float ax = p[i].x - pcx, ay = p[i].y - pcy, az = p[i].z - pcz;
        const float bx = q[i].x - qcx, by = q[i].y - qcy, bz = q[i].z - qcz;
        h00 += ax * bx;
        h01 += ax * by;
        h02 += ax * bz;
        h10 += ay * bx;
        h11 += ay * by;
        h12 += ay * bz;
        h20 += az * bx;
        h21 += az * by;
        h22 += az * bz;
    }
    const Mat3 h = {{h00, h01, h02}, {h10, h11, h12}, {h20, h21, h22}};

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
    // distances to the centred reference. Taking the deviation from the
    // singular values instead would cancel catastrophically in single precision
    // on large coordinates.
    const float r00 = rot[0][0], r01 = rot[0][1], r02 = rot[0][2];
    const float r10 = rot[1][0], r11 = rot[1][1], r12 = rot[1][2];
    const float r20 = rot[2][0], r21 = rot[2][1], r22 = rot[2][2];
    float e = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float ax = p[i].x - pcx, ay = p[i].y - pcy, az = p[i].z - pcz;
        const float bx = q[i].x - qcx, by = q[i].y - qcy, bz = q[i].z - qcz;
        const float ex = ((r00 * ax + r01 * ay) + r02 * az) - bx;
        const float ey = ((r10 * ax + r11 * ay) + r12 * az) - by;
        const float ez = ((r20 * ax + r21 * ay) + r22 * az) - bz;
        e += (ex * ex + ey * ey) + ez * ez;
    }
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
    auto gathered = gather(v);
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
