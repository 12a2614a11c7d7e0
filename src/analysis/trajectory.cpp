#include "analysis/trajectory.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "analysis/superpose.hpp"
#include "common/pool.hpp"

namespace corvane::analysis {
namespace {

std::string shape_text(const TrajectoryFit& job) {
    const View3& t = job.frames;
    const View2& r = job.reference;
    return "trajectory has shape (" + std::to_string(t.n0) + ", " + std::to_string(t.n1) + ", " +
           std::to_string(t.n2) + ") and reference has shape (" + std::to_string(r.rows) + ", " +
           std::to_string(r.cols) + ")";
}

bool in_range(std::span<const std::size_t> idx, std::size_t atoms) {
    for (const std::size_t i : idx)
        if (i >= atoms) return false;
    return true;
}

// Frames fitted side by side in one pass: their running sums are independent,
// so interleaving them lets the processor overlap the additions that a single
// frame's point-order sums would serialise. Each frame still sums its own
// points in point order: the bits are those of fitting it alone.
constexpr std::size_t kGroup = 4;

// Input bytes between two stop checks on the calling thread.
constexpr std::size_t kBatchBytes = std::size_t{64} << 20;

// The reference side of the fit, the same for every frame, prepared once
// with the very operations each frame's fit would repeat: the centroid of the
// reference's fit atoms (summed in point order) and the centred reference
// points, for the fit atoms and for the measured atoms.
struct CentredReference {
    float qc[3] = {0, 0, 0};
    std::vector<fit::V4> fit;          // q - qc per fit atom, lanes 0-2
    std::vector<float> mx, my, mz;     // q - qc per measured atom, padded to a multiple of 4
    std::size_t measure_count = 0;
};

// Centred reference points: b(i) = q(i) - qc, computed once.
struct CentredPoints {
    const fit::V4* b;
    fit::V4 at(std::size_t i) const { return b[i]; }
};

class Fitter {
public:
    Fitter(const TrajectoryFit& job, float* rmsd, float* fitted, const CentredReference& ref)
        : job_(job), ref_(ref), rmsd_(rmsd), fitted_(fitted) {
        const View3& t = job.frames;
        atoms_ = t.n1;
        fit_count_ = job.fit.empty() ? atoms_ : job.fit.size();
        fit_rows_ = job.fit.empty() ? nullptr : job.fit.data();
        measure_rows_ = job.measure.empty() ? nullptr : job.measure.data();
        packed_frames_ = t.s1 == 3 && t.s2 == 1;
    }

    void frames(std::size_t begin, std::size_t end) {
        std::size_t k = begin;
        if (fit_rows_ == nullptr && packed_frames_) {
            for (; k < end; k += kGroup) lanes(k, std::min(kGroup, end - k), [&](std::size_t f) { return packed(f); });
        } else {
            for (; k < end; k += kGroup) {
                lanes(k, std::min(kGroup, end - k), [&](std::size_t f) { return indexed(f, fit_rows_); });
            }
        }
    }

    bool svd_failed() const { return svd_failed_.load(std::memory_order_relaxed); }

private:
    const float* frame_data(std::size_t k) const {
        const View3& t = job_.frames;
        return t.data + static_cast<std::ptrdiff_t>(k) * t.s0;
    }
    fit::PackedPoints packed(std::size_t k) const {
        return fit::PackedPoints{reinterpret_cast<const Point3*>(frame_data(k))};
    }
    fit::IndexedPoints indexed(std::size_t k, const std::size_t* rows) const {
        const View3& t = job_.frames;
        return fit::IndexedPoints{frame_data(k), t.s1, t.s2, rows};
    }

    // Point i of four frames as x, y and z vectors, one frame per lane.
    template <class P>
    static void across(const P (&p)[4], std::size_t i, bool inner, fit::V4& x, fit::V4& y,
                       fit::V4& z) {
        using fit::V4;
        const V4 v0 = inner ? p[0].inner(i) : p[0].last(i);
        const V4 v1 = inner ? p[1].inner(i) : p[1].last(i);
        const V4 v2 = inner ? p[2].inner(i) : p[2].last(i);
        const V4 v3 = inner ? p[3].inner(i) : p[3].last(i);
        const V4 t0 = __builtin_shufflevector(v0, v1, 0, 4, 1, 5);  // x0 x1 y0 y1
        const V4 t1 = __builtin_shufflevector(v2, v3, 0, 4, 1, 5);  // x2 x3 y2 y3
        const V4 t2 = __builtin_shufflevector(v0, v1, 2, 6, 2, 6);  // z0 z1 z0 z1
        const V4 t3 = __builtin_shufflevector(v2, v3, 2, 6, 2, 6);  // z2 z3 z2 z3
        x = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
        y = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
        z = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
    }

