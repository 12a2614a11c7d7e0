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

#include "common/points.hpp"
#include "common/pool.hpp"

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

std::uint32_t bits_of(float f) noexcept {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

constexpr std::int32_t kTwo24 = 1 << 24;
constexpr std::uint32_t kBitsTwo24 = 0x4B800000u;  // 2^24
constexpr std::uint32_t kBitsTwo53 = 0x5A000000u;  // 2^53
constexpr std::uint32_t kBitsMax = 0x7F7FFFFFu;    // FLT_MAX
// Numbers from here on belong to infinite quotients.
constexpr std::int32_t kInfiniteFirst =
    kTwo24 + static_cast<std::int32_t>(kBitsMax - kBitsTwo24) + 2;

Point3 row_of(const View2& v, std::uint64_t i) noexcept {
    const float* r = v.data + static_cast<std::ptrdiff_t>(i) * v.s0;
    return Point3{r[0], r[v.s1], r[2 * v.s1]};
}

View2 packed(std::span<const Point3> p) noexcept {
    return View2{reinterpret_cast<const float*>(p.data()), p.size(), 3, 3, 1};
}

// A dense block of cells is used while it has at most this many cells per
// point (and a floor for small sets); beyond that the hash map is smaller.
constexpr std::int64_t kDenseCellsPerPoint = 2;
constexpr std::int64_t kDenseFloor = 4096;

}  // namespace

std::int32_t cell_number(float floored, float v) noexcept {
    if (std::isnan(floored)) return 0;
    const float a = std::fabs(floored);
    std::int32_t n;
    if (a < 16777216.0f) {
        n = static_cast<std::int32_t>(a);
    } else if (a <= std::numeric_limits<float>::max()) {
        n = kTwo24 + static_cast<std::int32_t>(bits_of(a) - kBitsTwo24);
    } else {
        // v / cutoff overflowed, so |v| > FLT_MAX * cutoff, and a cutoff whose
        // square is above zero is above 2^-75: |v| is beyond 2^53.
        const std::uint32_t b = bits_of(std::fabs(v));
        n = kInfiniteFirst + static_cast<std::int32_t>(b > kBitsTwo53 ? b - kBitsTwo53 : 0);
    }
    return std::signbit(floored) ? -n : n;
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

// --- the grid ---------------------------------------------------------------------------

CellGrid::CellGrid(std::span<const Point3> points, float cutoff, const std::optional<Box>& box)
    : CellGrid(packed(points), cutoff, box) {}

CellGrid::CellGrid(const View2& points, float cutoff, const std::optional<Box>& box)
    : cutoff_(cutoff), cutoff2_(cutoff * cutoff) {
    if (box) {
        periodic_ = true;
        box_[0] = box->x;
        box_[1] = box->y;
        box_[2] = box->z;
        for (int a = 0; a < 3; ++a) {
            // Beyond FLT_MAX cutoffs per edge nothing can touch across a face.
            const float q = std::floor(box_[a] / cutoff_);
            cells_[a] = std::isfinite(q) ? cell_number(q, box_[a]) : 0;
        }
    }
    const std::uint64_t n = points.rows;

    // Pass 1: the extent of the occupied cells. A point with an infinite or
    // NaN coordinate has an infinite or NaN difference to every point, so it
    // can never be in a contact and is left out of the grid.
    std::int32_t lo[3] = {std::numeric_limits<std::int32_t>::max(),
                          std::numeric_limits<std::int32_t>::max(),
                          std::numeric_limits<std::int32_t>::max()};
    std::int32_t hi[3] = {std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::min()};
    std::uint64_t members = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const Point3 p = row_of(points, i);
        if (!finite(p)) continue;
        const CellKey k = key_of(p);
        const std::int32_t c[3] = {k.x, k.y, k.z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], c[a]);
            hi[a] = std::max(hi[a], c[a]);
        }
        ++members;
    }
    if (members == 0) return;
    std::int64_t cells = 1;
    const std::int64_t limit = std::max<std::int64_t>(
        kDenseFloor, kDenseCellsPerPoint * static_cast<std::int64_t>(members));
    dense_ = true;
    for (int a = 0; a < 3; ++a) {
        lo_[a] = lo[a];
        extent_[a] = std::int64_t{hi[a]} - lo[a] + 1;
        if (extent_[a] > limit || cells * extent_[a] > limit) dense_ = false;
        if (dense_) cells *= extent_[a];
    }

    // Pass 2: the cell of every point and the size of every cell.
    constexpr std::uint32_t kOut = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> cell_of(n, kOut);
    std::vector<std::uint32_t> count;
    if (dense_) count.assign(static_cast<std::size_t>(cells) + 1, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        const Point3 p = row_of(points, i);
        if (!finite(p)) continue;
        const CellKey k = key_of(p);
        std::uint32_t c;
        if (dense_) {
            c = static_cast<std::uint32_t>(dense_cell(k.x, k.y, k.z));
        } else {
            c = static_cast<std::uint32_t>(map_.intern(k));
            if (c == count.size()) count.push_back(0);
        }
        ++count[c];
        cell_of[i] = c;
    }

    // Pass 3: members laid out cell after cell, each cell in index order.
    std::uint32_t total = 0;
    for (std::uint32_t& c : count) {
        const std::uint32_t size = c;
        c = total;  // first slot of the cell
        total += size;
    }
    x_.resize(members);
    y_.resize(members);
    z_.resize(members);
    index_.resize(members);
    if (dense_) {
        first_.assign(count.begin(), count.end());  // first_[cells] == members
    } else {
        std::vector<std::uint64_t> first(count.begin(), count.end());
        first.push_back(members);
        map_.set_runs(first);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        if (cell_of[i] == kOut) continue;
        const std::uint32_t slot = count[cell_of[i]]++;
        const Point3 p = row_of(points, i);
        x_[slot] = p.x;
        y_[slot] = p.y;
        z_[slot] = p.z;
        index_[slot] = static_cast<std::uint32_t>(i);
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
        k[a] = cell_number(std::floor(v / cutoff_), v);
        if (cells_[a] > 0) k[a] = wrap_cell(k[a], cells_[a]);
    }
    return CellKey{k[0], k[1], k[2]};
}

