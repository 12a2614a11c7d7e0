#include "analysis/measures.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace corvane::analysis {

Outcome<std::vector<Point3>> gather(const View2& v) {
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

Outcome<float> radius_of_gyration(const View2& coords) {
    auto gathered = gather(coords);
    if (!gathered) return std::move(gathered).failure();
    const std::vector<Point3>& p = gathered.value();
    if (p.empty()) return 0.0f;
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (const Point3& q : p) {
        sx += q.x;
        sy += q.y;
        sz += q.z;
    }
    const float n = static_cast<float>(static_cast<long long>(p.size()));
    const float cx = sx / n, cy = sy / n, cz = sz / n;
    float t = 0.0f;
    for (const Point3& q : p) {
        const float dx = q.x - cx, dy = q.y - cy, dz = q.z - cz;
        t += (dx * dx + dy * dy) + dz * dz;
    }
    return std::sqrt(t / n);
}

Outcome<float> rmsd_raw(const View2& coords1, const View2& coords2) {
    auto g1 = gather(coords1);
    if (!g1) return std::move(g1).failure();
    auto g2 = gather(coords2);
    if (!g2) return std::move(g2).failure();
    const std::vector<Point3>& a = g1.value();
    const std::vector<Point3>& b = g2.value();
    if (a.size() != b.size() || a.empty()) return 0.0f;
    float s = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const float dx = a[i].x - b[i].x, dy = a[i].y - b[i].y, dz = a[i].z - b[i].z;
        s += (dx * dx + dy * dy) + dz * dz;
    }
    const float n = static_cast<float>(static_cast<long long>(a.size()));
    return std::sqrt(s / n);
}

}  // namespace corvane::analysis
