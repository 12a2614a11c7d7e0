// Superposition RMSD and RMSF on arbitrary float bit patterns (NaN, infinities,
// denormals, huge values), shapes and strides, including negative ones.
#include <cstdint>
#include <cstring>
#include <vector>

#include "analysis/kabsch.hpp"
#include "analysis/rmsf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t cols = data[0] % 6, frames = data[1] % 5, reversed = data[2] & 1, split = data[3];
    std::vector<float> v((size - 4) / sizeof(float));
    if (!v.empty()) std::memcpy(v.data(), data + 4, v.size() * sizeof(float));
    // Two (rows, cols) sets side by side, rows read forwards or backwards.
    const std::size_t rows = cols ? v.size() / (2 * cols) : split % 8;
    const std::size_t rows2 = (split & 0x80) && rows ? rows - 1 : rows;
    const auto view = [&](const float* base, std::size_t n) {
        if (!reversed || n == 0) return corvane::View2{base, n, cols, std::ptrdiff_t(cols), 1};
        return corvane::View2{base + (n - 1) * cols, n, cols, -std::ptrdiff_t(cols), 1};
    };
    (void)corvane::analysis::rmsd_kabsch(view(v.data(), rows), view(v.data() + rows * cols, rows2));
    // The same floats as a (frames, atoms, cols) trajectory, atom-major when reversed.
    const std::size_t atoms = frames && cols ? v.size() / (frames * cols) : split % 8;
    const corvane::View3 t = reversed ? corvane::View3{v.data(), frames, atoms, cols, std::ptrdiff_t(cols), std::ptrdiff_t(frames * cols), 1}
                                      : corvane::View3{v.data(), frames, atoms, cols, std::ptrdiff_t(atoms * cols), std::ptrdiff_t(cols), 1};
    (void)corvane::analysis::rmsf(t);
    return 0;
}