std::int64_t CellGrid::dense_cell(std::int32_t x, std::int32_t y, std::int32_t z) const noexcept {
    return ((std::int64_t{z} - lo_[2]) * extent_[1] + (std::int64_t{y} - lo_[1])) * extent_[0] +
           (std::int64_t{x} - lo_[0]);
}

// The distinct cell numbers k - 1, k, k + 1 along one axis. They repeat only
// when a periodic axis has one or two cells; visiting each cell once is what
// keeps every target index single in a binder's answer. Cell numbers stay
// within +-1.6e9, so k +- 1 does not overflow.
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

int CellGrid::runs_near(const Point3& q, Run* runs, bool by_cell) const noexcept {
    if (index_.empty() || !finite(q)) return 0;
    const CellKey k = key_of(q);
    std::int32_t xs[3], ys[3], zs[3];
    const int nx = neighbours(0, k.x, xs);
    const int ny = neighbours(1, k.y, ys);
    const int nz = neighbours(2, k.z, zs);
    int count = 0;
    if (!dense_) {
        for (int a = 0; a < nx; ++a) {
            for (int b = 0; b < ny; ++b) {
                for (int c = 0; c < nz; ++c) {
                    const Run run = map_.find(CellKey{xs[a], ys[b], zs[c]});
                    if (run.begin != run.end) runs[count++] = run;
                }
            }
        }
        return count;
    }
    // Dense: the x neighbours inside the block, ascending, so that cells next
    // to each other along x join into one run.
    std::int64_t lx[3];
    int mx = 0;
    for (int a = 0; a < nx; ++a) {
        const std::int64_t l = std::int64_t{xs[a]} - lo_[0];
        if (l < 0 || l >= extent_[0]) continue;
        int at = mx++;
        for (; at > 0 && lx[at - 1] > l; --at) lx[at] = lx[at - 1];
        lx[at] = l;
    }
    if (mx == 0) return 0;
    for (int c = 0; c < nz; ++c) {
        const std::int64_t lz = std::int64_t{zs[c]} - lo_[2];
        if (lz < 0 || lz >= extent_[2]) continue;
        for (int b = 0; b < ny; ++b) {
            const std::int64_t ly = std::int64_t{ys[b]} - lo_[1];
            if (ly < 0 || ly >= extent_[1]) continue;
            const std::int64_t row = (lz * extent_[1] + ly) * extent_[0];
            for (int a = 0; a < mx;) {
                int e = a;
                while (!by_cell && e + 1 < mx && lx[e + 1] == lx[e] + 1) ++e;
                const Run run{first_[static_cast<std::size_t>(row + lx[a])],
                              first_[static_cast<std::size_t>(row + lx[e] + 1)]};
                if (run.begin != run.end) runs[count++] = run;
                a = e + 1;
            }
        }
    }
    return count;
}

