#include "analysis/trajectory.hpp"

#include <atomic>
#include <limits>
#include <string>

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

// Frames per batch between two stop checks on the calling thread.
constexpr std::size_t kBatchFrames = 256;

class Fitter {
public:
    Fitter(const TrajectoryFit& job, float* rmsd, float* fitted)
        : job_(job), rmsd_(rmsd), fitted_(fitted) {
        const View3& t = job.frames;
        atoms_ = t.n1;
        fit_count_ = job.fit.empty() ? atoms_ : job.fit.size();
        measure_count_ = job.measure.empty() ? atoms_ : job.measure.size();
        fit_rows_ = job.fit.empty() ? nullptr : job.fit.data();
        measure_rows_ = job.measure.empty() ? nullptr : job.measure.data();
        same_sets_ = fit_rows_ == measure_rows_ ||
                     (job.fit.size() == job.measure.size() &&
                      std::equal(job.fit.begin(), job.fit.end(), job.measure.begin()));
        packed_frames_ = t.s1 == 3 && t.s2 == 1;
        const View2& r = job.reference;
        packed_reference_ = r.s0 == 3 && r.s1 == 1;
    }

    void frames(std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) frame(k);
    }

    bool svd_failed() const { return svd_failed_.load(std::memory_order_relaxed); }

private:
    fit::IndexedPoints frame_points(std::size_t k, const std::size_t* rows) const {
        const View3& t = job_.frames;
        return fit::IndexedPoints{t.data + static_cast<std::ptrdiff_t>(k) * t.s0, t.s1, t.s2, rows};
    }
    fit::IndexedPoints reference_points(const std::size_t* rows) const {
        const View2& r = job_.reference;
        return fit::IndexedPoints{r.data, r.s0, r.s1, rows};
    }

    // The fit and its deviation over the fit atoms, through the fastest
    // accessors the layouts allow (all give the same bits).
    template <class P, class Q>
    fit::FitStatus fit_and_measure(const P& p, const Q& q, fit::Superposition& f, float& out) {
        const fit::FitStatus s = fit::superpose(p, q, fit_count_, f);
        if (s == fit::FitStatus::Ok && same_sets_) out = fit::deviation(p, q, fit_count_, f);
        return s;
    }

    void frame(std::size_t k) {
        float& out = rmsd_[k];
        if (fit_count_ == 0) {  // no atoms: nothing to fit, nothing deviates
            out = 0.0f;
            return;
        }
        fit::Superposition f;
        fit::FitStatus status;
        const View3& t = job_.frames;
        if (fit_rows_ == nullptr && packed_frames_ && packed_reference_) {
            const fit::PackedPoints p{reinterpret_cast<const Point3*>(
                t.data + static_cast<std::ptrdiff_t>(k) * t.s0)};
            const fit::PackedPoints q{reinterpret_cast<const Point3*>(job_.reference.data)};
            status = fit_and_measure(p, q, f, out);
        } else {
            status = fit_and_measure(frame_points(k, fit_rows_), reference_points(fit_rows_), f, out);
        }
        if (status != fit::FitStatus::Ok) {
            if (status == fit::FitStatus::SvdFailed) svd_failed_.store(true, std::memory_order_relaxed);
            out = std::numeric_limits<float>::quiet_NaN();
            if (fitted_ != nullptr) {
                float* dst = fitted_ + k * atoms_ * 3;
                for (std::size_t i = 0; i < atoms_ * 3; ++i) dst[i] = std::numeric_limits<float>::quiet_NaN();
            }
            return;
        }
        if (!same_sets_) {
            out = fit::deviation(frame_points(k, measure_rows_), reference_points(measure_rows_),
                                 measure_count_, f);
        }
        if (fitted_ != nullptr) move_frame(k, f);
    }

    // Every atom of frame k through the fit: R (x - pc) + qc.
    void move_frame(std::size_t k, const fit::Superposition& f) const {
        const fit::IndexedPoints p = frame_points(k, nullptr);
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
    float* rmsd_;
    float* fitted_;
    std::size_t atoms_ = 0, fit_count_ = 0, measure_count_ = 0;
    const std::size_t* fit_rows_ = nullptr;
    const std::size_t* measure_rows_ = nullptr;
    bool same_sets_ = true, packed_frames_ = false, packed_reference_ = false;
    std::atomic<bool> svd_failed_{false};
};

}  // namespace

Outcome<bool> fit_trajectory(const TrajectoryFit& job, float* rmsd, float* fitted,
                             const StopCheck& stop) {
    const View3& t = job.frames;
    const View2& r = job.reference;
    if (t.n1 != r.rows || t.n2 < 3 || r.cols < 3) return value_failure(shape_text(job));
    if (!in_range(job.fit, t.n1) || !in_range(job.measure, t.n1)) {
        return internal_failure("atom index out of range for " + shape_text(job));
    }
    Fitter fitter(job, rmsd, fitted);
    // Work per frame, in bytes read, decides whether the pool is worth waking.
    const std::size_t fit_atoms = job.fit.empty() ? t.n1 : job.fit.size();
    const std::size_t per_frame = 12 * (fit_atoms + (fitted != nullptr ? t.n1 : 0)) + 64;
    for (std::size_t begin = 0; begin < t.n0;) {
        const std::size_t end = std::min(t.n0, begin + kBatchFrames);
        parallel_rows(end - begin, (end - begin) * per_frame,
                      [&](std::size_t b, std::size_t e) { fitter.frames(begin + b, begin + e); });
        begin = end;
        if (begin < t.n0 && stop()) return stopped_failure();
    }
    if (fitter.svd_failed()) return internal_failure("SVD of the covariance failed");
    return true;
}

}  // namespace corvane::analysis
