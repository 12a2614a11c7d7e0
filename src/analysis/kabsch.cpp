#include "analysis/kabsch.hpp"

#include <limits>
#include <vector>

#include "analysis/measures.hpp"
#include "analysis/superpose.hpp"

namespace corvane::analysis {
namespace {

// The superposition over two sets of `count` (>= 1) packed (x, y, z) triples:
// NaN when the covariance is not finite, as the deviation is undefined then.
Outcome<float> superpose(const Point3* p, const Point3* q, std::size_t count) {
    const fit::PackedPoints moved{p}, reference{q};
    fit::Superposition f;
    switch (fit::superpose(moved, reference, count, f)) {
        case fit::FitStatus::Ok:
            return fit::deviation(moved, reference, count, f);
        case fit::FitStatus::NotFinite:
            return std::numeric_limits<float>::quiet_NaN();
        case fit::FitStatus::SvdFailed:
            break;
    }
    return internal_failure("SVD of the covariance failed");
}

// A coordinate set as packed triples: rows of a C-ordered (N, 3) array are
// read in place, any other layout is gathered into a buffer first.
struct PointSet {
    std::vector<Point3> buffer;
    const Point3* data = nullptr;
    std::size_t size = 0;
};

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