// Tests every member of the given runs against q. The squared distances of a
// block are computed first, in a loop the compiler can vectorise (the same
// IEEE single operations, lane by lane), and handed to the sink with the
// block's indices.
template <bool Periodic, class Sink>
void CellGrid::scan(const Point3& q, const Run* runs, int n, Sink& sink) const noexcept {
    constexpr std::size_t kBlock = 256;
    alignas(32) float s[kBlock];
    const float* const xs = x_.data();
    const float* const ys = y_.data();
    const float* const zs = z_.data();
    const float qx = q.x, qy = q.y, qz = q.z;
    const float bx = box_[0], by = box_[1], bz = box_[2];
    for (int r = 0; r < n; ++r) {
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
            if (!sink(s, index_.data() + base, len)) return;
        }
    }
}

std::uint64_t CellGrid::count(const Point3& q, const Run* runs, int n) const noexcept {
    std::uint64_t found = 0;
    const float c2 = cutoff2_;
    auto sink = [&](const float* s, const std::uint32_t*, std::size_t len) {
        std::uint32_t in = 0;
        for (std::size_t k = 0; k < len; ++k) in += s[k] < c2 ? 1u : 0u;
        found += in;
        return true;
    };
    if (periodic_) {
        scan<true>(q, runs, n, sink);
    } else {
        scan<false>(q, runs, n, sink);
    }
    return found;
}

template <class Index>
std::uint64_t CellGrid::collect(const Point3& q, const Run* runs, int n, Index* out,
                                std::uint64_t room) const noexcept {
    std::uint64_t found = 0;
    const float c2 = cutoff2_;
    auto sink = [&](const float* s, const std::uint32_t* idx, std::size_t len) {
        std::uint32_t picked[256];
        std::size_t m = 0;
        for (std::size_t k = 0; k < len; ++k) {
            picked[m] = idx[k];
            m += s[k] < c2 ? 1 : 0;
        }
        for (std::size_t k = 0; k < m && found < room; ++k) out[found++] = static_cast<Index>(picked[k]);
        return found < room || m == 0;
    };
    if (periodic_) {
        scan<true>(q, runs, n, sink);
    } else {
        scan<false>(q, runs, n, sink);
    }
    return found;
}

template <class Index>
void CellGrid::query(const Point3& q, std::vector<Index>& out) const {
    Run runs[27];
    const int n = runs_near(q, runs);
    if (n == 0) return;
    std::uint64_t members = 0;
    for (int r = 0; r < n; ++r) members += runs[r].end - runs[r].begin;
    const std::size_t start = out.size();
    out.resize(start + members);
    out.resize(start + collect(q, runs, n, out.data() + start, members));
}

template void CellGrid::query(const Point3&, std::vector<std::uint32_t>&) const;
template void CellGrid::query(const Point3&, std::vector<std::uint64_t>&) const;

// --- the search ---------------------------------------------------------------------------

namespace {

// Below this many target-binder combinations the whole search takes a few
// milliseconds at most: it runs on the calling thread, without stop checks.
constexpr std::uint64_t kSmallWork = std::uint64_t{1} << 22;

}  // namespace

