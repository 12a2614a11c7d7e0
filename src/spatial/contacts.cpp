// The distance loops are vectorised only when GCC may assume that float
// operations do not trap: the selects in round_half_away and the compare
// against the cutoff are otherwise kept as branches. No value changes (there is
// no trap handler to see a difference); only floating-point exception flags may.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif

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
    // Rounds |x| and puts the sign back. From 2^23 on every float is a whole
    // number, and inf and NaN pass through. Written without branches so that
    // the distance loop can be vectorised.
    const float ax = std::fabs(x);
    const bool small = ax < 8388608.0f;
    const float as = small ? ax : 0.0f;
    const float t = static_cast<float>(static_cast<std::int32_t>(as));  // toward zero
    const float r = t + (as - t >= 0.5f ? 1.0f : 0.0f);                // as - t is exact
    return std::copysign(small ? r : ax, x);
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

CellGrid::CellGrid(std::span<const Point3> points, float cutoff, const std::optional<Box>& box)
    : cutoff_(cutoff), cutoff2_(cutoff * cutoff) {
    if (box) {
        periodic_ = true;
        box_[0] = box->x;
        box_[1] = box->y;
        box_[2] = box->z;
        for (int a = 0; a < 3; ++a) cells_[a] = to_cell(std::floor(box_[a] / cutoff_));
    }

    // Pass 1: the cell of every point. A point with an infinite or NaN
    // coordinate has an infinite or NaN difference to every point, so it can
    // never be in a contact and is left out of the grid.
    std::vector<std::uint64_t> cell_of(points.size(), CellMap::kAbsent);
    std::vector<std::uint64_t> count;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!finite(points[i])) continue;
        const std::uint64_t c = map_.intern(key_of(points[i]));
        if (c == count.size()) count.push_back(0);
        ++count[c];
        cell_of[i] = c;
    }

    // Pass 2: members laid out cell after cell, each cell in index order.
    std::vector<std::uint64_t> first(count.size() + 1, 0);
    for (std::size_t c = 0; c < count.size(); ++c) first[c + 1] = first[c] + count[c];
    const std::size_t members = first.back();
    x_.resize(members);
    y_.resize(members);
    z_.resize(members);
    index_.resize(members);
    map_.set_runs(first);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (cell_of[i] == CellMap::kAbsent) continue;
        const std::uint64_t slot = first[cell_of[i]]++;
        x_[slot] = points[i].x;
        y_[slot] = points[i].y;
        z_[slot] = points[i].z;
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

// Tests every member of the given runs against q and writes the indices of
// those within the cutoff to out. The squared distances of a block are
// computed first, in a loop the compiler can vectorise (the same IEEE single
// operations, lane by lane), and then gathered without branching.
template <bool Periodic, class Index>
std::size_t CellGrid::scan_runs(const Point3& q, const CellMap::Run* runs, int count,
                                Index* out) const noexcept {
    constexpr std::size_t kBlock = 256;
    alignas(32) float s[kBlock];
    const float* const xs = x_.data();
    const float* const ys = y_.data();
    const float* const zs = z_.data();
    const std::uint64_t* const index = index_.data();
    const float qx = q.x, qy = q.y, qz = q.z;
    const float c2 = cutoff2_, bx = box_[0], by = box_[1], bz = box_[2];
    std::size_t n = 0;
    for (int r = 0; r < count; ++r) {
        for (std::uint64_t base = runs[r].begin; base < runs[r].end; base += kBlock) {
            const std::size_t len = static_cast<std::size_t>(
                std::min<std::uint64_t>(kBlock, runs[r].end - base));
            const float* const x = xs + base;
            const float* const y = ys + base;
            const float* const z = zs + base;
            for (std::size_t k = 0; k < len; ++k) {
                float dx = qx - x[k], dy = qy - y[k], dz = qz - z[k];
                if constexpr (Periodic) {
                    dx = min_image(dx, bx);
                    dy = min_image(dy, by);
                    dz = min_image(dz, bz);
                }
                s[k] = (dx * dx + dy * dy) + dz * dz;
            }
            const std::uint64_t* const idx = index + base;
            for (std::size_t k = 0; k < len; ++k) {
                out[n] = static_cast<Index>(idx[k]);
                n += s[k] < c2 ? 1 : 0;
            }
        }
    }
    return n;
}

template <class Index>
std::size_t CellGrid::scan(const Point3& q, const CellMap::Run* runs, int count,
                           Index* out) const noexcept {
    return periodic_ ? scan_runs<true>(q, runs, count, out) : scan_runs<false>(q, runs, count, out);
}

