// Baseline for the superposition benchmark: a plain C++ Kabsch RMSD that makes
// the same three sequential passes (centroids, covariance, rotate-and-sum)
// straight over two packed float32 (N, 3) arrays, with no copy and no Python.
//
// usage: superpose_loop <file> <repeats>
// <file> holds N as a little-endian uint64 followed by the N x 3 floats of the
// moved set and the N x 3 floats of the reference. Prints the median seconds
// per call and the result's bit pattern.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SVD>

static float plain_kabsch(const float* p, const float* q, std::size_t count) {
    const float n = static_cast<float>(static_cast<long long>(count));
    float sp[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
    for (std::size_t i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k) {
            sp[k] += p[3 * i + k];
            sq[k] += q[3 * i + k];
        }
    float pc[3], qc[3];
    for (int k = 0; k < 3; ++k) {
        pc[k] = sp[k] / n;
        qc[k] = sq[k] / n;
    }
    float h[3][3] = {};
    for (std::size_t i = 0; i < count; ++i) {
        float a[3], b[3];
        for (int k = 0; k < 3; ++k) {
            a[k] = p[3 * i + k] - pc[k];
            b[k] = q[3 * i + k] - qc[k];
        }
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) h[r][c] += a[r] * b[c];
    }
    Eigen::Matrix3f hm;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) hm(r, c) = h[r][c];
    Eigen::JacobiSVD<Eigen::Matrix3f, Eigen::NoQRPreconditioner> svd(
        hm, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3f u = svd.matrixU(), v = svd.matrixV();
    float m[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = (v(r, 0) * u(c, 0) + v(r, 1) * u(c, 1)) + v(r, 2) * u(c, 2);
    const float det = m[0][0] * (m[1][1] * m[2][2] - m[2][1] * m[1][2]) -
                      m[0][1] * (m[1][0] * m[2][2] - m[2][0] * m[1][2]) +
                      m[0][2] * (m[1][0] * m[2][1] - m[2][0] * m[1][1]);
    const float s = det < 0.0f ? -1.0f : 1.0f;
    float rot[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) rot[r][c] = (v(r, 0) * u(c, 0) + v(r, 1) * u(c, 1)) + s * v(r, 2) * u(c, 2);
    float e = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        float a[3], b[3];
        for (int k = 0; k < 3; ++k) {
            a[k] = p[3 * i + k] - pc[k];
            b[k] = q[3 * i + k] - qc[k];
        }
        float d[3];
        for (int k = 0; k < 3; ++k) d[k] = ((rot[k][0] * a[0] + rot[k][1] * a[1]) + rot[k][2] * a[2]) - b[k];
        e += (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
    }
    return std::sqrt(e / n);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <file> <repeats>\n", argv[0]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::uint64_t count = 0;
    if (std::fread(&count, sizeof count, 1, f) != 1) return 1;
    std::vector<float> p(3 * count), q(3 * count);
    if (std::fread(p.data(), sizeof(float), p.size(), f) != p.size() ||
        std::fread(q.data(), sizeof(float), q.size(), f) != q.size())
        return 1;
    std::fclose(f);

    const int repeats = std::max(1, std::atoi(argv[2]));
    std::vector<double> times;
    volatile float sink = 0.0f;
    float result = plain_kabsch(p.data(), q.data(), count);  // warm-up
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        result = plain_kabsch(p.data(), q.data(), count);
        const auto t1 = std::chrono::steady_clock::now();
        sink = sink + result;
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    std::uint32_t bits;
    std::memcpy(&bits, &result, sizeof bits);
    std::printf("%.9g %08x\n", times[times.size() / 2], bits);
    return 0;
}
