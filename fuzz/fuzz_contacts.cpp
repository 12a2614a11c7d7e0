// Fuzzes the contact search. The bytes choose the cutoff, an optional box and
// up to 64 + 64 points, either as raw floats (NaN, infinities, huge and tiny
// values) or as small multiples of 1/64, where every float step is exact.
// Checks, on every input:
//   - the grid search equals a literal version of the cell rule (a std::map of
//     cells, all 27 neighbour offsets, std::round, sort and unique);
//   - querying a grid of the targets binder by binder gives the same pairs;
//   - every pair it reports passes the all-pairs test, sorted and single;
// and on the exact inputs also that it finds every pair of the all-pairs test.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
        in.cutoff = sixty_fourths(b, 16, 4096);  // 1/4 .. 64
        if (periodic) in.box = Box{sixty_fourths(b, 1, 4096), sixty_fourths(b, 1, 4096),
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

// The cell rule written out plainly.
std::int32_t sat(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v < -2147483648.0f) return INT32_MIN;
    return static_cast<std::int32_t>(v);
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
    if (periodic) for (int a = 0; a < 3; ++a) n[a] = sat(std::floor(b[a] / c));
    auto key = [&](const Point3& p) {
        std::int32_t k[3];
        for (int a = 0; a < 3; ++a) {
            float v = coord(p, a);
            if (periodic) {
                v = std::fmod(v, b[a]);
                if (v < 0) v = v + b[a];
            }
            k[a] = sat(std::floor(v / c));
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

void check(const Input& in) {
    auto got = corvane::spatial::find_contacts(view(in.target), view(in.binder), in.cutoff, in.box);
    if (!got) fail("search returned a failure");
    const auto& runs = got.value();
    if (runs.ends.size() != in.binder.size()) fail("one run per binder");
    Pairs pairs;
    for (std::uint64_t j = 0, pos = 0; j < runs.ends.size(); ++j)
        for (; pos < runs.ends[j]; ++pos) pairs.emplace_back(runs.targets.at(pos), j);
    if (pairs.size() != runs.targets.size()) fail("runs cover the contact list");
    if (!std::is_sorted(pairs.begin(), pairs.end(), binder_major) ||
        std::adjacent_find(pairs.begin(), pairs.end()) != pairs.end())
        fail("binder-major order without repeats");
    if (pairs != literal_search(in)) fail("grid search differs from the literal cell rule");
    // The other direction: targets in the grid, each binder queried on its own.
    const corvane::spatial::CellGrid grid(in.target, in.cutoff, in.box);
    Pairs queried;
    std::vector<std::uint64_t> found;
    for (std::uint64_t j = 0; j < in.binder.size(); ++j) {
        found.clear();
        grid.query(in.binder[j], found);
        std::sort(found.begin(), found.end());
        for (std::uint64_t i : found) queried.emplace_back(i, j);
    }
    if (std::adjacent_find(queried.begin(), queried.end()) != queried.end() || queried != pairs)
        fail("a binder's own query differs from the search");
    const Pairs every = all_pairs(in);
    if (!std::includes(every.begin(), every.end(), pairs.begin(), pairs.end(), binder_major))
        fail("a reported pair fails the distance test");
    if (in.exact && pairs != every) fail("a pair within the cutoff was missed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(decode(data, size));
    return 0;
}
