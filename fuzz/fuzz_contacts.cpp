// Fuzzes the contact search. The bytes choose the cutoff, an optional box and
// up to 64 + 64 points, either as raw floats (NaN, infinities, huge and tiny
// values) or as small multiples of 1/64, where every float step is exact.
// Checks, on every input:
//   - the grid search equals a literal version of the cell rule (a std::map of
//     cells, all 27 neighbour offsets, std::round, sort and unique);
//   - querying a grid of the targets binder by binder gives the same pairs;
//   - every pair it reports passes the all-pairs test, sorted and single;
//   - the array form (pairs in 32 and 64 bits, with distances) holds the same
//     pairs as the run form, and each distance is the root of the squared
//     distance that passed;
// and on the exact inputs also that it finds every pair of the all-pairs test.
// A negative cutoff or box edge acts as its absolute value.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cfloat>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "spatial/contacts.hpp"

using corvane::Point3;
using corvane::View2;
using corvane::spatial::Box;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

namespace {

struct Input {
    float cutoff = 1.0f;
    std::optional<Box> box;
    std::vector<Point3> target, binder;
    bool exact = false;
};

class Bytes {
public:
    Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    template <class T>
    T take() {
        T v{};
        const std::size_t k = std::min(sizeof(T), n_);
        std::memcpy(&v, d_, k);
        d_ += k;
        n_ -= k;
        return v;
    }
    std::size_t left() const { return n_; }

private:
    const std::uint8_t* d_;
    std::size_t n_;
};

// Multiples of 1/64 in [lo/64, hi/64].
float sixty_fourths(Bytes& b, int lo, int hi) {
    const int span = hi - lo + 1;
    return static_cast<float>(lo + static_cast<int>(b.take<std::uint16_t>() % span)) / 64.0f;
}

Input decode(const std::uint8_t* data, std::size_t size) {
    Bytes b(data, size);
    Input in;
    const std::uint8_t flags = b.take<std::uint8_t>();
    in.exact = flags & 1;
    const bool periodic = flags & 2;
    const std::size_t per_point = in.exact ? 6 : 12;
    if (in.exact) {
        const float sign = (flags & 4) ? -1.0f : 1.0f;  // negative values act as absolute ones
        in.cutoff = sign * sixty_fourths(b, 16, 4096);  // 1/4 .. 64
        if (periodic) in.box = Box{sixty_fourths(b, 1, 4096), sign * sixty_fourths(b, 1, 4096),
                                   sixty_fourths(b, 1, 4096)};
    } else {
        in.cutoff = b.take<float>();
        if (periodic) in.box = Box{b.take<float>(), b.take<float>(), b.take<float>()};
    }
    const std::size_t points = std::min<std::size_t>(b.left() / per_point, 128);
    const std::size_t targets = std::min<std::size_t>(b.take<std::uint8_t>() % 65, points);
    for (std::size_t i = 0; i < points; ++i) {
        Point3 p;
        if (in.exact) {
            p = {sixty_fourths(b, -4096, 4096), sixty_fourths(b, -4096, 4096),
                 sixty_fourths(b, -4096, 4096)};
        } else {
            p = {b.take<float>(), b.take<float>(), b.take<float>()};
        }
        (i < targets ? in.target : in.binder).push_back(p);
    }
    if (in.binder.size() > 64) in.binder.resize(64);
    return in;
}

// The cell rule written out plainly: floor(v / c) numbered among the
// whole-number floats (counted one by one), an infinite quotient numbered
// from the coordinate past every finite one.
std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

std::int32_t number(float q, float v) {
    if (std::isnan(q)) return 0;
    const float a = std::fabs(q);
    std::int64_t n;
    if (a < 16777216.0f) {
        n = static_cast<std::int64_t>(a);
    } else if (std::isfinite(a)) {
        n = 16777216 + (std::int64_t{bits(a)} - std::int64_t{bits(16777216.0f)});
    } else {
        const std::int64_t last = 16777216 + (std::int64_t{bits(FLT_MAX)} - bits(16777216.0f));
        n = last + 2 + std::max<std::int64_t>(0, std::int64_t{bits(std::fabs(v))} - bits(0x1p53f));
    }
    return static_cast<std::int32_t>(std::signbit(q) ? -n : n);
}

std::int32_t wrap(std::int64_t k, std::int32_t n) { return static_cast<std::int32_t>(((k % n) + n) % n); }

float coord(const Point3& p, int a) { return a == 0 ? p.x : (a == 1 ? p.y : p.z); }

float literal_squared(const Input& in, const Point3& q, const Point3& t) {
    float d[3] = {q.x - t.x, q.y - t.y, q.z - t.z};
    if (in.box) {
        const float b[3] = {in.box->x, in.box->y, in.box->z};
        for (int a = 0; a < 3; ++a) d[a] = d[a] - b[a] * std::round(d[a] / b[a]);
    }
    return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
}

Pairs literal_search(const Input& in) {
    const float c = in.cutoff;
    const bool periodic = in.box.has_value();
    const float b[3] = {periodic ? in.box->x : 0, periodic ? in.box->y : 0, periodic ? in.box->z : 0};
    std::int32_t n[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) {
        const float q = std::floor(b[a] / c);
        if (periodic && std::isfinite(q)) n[a] = number(q, b[a]);
    }
    auto key = [&](const Point3& p) {
        std::int32_t k[3];
        for (int a = 0; a < 3; ++a) {
            float v = coord(p, a);
            if (periodic) {
                v = std::fmod(v, b[a]);
                if (v < 0) v = v + b[a];
            }
            k[a] = number(std::floor(v / c), v);
            if (n[a] > 0) k[a] = wrap(k[a], n[a]);
        }
        return std::make_tuple(k[0], k[1], k[2]);
    };
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, std::vector<std::uint64_t>> grid;
    for (std::uint64_t i = 0; i < in.target.size(); ++i) grid[key(in.target[i])].push_back(i);
    Pairs out;
    for (std::uint64_t j = 0; j < in.binder.size(); ++j) {
        const auto [kx, ky, kz] = key(in.binder[j]);
        std::vector<std::uint64_t> found;
        for (int ox = -1; ox <= 1; ++ox)
            for (int oy = -1; oy <= 1; ++oy)
                for (int oz = -1; oz <= 1; ++oz) {
                    std::int64_t k[3] = {std::int64_t{kx} + ox, std::int64_t{ky} + oy, std::int64_t{kz} + oz};
                    std::int32_t w[3];
                    for (int a = 0; a < 3; ++a) w[a] = n[a] > 0 ? wrap(k[a], n[a]) : static_cast<std::int32_t>(k[a]);
                    auto it = grid.find({w[0], w[1], w[2]});
                    if (it == grid.end()) continue;
                    for (std::uint64_t i : it->second)
                        if (literal_squared(in, in.binder[j], in.target[i]) < c * c) found.push_back(i);
                }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        for (std::uint64_t i : found) out.emplace_back(i, j);
    }
    return out;
}

Pairs all_pairs(const Input& in) {
    Pairs out;
    for (std::uint64_t j = 0; j < in.binder.size(); ++j)
        for (std::uint64_t i = 0; i < in.target.size(); ++i)
            if (literal_squared(in, in.binder[j], in.target[i]) < in.cutoff * in.cutoff)
                out.emplace_back(i, j);
    return out;
}

void fail(const char* what) {
    std::fprintf(stderr, "contact search check failed: %s\n", what);
    std::abort();
}

View2 view(const std::vector<Point3>& p) {
    return View2{reinterpret_cast<const float*>(p.data()), p.size(), 3, 3, 1};
}

bool binder_major(const std::pair<std::uint64_t, std::uint64_t>& x,
                  const std::pair<std::uint64_t, std::uint64_t>& y) {
    return std::tie(x.second, x.first) < std::tie(y.second, y.first);
}

// The same input with the absolute cutoff and box edges.
Input absolute(const Input& in) {
    Input out = in;
    out.cutoff = std::fabs(in.cutoff);
    if (in.box) out.box = Box{std::fabs(in.box->x), std::fabs(in.box->y), std::fabs(in.box->z)};
    return out;
}

bool searchable(const Input& in) {
    if (!(in.cutoff * in.cutoff > 0.0f)) return false;
    if (in.box) {
        for (float e : {in.box->x, in.box->y, in.box->z})
            if (!std::isfinite(e) || e == 0.0f) return false;
    }
    return true;
}

// The array form: (target, binder) rows and distances, compared with the runs.
template <class Index>
void check_arrays(const Input& in, const Input& abs_in, const Pairs& pairs) {
    auto search = corvane::spatial::ContactSearch::prepare(view(in.target), view(in.binder),
                                                           in.cutoff, in.box);
    if (!search) fail("array search: prepare failed");
    auto total = search.value().count({});
    if (!total || total.value() != pairs.size()) fail("array search: count differs from the runs");
    std::vector<Index> rows(2 * pairs.size() + 1, Index{-7});
    std::vector<float> dist(pairs.size() + 1, -1.0f);
    if (!search.value().fill(rows.data(), true, dist.data(), {})) fail("array search: fill failed");
    if (rows.back() != Index{-7} || dist.back() != -1.0f) fail("array search wrote past its end");
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        if (static_cast<std::uint64_t>(rows[2 * k]) != pairs[k].first ||
            static_cast<std::uint64_t>(rows[2 * k + 1]) != pairs[k].second)
            fail("array search: pairs differ from the runs");
        const float s2 = literal_squared(abs_in, in.binder[pairs[k].second], in.target[pairs[k].first]);
        if (!(dist[k] == std::sqrt(s2))) fail("array search: distance is not the root of the test");
    }
}

