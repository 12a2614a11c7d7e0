// Arbitrary bytes through the PDB structure reader. The first byte picks a
// short-read size and a model; the result must not depend on how the bytes
// arrive, its points must be those of the coordinate reader, every column
// must hold one row per atom, and the altloc selection must stay in range.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/atom_table.hpp"
#include "pdb/reader.hpp"

namespace {
std::vector<corvane::Xyz> points(corvane::AtomTable& t) {
    std::vector<corvane::Xyz> v(t.coord.size());
    if (!v.empty()) t.coord.copy_out(v.data(), nullptr);
    return v;
}

void check_columns(const corvane::AtomTable& t) {
    const std::size_t n = t.atoms;
    for (const corvane::TextColumn* c : {&t.atom_name, &t.altloc_id, &t.res_name, &t.chain_id, &t.ins_code,
                                         &t.segment_id, &t.element, &t.label_asym_id, &t.label_entity_id}) {
        if (c->size() != n) __builtin_trap();
        std::vector<char32_t> out(n * (c->width() + 1));
        for (std::size_t i = 0; i < n; ++i) {
            if (corvane::utf8_length((*c)[i]) > c->width()) __builtin_trap();
        }
    }
    if (t.atom_id.size() != n || t.res_id.size() != n || t.occupancy.size() != n || t.b_factor.size() != n ||
        t.charge.size() != n || t.hetero.size() != n)
        __builtin_trap();
    if (t.coord.size() != t.models() * n) __builtin_trap();
    for (auto rule : {corvane::AltlocRule::First, corvane::AltlocRule::Occupancy}) {
        auto keep = corvane::select_altloc(t, rule);
        if (!keep) continue;
        for (std::size_t k = 0; k < keep->size(); ++k) {
            if ((*keep)[k] >= n || (k > 0 && (*keep)[k] <= (*keep)[k - 1])) __builtin_trap();
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const long long model = static_cast<long long>(data[0] % 5) - 2;  // -2 .. 2, 0 = all
    auto whole = corvane::pdb::read_structure_bytes(text, model);
    auto pieces = corvane::pdb::read_structure_bytes(text, model, 1 + data[0] % 89);
    if (whole.ok() != pieces.ok()) __builtin_trap();
    if (!whole.ok()) {
        if (whole.failure().message != pieces.failure().message) __builtin_trap();
        return 0;
    }
    check_columns(whole.value());
    check_columns(pieces.value());
    const auto a = points(whole.value()), b = points(pieces.value());
    if (a.size() != b.size() || whole.value().model_number != pieces.value().model_number) __builtin_trap();
    if (!a.empty() && std::memcmp(a.data(), b.data(), a.size() * sizeof(corvane::Xyz)) != 0) __builtin_trap();
    for (std::size_t i = 0; i < whole.value().atoms; ++i) {
        if (whole.value().atom_name[i] != pieces.value().atom_name[i]) __builtin_trap();
    }
    if (model == 0) {  // every model: the same points as the coordinate reader
        auto stack = corvane::pdb::read_pdb_bytes(text);
        if (!stack.ok()) __builtin_trap();
        std::vector<float> flat(3 * stack.value().points.size());
        if (!corvane::pdb::move_points(stack.value(), flat.data(), flat.size())) __builtin_trap();
        if (flat.size() != 3 * a.size()) __builtin_trap();
        if (!a.empty() && std::memcmp(flat.data(), a.data(), flat.size() * sizeof(float)) != 0) __builtin_trap();
    }
    return 0;
}
