#include "spatial/contacts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace corvane::spatial {
namespace {

bool finite(const Point3& p) noexcept {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

float axis(const Point3& p, int a) noexcept { return a == 0 ? p.x : (a == 1 ? p.y : p.z); }

// A box edge of 0, NaN or infinity turns every minimum-image difference along
// that axis into NaN (0 * inf, inf - inf or NaN itself), so no pair can match.
bool box_admits_contacts(const Box& b) noexcept {
    for (float e : {b.x, b.y, b.z}) {
        if (!std::isfinite(e) || e == 0.0f) return false;
    }
    return true;
}

}  // namespace

std::int32_t to_cell(float v) noexcept {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::int32_t wrap_cell(std::int64_t k, std::int32_t n) noexcept {
    const std::int64_t m = n;
    return static_cast<std::int32_t>(((k % m) + m) % m);
}

float round_half_away(float x) noexcept {
    // From 2^23 on every float is a whole number; inf and NaN pass through.
    if (!(std::fabs(x) < 8388608.0f)) return x;
    const float t = static_cast<float>(static_cast<std::int32_t>(x));  // toward zero
    const float f = x - t;                                             // exact
    float r = t;
    if (f >= 0.5f) {
        r = t + 1.0f;
    } else if (f <= -0.5f) {
        r = t - 1.0f;
    }
    return std::copysign(r, x);
}

float squared_distance(const Point3& q, const Point3& t, const std::optional<Box>& box) noexcept {
    float dx = q.x - t.x, dy = q.y - t.y, dz = q.z - t.z;
    if (box) {
        dx = min_image(dx, box->x);
        dy = min_image(dy, box->y);
        dz = min_image(dz, box->z);
    }
    return (dx * dx + dy * dy) + dz * dz;
}

Outcome<std::vector<Point3>> copy_points(const View2& v) {
    std::vector<Point3> points;
    if (v.rows == 0) return points;
    if (v.cols < 3) {
        return internal_failure("coordinate array has " + std::to_string(v.cols) +
                                " column(s); at least 3 (x, y, z) are required");
    }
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

CellGrid::CellGrid(std::span<const Point3> targets, float cutoff, const std::optional<Box>& box)
    : cutoff_(cutoff), cutoff2_(cutoff * cutoff) {
    if (box) {
        periodic_ = true;
        box_[0] = box->x;
        box_[1] = box->y;
        box_[2] = box->z;
        for (int a = 0; a < 3; ++a) cells_[a] = to_cell(std::floor(box_[a] / cutoff_));
    }

    // Pass 1: the cell of every target. A target with an infinite or NaN
    // coordinate has an infinite or NaN difference to every point, so it can
    // never be in a contact and is left out of the grid.
    std::vector<std::uint64_t> cell_of(targets.size(), CellMap::kAbsent);
    std::vector<std::uint64_t> count;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!finite(targets[i])) continue;
        const std::uint64_t c = map_.intern(key_of(targets[i]));
        if (c == count.size()) count.push_back(0);
        ++count[c];
        cell_of[i] = c;
    }

    // Pass 2: members laid out cell after cell, each cell in index order.
    first_.resize(count.size() + 1);
    first_[0] = 0;
    for (std::size_t c = 0; c < count.size(); ++c) first_[c + 1] = first_[c] + count[c];
    const std::size_t members = first_.back();
    x_.resize(members);
    y_.resize(members);
    z_.resize(members);
    index_.resize(members);
    std::vector<std::uint64_t> next(first_.begin(), first_.end() - 1);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (cell_of[i] == CellMap::kAbsent) continue;
        const std::uint64_t slot = next[cell_of[i]]++;
        x_[slot] = targets[i].x;
        y_[slot] = targets[i].y;
        z_[slot] = targets[i].z;
        index_[slot] = i;
    }
}

