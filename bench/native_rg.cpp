// Baseline for the radius of gyration on large inputs: the same two sequential
// single-precision passes over a packed buffer, in plain C++ with no Python.
// Prints the median seconds per evaluation and the result.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

struct P { float x, y, z; };

static float rg(const std::vector<P>& p) {
    float sx = 0, sy = 0, sz = 0;
    for (const P& q : p) { sx += q.x; sy += q.y; sz += q.z; }
    const float n = static_cast<float>(p.size());
    const float cx = sx / n, cy = sy / n, cz = sz / n;
    float t = 0;
    for (const P& q : p) {
        const float dx = q.x - cx, dy = q.y - cy, dz = q.z - cz;
        t += (dx * dx + dy * dy) + dz * dz;
    }
    return std::sqrt(t / n);
}

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 21;
    std::mt19937 gen(1);
    std::normal_distribution<float> d(0.f, 10.f);
    std::vector<P> p(n);
    for (auto& q : p) q = {d(gen), d(gen), d(gen)};
    std::vector<double> times;
    volatile float sink = 0;
    for (int r = 0; r < repeat; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        sink = rg(p);
        auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%.9g %.9g\n", times[times.size() / 2], static_cast<double>(sink));
}
