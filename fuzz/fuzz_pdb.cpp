// Arbitrary bytes through the PDB reader. The first byte picks a short-read
// size; the result must not depend on how the bytes arrive.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "pdb/reader.hpp"

namespace {
std::vector<float> flat(corvane::Outcome<corvane::pdb::ModelStack>& r) {
    auto& s = r.value();
    std::vector<float> v(3 * s.points.size());
    if (!corvane::pdb::move_points(s, v.data(), v.size())) __builtin_trap();
    return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto whole = corvane::pdb::read_pdb_bytes(text);
    auto pieces = corvane::pdb::read_pdb_bytes(text, 1 + data[0] % 97);
    if (whole.ok() != pieces.ok()) __builtin_trap();
    if (!whole.ok()) {
        if (whole.failure().message != pieces.failure().message) __builtin_trap();
        return 0;
    }
    if (whole.value().models != pieces.value().models || whole.value().atoms != pieces.value().atoms)
        __builtin_trap();
    const auto a = flat(whole), b = flat(pieces);
    if (a.size() != b.size()) __builtin_trap();
    if (!a.empty() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) != 0) __builtin_trap();
    return 0;
}