int CellGrid::neighbour_runs(const CellKey& k, CellMap::Run* runs,
                             std::uint64_t& members) const noexcept {
    std::int32_t xs[3], ys[3], zs[3];
    const int nx = neighbours(0, k.x, xs);
    const int ny = neighbours(1, k.y, ys);
    const int nz = neighbours(2, k.z, zs);
    int count = 0;
    members = 0;
    for (int a = 0; a < nx; ++a) {
        for (int b = 0; b < ny; ++b) {
            for (int c = 0; c < nz; ++c) {
                const CellMap::Run run = map_.find(CellKey{xs[a], ys[b], zs[c]});
                if (run.begin == run.end) continue;
                runs[count++] = run;
                members += run.end - run.begin;
            }
        }
    }
    return count;
}

template <class Index>
void CellGrid::query(const Point3& q, std::vector<Index>& out) const {
    if (map_.size() == 0 || !finite(q)) return;
    CellMap::Run runs[27];
    std::uint64_t members = 0;
    const int count = neighbour_runs(key_of(q), runs, members);
    if (members == 0) return;
    // Every cell is visited once and every point sits in one cell, so no index
    // can come out twice.
    const std::size_t start = out.size();
    out.resize(start + members);
    out.resize(start + scan(q, runs, count, out.data() + start));
}

Outcome<ContactRuns> find_contacts(const View2& target, const View2& binder, float cutoff,
                                   const std::optional<Box>& box) {
    auto targets = gather_points(target);
    if (!targets) return std::move(targets).failure();
    auto binders = gather_points(binder);
    if (!binders) return std::move(binders).failure();
    const std::vector<Point3>& tp = targets.value();
    const std::vector<Point3>& bp = binders.value();

    constexpr std::size_t kMaxPoints = std::numeric_limits<std::uint32_t>::max();
    if (tp.size() > kMaxPoints || bp.size() > kMaxPoints) {
        return internal_failure("point sets of " + std::to_string(tp.size()) + " and " +
                                std::to_string(bp.size()) + " points exceed 4294967295");
    }
    ContactRuns runs;
    runs.ends.assign(bp.size(), 0);
    // A squared distance is +0 or above, or NaN, so a squared cutoff that is
    // not above zero (a zero, tiny or NaN cutoff) admits no pair at all.
    if (tp.empty() || bp.empty() || !(cutoff * cutoff > 0.0f)) return runs;
    if (box && !box_admits_contacts(*box)) return runs;

    // Binders in the grid; targets grouped by the same cell rule, so that the
    // neighbour cells are found once per target cell. Each target's binders
    // go to `near_binders` as one run.
    const CellGrid grid(bp, cutoff, box);
    const CellGrid by_cell(tp, cutoff, box);
    std::vector<std::uint64_t> run_first(tp.size(), 0);
    std::vector<std::uint32_t> run_count(tp.size(), 0);
    std::vector<std::uint64_t> per_binder(bp.size(), 0);
    std::vector<std::uint32_t> near_binders;
    std::vector<std::uint32_t> found;
    by_cell.cells().for_each([&](const CellKey& key, CellMap::Run cell) {
        CellMap::Run near[27];
        std::uint64_t members = 0;
        const int count = grid.neighbour_runs(key, near, members);
        if (members == 0) return;
        if (found.size() < members) found.resize(members);
        for (std::uint64_t m = cell.begin; m < cell.end; ++m) {
            const std::size_t n = grid.scan(by_cell.member(m), near, count, found.data());
            if (n == 0) continue;
            const std::uint64_t i = by_cell.member_index(m);
            run_first[i] = near_binders.size();
            run_count[i] = static_cast<std::uint32_t>(n);
            near_binders.insert(near_binders.end(), found.begin(),
                                found.begin() + static_cast<std::ptrdiff_t>(n));
            for (std::size_t k = 0; k < n; ++k) ++per_binder[found[k]];
        }
    });

    // Binder-major: each binder's slots in order, filled by ascending target.
    std::uint64_t total = 0;
    for (std::size_t j = 0; j < bp.size(); ++j) {
        runs.ends[j] = total;  // first free slot of binder j for now
        total += per_binder[j];
    }
    runs.targets.resize(total);
    for (std::size_t i = 0; i < tp.size(); ++i) {
        const std::uint32_t* b = near_binders.data() + run_first[i];
        for (std::uint32_t k = 0; k < run_count[i]; ++k) {
            runs.targets[runs.ends[b[k]]++] = static_cast<std::uint32_t>(i);
        }
    }
    return runs;  // every binder's free slot is now the end of its run
}

template void CellGrid::query(const Point3&, std::vector<std::uint32_t>&) const;
template void CellGrid::query(const Point3&, std::vector<std::uint64_t>&) const;

}  // namespace corvane::spatial