    // Fits the `count` (1 to 4) frames k .. k+count-1 with one frame per
    // vector lane: every sum of a frame is one lane's running sum, still in
    // point order, and every lane operation is the one a lone fit makes, so
    // each frame gets the bits of fitting it alone, while the frames share
    // each instruction. Unused lanes repeat the last frame and are dropped.
    template <class Access>
    void lanes(std::size_t k, std::size_t count, Access points) {
        using fit::V4;
        using fit::splat;
        if (fit_count_ == 0) {  // no atoms: nothing to fit, nothing deviates
            for (std::size_t f = 0; f < count; ++f) rmsd_[k + f] = 0.0f;
            return;
        }
        decltype(points(k)) p[4];
        for (std::size_t f = 0; f < 4; ++f) p[f] = points(k + std::min(f, count - 1));
        const std::size_t atoms = fit_count_;
        const std::size_t last = atoms - 1;
        const V4 n = splat(static_cast<float>(static_cast<long long>(atoms)));

        // Pass 1: centroids.
        V4 sx = splat(0.0f), sy = splat(0.0f), sz = splat(0.0f), x, y, z;
        for (std::size_t i = 0; i < last; ++i) {
            across(p, i, true, x, y, z);
            sx += x, sy += y, sz += z;
        }
        across(p, last, false, x, y, z);
        sx += x, sy += y, sz += z;
        const V4 cx = sx / n, cy = sy / n, cz = sz / n;

        // Pass 2: covariance, rows from the frames, columns from the reference.
        V4 h[3][3];
        for (auto& row : h)
            for (V4& v : row) v = splat(0.0f);
        const fit::V4* b = ref_.fit.data();
        for (std::size_t i = 0; i < atoms; ++i) {
            across(p, i, i < last, x, y, z);
            const V4 a[3] = {x - cx, y - cy, z - cz};
            const V4 bx = splat(b[i][0]), by = splat(b[i][1]), bz = splat(b[i][2]);
            for (int r = 0; r < 3; ++r) {
                h[r][0] += a[r] * bx;
                h[r][1] += a[r] * by;
                h[r][2] += a[r] * bz;
            }
        }

        // The rotation of each frame, then the rotations lane by lane.
        fit::Superposition s[4];
        bool ok[4] = {false, false, false, false};
        V4 rot[3][3];
        for (std::size_t f = 0; f < 4; ++f) {
            if (f >= count) {  // an unused lane
                s[f] = s[count - 1];
                continue;
            }
            float hf[3][3];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) hf[r][c] = h[r][c][f];
            for (auto& row : s[f].rot)
                for (float& v : row) v = 0.0f;
            const fit::FitStatus status = fit::rotation_from_covariance(hf, s[f].rot);
            ok[f] = status == fit::FitStatus::Ok;
            if (status == fit::FitStatus::SvdFailed) svd_failed_.store(true, std::memory_order_relaxed);
            s[f].pc[0] = cx[f], s[f].pc[1] = cy[f], s[f].pc[2] = cz[f];
            for (int c = 0; c < 3; ++c) s[f].qc[c] = ref_.qc[c];
        }
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                rot[r][c] = V4{s[0].rot[r][c], s[1].rot[r][c], s[2].rot[r][c], s[3].rot[r][c]};

        // Pass 3: the deviation over the measured atoms.
        V4 e;
        if (measure_rows_ == fit_rows_) {
            e = lane_deviation(p, atoms, cx, cy, cz, rot);
        } else {
            fit::IndexedPoints m[4];
            for (std::size_t f = 0; f < 4; ++f) m[f] = indexed(k + std::min(f, count - 1), measure_rows_);
            e = lane_deviation(m, ref_.measure_count, cx, cy, cz, rot);
        }
        const float nm = static_cast<float>(static_cast<long long>(ref_.measure_count));
        for (std::size_t f = 0; f < count; ++f) {
            if (!ok[f]) {
                rmsd_[k + f] = std::numeric_limits<float>::quiet_NaN();
                if (fitted_ != nullptr) fill_nan(k + f);
                continue;
            }
            rmsd_[k + f] = std::sqrt(e[f] / nm);
            if (fitted_ != nullptr) move_frame(k + f, s[f]);
        }
    }

    // Per lane: sum over the `count` measured atoms of |R (x - c) - (q - qc)|^2
    // in point order.
    template <class P>
    fit::V4 lane_deviation(const P (&p)[4], std::size_t count, fit::V4 cx, fit::V4 cy, fit::V4 cz,
                           const fit::V4 (&r)[3][3]) const {
        using fit::V4;
        using fit::splat;
        const float* bx = ref_.mx.data();
        const float* by = ref_.my.data();
        const float* bz = ref_.mz.data();
        V4 e = splat(0.0f), x, y, z;
        for (std::size_t i = 0; i < count; ++i) {
            across(p, i, i + 1 < count, x, y, z);
            const V4 ax = x - cx, ay = y - cy, az = z - cz;
            const V4 ex = ((r[0][0] * ax + r[0][1] * ay) + r[0][2] * az) - splat(bx[i]);
            const V4 ey = ((r[1][0] * ax + r[1][1] * ay) + r[1][2] * az) - splat(by[i]);
            const V4 ez = ((r[2][0] * ax + r[2][1] * ay) + r[2][2] * az) - splat(bz[i]);
            e += (ex * ex + ey * ey) + ez * ez;
        }
        return e;
    }