ContactSearch::ContactSearch(const View2& target, const View2& binder, float cutoff,
                             const std::optional<Box>& box)
    : target_(target), binder_(binder), cutoff_(cutoff), box_(box) {}

Point3 ContactSearch::target_at(std::uint64_t i) const noexcept { return row_of(target_, i); }
Point3 ContactSearch::binder_at(std::uint64_t j) const noexcept { return row_of(binder_, j); }

Outcome<ContactSearch> ContactSearch::prepare(const View2& target, const View2& binder,
                                              float cutoff, const std::optional<Box>& box) {
    if (target.rows > 0 && target.cols < 3) return too_few_columns(target.cols);
    if (binder.rows > 0 && binder.cols < 3) return too_few_columns(binder.cols);
    constexpr std::size_t kMaxPoints = std::numeric_limits<std::uint32_t>::max();
    if (target.rows > kMaxPoints || binder.rows > kMaxPoints) {
        return internal_failure("point sets of " + std::to_string(target.rows) + " and " +
                                std::to_string(binder.rows) + " points exceed 4294967295");
    }
    // A negative cutoff or edge acts as its absolute value.
    const float c = std::fabs(cutoff);
    std::optional<Box> b;
    if (box) b = Box{std::fabs(box->x), std::fabs(box->y), std::fabs(box->z)};
    ContactSearch search(target, binder, c, b);
    // A squared distance is +0 or above, or NaN, so a squared cutoff that is
    // not above zero (a zero, tiny or NaN cutoff) admits no pair at all.
    search.empty_ = target.rows == 0 || binder.rows == 0 || !(c * c > 0.0f) ||
                    (b && !box_admits_contacts(*b));
    if (!search.empty_) search.grid_.emplace(target, c, b);
    return search;
}

// Merges the sorted ranges [a, a_end) and [b, b_end) into out, without
// branching on the comparison.
template <class Index>
Index* merge_two(const Index* a, const Index* a_end, const Index* b, const Index* b_end,
                 Index* out) noexcept {
    while (a < a_end && b < b_end) {
        const bool take_b = *b < *a;
        *out++ = take_b ? *b : *a;
        b += take_b;
        a += !take_b;
    }
    while (a < a_end) *out++ = *a++;
    while (b < b_end) *out++ = *b++;
    return out;
}

// Sorts buf[0, n), made of `m` ascending runs ending at ends[0..m), by merging
// runs pairwise into scratch[0, n) and back. Returns where the sorted values
// are: buf or scratch. `ends` is overwritten.
template <class Index>
Index* merge_runs(Index* buf, Index* scratch, std::uint64_t* ends, int m) noexcept {
    Index* src = buf;
    Index* dst = scratch;
    while (m > 1) {
        int out = 0;
        std::uint64_t begin = 0;
        for (int r = 0; r < m; r += 2) {
            const std::uint64_t mid = ends[r];
            const std::uint64_t end = r + 1 < m ? ends[r + 1] : mid;
            merge_two(src + begin, src + mid, src + mid, src + end, dst + begin);
            ends[out++] = end;
            begin = end;
        }
        m = out;
        std::swap(src, dst);
    }
    return src;
}

// Runs body(begin, end) -> bool over the binders: on the calling thread for
// small work, otherwise on the worker pool, which asks `stop` now and then.
template <class Body>
Outcome<bool> ContactSearch::over_binders(Body& body, const StopCheck& stop) {
    const std::size_t n = binder_.rows;
    if (target_.rows <= kSmallWork / std::max<std::size_t>(n, 1)) {
        return body(std::size_t{0}, n) ? Outcome<bool>(true)
                                       : internal_failure("the two passes of the contact search disagree");
    }
    // Any measure of work above the pool's threshold: it runs in parallel.
    const std::size_t work = (target_.rows + n) * sizeof(Point3);
    const RowsRun run = parallel_rows(n, work, body, stop);
    if (run.stopped) return stopped_failure();
    if (run.cancelled) return internal_failure("the two passes of the contact search disagree");
    return true;
}