CellKey CellGrid::key_of(const Point3& p) const noexcept {
    std::int32_t k[3];
    for (int a = 0; a < 3; ++a) {
        float v = axis(p, a);
        if (periodic_) {
            const float b = box_[a];
            v = std::fmod(v, b);  // truncated remainder, exact
            if (v < 0.0f) v = v + b;
        }
        k[a] = to_cell(std::floor(v / cutoff_));
        if (cells_[a] > 0) k[a] = wrap_cell(k[a], cells_[a]);
    }
    return CellKey{k[0], k[1], k[2]};
}

// The distinct cell coordinates k - 1, k, k + 1 along one axis. They repeat
// only when a periodic axis has one or two cells; visiting each cell once is
// what keeps every target index single in a query's answer. Without wrapping
// the neighbours of the int32 limits wrap around like two's-complement sums.
int CellGrid::neighbours(int axis, std::int32_t k, std::int32_t* out) const noexcept {
    int count = 0;
    for (std::int64_t o = -1; o <= 1; ++o) {
        const std::int64_t v = static_cast<std::int64_t>(k) + o;
        const std::int32_t c =
            cells_[axis] > 0 ? wrap_cell(v, cells_[axis]) : static_cast<std::int32_t>(v);
        if (std::find(out, out + count, c) == out + count) out[count++] = c;
    }
    return count;
}

template <bool Periodic>
void CellGrid::scan_cell(std::uint64_t cell, const Point3& q,
                         std::vector<std::uint64_t>& out) const {
    const std::uint64_t end = first_[cell + 1];
    const float c2 = cutoff2_;
    for (std::uint64_t m = first_[cell]; m < end; ++m) {
        float dx = q.x - x_[m], dy = q.y - y_[m], dz = q.z - z_[m];
        if constexpr (Periodic) {
            dx = min_image(dx, box_[0]);
            dy = min_image(dy, box_[1]);
            dz = min_image(dz, box_[2]);
        }
        const float s = (dx * dx + dy * dy) + dz * dz;
        if (s < c2) out.push_back(index_[m]);
    }
}

void CellGrid::query(const Point3& q, std::vector<std::uint64_t>& out) const {
    if (map_.size() == 0 || !finite(q)) return;
    const CellKey k = key_of(q);
    std::int32_t xs[3], ys[3], zs[3];
    const int nx = neighbours(0, k.x, xs);
    const int ny = neighbours(1, k.y, ys);
    const int nz = neighbours(2, k.z, zs);
    for (int a = 0; a < nx; ++a) {
        for (int b = 0; b < ny; ++b) {
            for (int c = 0; c < nz; ++c) {
                const std::uint64_t cell = map_.find(CellKey{xs[a], ys[b], zs[c]});
                if (cell == CellMap::kAbsent) continue;
                if (periodic_) {
                    scan_cell<true>(cell, q, out);
                } else {
                    scan_cell<false>(cell, q, out);
                }
            }
        }
    }
    // Each target sits in one cell and each cell was visited once, so the
    // indices are already distinct; only their order is left to fix.
    std::sort(out.begin(), out.end());
}

Outcome<ContactRuns> find_contacts(const View2& target, const View2& binder, float cutoff,
                                   const std::optional<Box>& box) {
    auto targets = copy_points(target);
    if (!targets) return std::move(targets).failure();
    auto binders = copy_points(binder);
    if (!binders) return std::move(binders).failure();
    const std::vector<Point3>& tp = targets.value();
    const std::vector<Point3>& bp = binders.value();

    ContactRuns runs;
    runs.ends.assign(bp.size(), 0);
    // A squared distance is +0 or above, or NaN, so a squared cutoff that is
    // not above zero (a zero, tiny or NaN cutoff) admits no pair at all.
    if (tp.empty() || bp.empty() || !(cutoff * cutoff > 0.0f)) return runs;
    if (box && !box_admits_contacts(*box)) return runs;

    const CellGrid grid(tp, cutoff, box);
    std::vector<std::uint64_t> found;
    for (std::size_t j = 0; j < bp.size(); ++j) {
        found.clear();
        grid.query(bp[j], found);
        runs.targets.insert(runs.targets.end(), found.begin(), found.end());
        runs.ends[j] = runs.targets.size();
    }
    return runs;
}

}  // namespace corvane::spatial