    void fill_nan(std::size_t k) const {
        float* dst = fitted_ + k * atoms_ * 3;
        for (std::size_t i = 0; i < atoms_ * 3; ++i) dst[i] = std::numeric_limits<float>::quiet_NaN();
    }

    // Every atom of frame k through the fit: R (x - pc) + qc.
    void move_frame(std::size_t k, const fit::Superposition& f) const {
        const fit::IndexedPoints p = indexed(k, nullptr);
        float* dst = fitted_ + k * atoms_ * 3;
        const float (&r)[3][3] = f.rot;
        for (std::size_t i = 0; i < atoms_; ++i) {
            const Point3 a = p.at(i);
            const float ax = a.x - f.pc[0], ay = a.y - f.pc[1], az = a.z - f.pc[2];
            dst[3 * i + 0] = ((r[0][0] * ax + r[0][1] * ay) + r[0][2] * az) + f.qc[0];
            dst[3 * i + 1] = ((r[1][0] * ax + r[1][1] * ay) + r[1][2] * az) + f.qc[1];
            dst[3 * i + 2] = ((r[2][0] * ax + r[2][1] * ay) + r[2][2] * az) + f.qc[2];
        }
    }

    const TrajectoryFit& job_;
    const CentredReference& ref_;
    float* rmsd_;
    float* fitted_;
    std::size_t atoms_ = 0, fit_count_ = 0;
    const std::size_t* fit_rows_ = nullptr;
    const std::size_t* measure_rows_ = nullptr;
    bool packed_frames_ = false;
    std::atomic<bool> svd_failed_{false};
};

// The reference's centroid over the fit atoms, as pass 1 of a fit sums it,
// and the centred points the other passes use.
CentredReference centre_reference(const TrajectoryFit& job) {
    CentredReference out;
    const View2& r = job.reference;
    const std::size_t atoms = r.rows;
    const fit::IndexedPoints fit_pts{r.data, r.s0, r.s1, job.fit.empty() ? nullptr : job.fit.data()};
    const std::size_t fit_count = job.fit.empty() ? atoms : job.fit.size();
    out.measure_count = job.measure.empty() ? atoms : job.measure.size();
    if (fit_count == 0) return out;
    fit::V4 sq = fit::splat(0.0f);
    for (std::size_t i = 0; i < fit_count; ++i) sq += fit_pts.last(i);
    const float n = static_cast<float>(static_cast<long long>(fit_count));
    for (int c = 0; c < 3; ++c) out.qc[c] = sq[c] / n;
    const fit::V4 qc{out.qc[0], out.qc[1], out.qc[2], 0.0f};
    out.fit.resize(fit_count);
    for (std::size_t i = 0; i < fit_count; ++i) out.fit[i] = fit_pts.last(i) - qc;
    const fit::IndexedPoints m{r.data, r.s0, r.s1, job.measure.empty() ? nullptr : job.measure.data()};
    const std::size_t padded = (out.measure_count + 3) / 4 * 4;
    out.mx.assign(padded, 0.0f);
    out.my.assign(padded, 0.0f);
    out.mz.assign(padded, 0.0f);
    for (std::size_t i = 0; i < out.measure_count; ++i) {
        const Point3 q = m.at(i);
        out.mx[i] = q.x - out.qc[0];
        out.my[i] = q.y - out.qc[1];
        out.mz[i] = q.z - out.qc[2];
    }
    return out;
}

}  // namespace

Outcome<bool> fit_trajectory(const TrajectoryFit& job, float* rmsd, float* fitted,
                             const StopCheck& stop) {
    const View3& t = job.frames;
    const View2& r = job.reference;
    if (t.n1 != r.rows || t.n2 < 3 || r.cols < 3) return value_failure(shape_text(job));
    if (!in_range(job.fit, t.n1) || !in_range(job.measure, t.n1)) {
        return internal_failure("atom index out of range for " + shape_text(job));
    }
    const CentredReference ref = centre_reference(job);
    Fitter fitter(job, rmsd, fitted, ref);
    // Work per frame, in bytes read, decides whether the pool is worth waking
    // and how many frames run between two stop checks.
    const std::size_t fit_atoms = job.fit.empty() ? t.n1 : job.fit.size();
    const std::size_t per_frame =
        12 * (fit_atoms + ref.measure_count + (fitted != nullptr ? t.n1 : 0)) + 256;
    const std::size_t batch = std::max<std::size_t>(kGroup, kBatchBytes / per_frame);
    for (std::size_t begin = 0; begin < t.n0;) {
        const std::size_t end = std::min(t.n0, begin + batch);
        const RowsRun run = parallel_rows(
            end - begin, (end - begin) * per_frame,
            [&](std::size_t b, std::size_t e) { fitter.frames(begin + b, begin + e); }, stop);
        if (run.stopped) return stopped_failure();
        begin = end;
        if (begin < t.n0 && stop()) return stopped_failure();
    }
    if (fitter.svd_failed()) return internal_failure("SVD of the covariance failed");
    return true;
}

}  // namespace corvane::analysis