Outcome<std::uint64_t> ContactSearch::count(const StopCheck& stop) {
    ends_.assign(binder_.rows, 0);
    if (empty_) return std::uint64_t{0};
    const CellGrid& grid = *grid_;
    std::uint64_t* const ends = ends_.data();
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const Point3 q = binder_at(j);
            CellGrid::Run runs[27];
            const int n = grid.runs_near(q, runs);
            ends[j] = n == 0 ? 0 : grid.count(q, runs, n);
        }
        return true;
    };
    auto done = over_binders(body, stop);
    if (!done) return std::move(done).failure();
    std::uint64_t total = 0;
    for (std::uint64_t& e : ends_) {
        total += e;
        e = total;
    }
    return total;
}

template <class Index>
Outcome<bool> ContactSearch::fill(Index* out, bool pairs_out, float* distances,
                                  const StopCheck& stop) {
    if (empty_ || ends_.empty() || ends_.back() == 0) return true;
    const CellGrid& grid = *grid_;
    const std::uint64_t* const ends = ends_.data();
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const std::uint64_t first = j == 0 ? 0 : ends[j - 1];
            const std::uint64_t n = ends[j] - first;
            if (n == 0) continue;
            const Point3 q = binder_at(j);
            CellGrid::Run runs[27];
            Index* const dst = out + (pairs_out ? 2 * first : first);
            Index* sorted = dst;
            if (pairs_out) {
                // Cell by cell, each cell's targets ascending, into the first n
                // slots of the binder's 2n; the other n serve to merge them.
                const int count = grid.runs_near(q, runs, true);
                std::uint64_t ends_of[27];
                std::uint64_t got = 0;
                int m = 0;
                for (int r = 0; r < count; ++r) {
                    const std::uint64_t k = grid.collect(q, runs + r, 1, dst + got, n - got);
                    if (k == 0) continue;
                    got += k;
                    ends_of[m++] = got;
                }
                if (got != n) return false;
                sorted = merge_runs(dst, dst + n, ends_of, m);
            } else {
                const int count = grid.runs_near(q, runs);
                if (grid.collect(q, runs, count, dst, n) != n) return false;
                std::sort(dst, dst + n);
            }
            if (distances != nullptr) {
                for (std::uint64_t k = 0; k < n; ++k) {
                    const Point3 t = target_at(static_cast<std::uint64_t>(sorted[k]));
                    distances[first + k] = std::sqrt(squared_distance(q, t, box_));
                }
            }
            if (pairs_out) {
                // Spread to (target, binder) rows. From the first half, from
                // the back: row k's slots, 2k and 2k + 1, lie past every value
                // not yet moved. From the second half, from the front: they lie
                // before it, where values were already moved.
                if (sorted == dst) {
                    for (std::uint64_t k = n; k-- > 0;) {
                        const Index t = dst[k];
                        dst[2 * k] = t;
                        dst[2 * k + 1] = static_cast<Index>(j);
                    }
                } else {
                    for (std::uint64_t k = 0; k < n; ++k) {
                        const Index t = sorted[k];
                        dst[2 * k] = t;
                        dst[2 * k + 1] = static_cast<Index>(j);
                    }
                }
            }
        }
        return true;
    };
    return over_binders(body, stop);
}

template Outcome<bool> ContactSearch::fill(std::int32_t*, bool, float*, const StopCheck&);
template Outcome<bool> ContactSearch::fill(std::int64_t*, bool, float*, const StopCheck&);
template Outcome<bool> ContactSearch::fill(std::uint32_t*, bool, float*, const StopCheck&);

Outcome<ContactRuns> find_contacts(const View2& target, const View2& binder, float cutoff,
                                   const std::optional<Box>& box, const StopCheck& stop) {
    auto search = ContactSearch::prepare(target, binder, cutoff, box);
    if (!search) return std::move(search).failure();
    ContactSearch& s = search.value();
    auto total = s.count(stop);
    if (!total) return std::move(total).failure();
    ContactRuns runs;
    runs.targets.resize(total.value());
    auto done = s.fill(runs.targets.data(), false, nullptr, stop);
    if (!done) return std::move(done).failure();
    runs.ends = std::move(s.ends());
    return runs;
}

}  // namespace corvane::spatial