void check(const Input& in) {
    auto got = corvane::spatial::find_contacts(view(in.target), view(in.binder), in.cutoff, in.box);
    if (!got) fail("search returned a failure");
    const Input abs_in = absolute(in);
    const auto& runs = got.value();
    if (runs.ends.size() != in.binder.size()) fail("one run per binder");
    Pairs pairs;
    for (std::uint64_t j = 0, pos = 0; j < runs.ends.size(); ++j)
        for (; pos < runs.ends[j]; ++pos) pairs.emplace_back(runs.targets.at(pos), j);
    if (pairs.size() != runs.targets.size()) fail("runs cover the contact list");
    if (!std::is_sorted(pairs.begin(), pairs.end(), binder_major) ||
        std::adjacent_find(pairs.begin(), pairs.end()) != pairs.end())
        fail("binder-major order without repeats");
    if (pairs != literal_search(abs_in)) fail("grid search differs from the literal cell rule");
    check_arrays<std::int32_t>(in, abs_in, pairs);
    check_arrays<std::int64_t>(in, abs_in, pairs);
    if (searchable(abs_in)) {
        // The other direction: binders in the grid, each target queried on its own.
        const corvane::spatial::CellGrid grid(abs_in.binder, abs_in.cutoff, abs_in.box);
        Pairs queried;
        std::vector<std::uint64_t> found;
        for (std::uint64_t i = 0; i < in.target.size(); ++i) {
            found.clear();
            grid.query(in.target[i], found);
            for (std::uint64_t j : found) queried.emplace_back(i, j);
        }
        std::sort(queried.begin(), queried.end(), binder_major);
        if (std::adjacent_find(queried.begin(), queried.end()) != queried.end() || queried != pairs)
            fail("a target's own query differs from the search");
    }
    const Pairs every = all_pairs(abs_in);
    if (!std::includes(every.begin(), every.end(), pairs.begin(), pairs.end(), binder_major))
        fail("a reported pair fails the distance test");
    if (in.exact && pairs != every) fail("a pair within the cutoff was missed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(decode(data, size));
    return 0;
}
