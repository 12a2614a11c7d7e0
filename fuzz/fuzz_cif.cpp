// Arbitrary bytes through the mmCIF tokenizer and atom-site reader. The first
// byte picks a short-read size and the model to read; the result must not
// depend on how the bytes arrive.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "cif/reader.hpp"

namespace {
// Copies every stored coordinate out into a flat x, y, z float list, so that two reads can be
// compared bit for bit with memcmp rather than with float equality.
std::vector<float> flat(corvane::AtomTable& t) {
    std::vector<corvane::Xyz> v(t.coord.size());
    t.coord.copy_out(v.data(), nullptr);
    std::vector<float> out;
    for (const auto& p : v) out.insert(out.end(), {p.x, p.y, p.z});
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The option's first field falls in -2..2; for example, a first byte of 7 gives 7 % 5 - 2 = 0.
    const corvane::cif::ReadOptions options{static_cast<long long>(data[0] % 5) - 2};
    auto whole = corvane::cif::read_cif_bytes(text, options);
    // The same text is read again, delivered in short reads of 1 to 97 bytes, so a first byte of 7
    // gives reads of 8 bytes.
    auto pieces = corvane::cif::read_cif_bytes(text, options, 1 + data[0] % 97);
    if (whole.ok() != pieces.ok()) __builtin_trap();
    if (!whole.ok()) {
        // Failures must carry the same message, so that no error depends on where a read boundary
        // falls.
        if (whole.failure().message != pieces.failure().message) __builtin_trap();
        return 0;
    }
    auto& a = whole.value();
    auto& b = pieces.value();
    if (a.atoms != b.atoms || a.model_number != b.model_number || a.coord.size() != a.atoms * a.models())
        __builtin_trap();
    if (a.atom_name.size() != a.atoms || a.element.size() != a.atoms || a.res_id.size() != a.atoms)
        __builtin_trap();
    for (std::size_t i = 0; i < a.atoms; ++i) {
        if (a.atom_name[i] != b.atom_name[i] || a.res_name[i] != b.res_name[i]) __builtin_trap();
    }
    const auto fa = flat(a), fb = flat(b);
    if (fa.size() != fb.size()) __builtin_trap();
    // memcmp is skipped on empty vectors, whose data() may be null.
    if (!fa.empty() && std::memcmp(fa.data(), fb.data(), fa.size() * sizeof(float)) != 0) __builtin_trap();
    return 0;
}
