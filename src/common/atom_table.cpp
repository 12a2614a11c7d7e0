/*
 * Implements the out-of-line parts of the atom table: block allocation for Chunked columns, the
 * UTF-8 decoding behind export widths and copies, TextColumn's cold paths, and altloc selection.
 * walk_utf8 is the one decoder behind both utf8_length and decode_utf8, so the width measured
 * before an export matches the code points copy_out then writes. Long text values live in a side
 * list ordered by row, which long_value and copy_out search. select_altloc makes two passes over
 * the annotation rows: one tallies the altloc ids of each residue, the next keeps rows.
 */
#include "common/atom_table.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <unordered_map>

namespace corvane {
namespace {

// Walks the code points of `bytes` the way decode_utf8 writes them; emit(c)
// receives each one (U+FFFD for every maximal ill-formed subpart).
template <class Emit>
void walk_utf8(std::string_view bytes, Emit&& emit) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        if (c < 0x80) {
            emit(static_cast<char32_t>(c));
            ++i;
            continue;
        }
        std::size_t need;
        // lo and hi bound only the first continuation byte; they exclude overlong forms (E0, F0),
        // surrogates (ED) and code points above U+10FFFF (F4), then reset to 80..BF for the rest.
        unsigned lo = 0x80, hi = 0xBF;
        char32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Bytes 80..C1 and F5..FF never start a sequence, so each gives its own U+FFFD.
            emit(U'\uFFFD');
            ++i;
            continue;
        }
        std::size_t k = 1;
        // Stops at the end of input or at the first byte out of range; k then counts the lead byte
        // plus the accepted continuation bytes.
        for (; k <= need && i + k < n; ++k) {
            const unsigned b = p[i + k];
            if (b < lo || b > hi) break;
            cp = (cp << 6) | (b & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        if (k == need + 1) {
            emit(cp);
        } else {
            emit(U'\uFFFD');
        }
        // The rejected byte is not consumed and is read again as a lead byte: E2 82 41 gives
        // U+FFFD (k = 2) and then 'A'.
        i += k;
    }
}

bool is_ascii_text(std::string_view v) noexcept {
    for (char c : v) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

void* BlockMemory::allocate_small(std::size_t bytes) {
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* BlockMemory::allocate_large() {
    // The 2 MiB size is also the alignment, which aligned_alloc requires to divide the size.
    void* p = std::aligned_alloc(kBytes, kBytes);
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, kBytes, MADV_HUGEPAGE);  // a hint; failure is harmless
    return p;
}

void BlockMemory::release(void* p) noexcept { std::free(p); }

std::size_t utf8_length(std::string_view bytes) noexcept {
    if (is_ascii_text(bytes)) return bytes.size();
    std::size_t n = 0;
    walk_utf8(bytes, [&](char32_t) { ++n; });
    return n;
}

std::size_t decode_utf8(std::string_view bytes, char32_t* dst) noexcept {
    std::size_t n = 0;
    walk_utf8(bytes, [&](char32_t c) { dst[n++] = c; });
    return n;
}

void TextColumn::materialize() {
    materialized_ = true;
    // The rows counted while every value was empty become real empty slots, so row indices stay
    // aligned once slots are in use.
    for (std::size_t i = 0; i < empties_; ++i) slots_.push(Slot{});
    empties_ = 0;
}

void TextColumn::push_long(std::string_view v) {
    Slot s{};
    s.bytes[0] = static_cast<char>(kLong);
    // The row is slots_.size() before the push, so entries stay in ascending row order, which
    // long_value's binary search relies on.
    long_.emplace_back(slots_.size(), std::string(v));
    slots_.push(s);
    note_width(v);
}

void TextColumn::note_width(std::string_view v) noexcept {
    if (v.size() <= max_width_) return;  // code points never exceed bytes
    max_width_ = std::max(max_width_, utf8_length(v));
}

std::string_view TextColumn::long_value(std::size_t i) const noexcept {
    auto it = std::lower_bound(long_.begin(), long_.end(), i,
                               [](const auto& e, std::size_t row) { return e.first < row; });
    if (it == long_.end() || it->first != i) return {};
    return it->second;
}

std::size_t TextColumn::width(const std::vector<std::size_t>* rows, std::size_t base) const {
    // max_width_ of zero means every value is empty, so no row needs scanning.
    if (rows == nullptr || max_width_ == 0) return max_width_;
    std::size_t w = 0;
    for (std::size_t r : *rows) w = std::max(w, utf8_length((*this)[base + r]));
    return w;
}

void TextColumn::copy_out(char32_t* dst, std::size_t width, const std::vector<std::size_t>* rows,
                          std::size_t base, bool release) {
    const std::size_t n = rows == nullptr ? size() : rows->size();
    if (!materialized_) {
        // An unmaterialized column holds only empty values, so the output is all zeros.
        std::fill(dst, dst + n * width, U'\0');
        if (release) clear();
        return;
    }
    std::size_t long_at = 0;  // next entry of long_ to look at
    const std::size_t direct = std::min(width, kInline);
    for (std::size_t k = 0; k < n; ++k, dst += width) {
        const std::size_t i = rows == nullptr ? k : base + (*rows)[k];
        const Slot& s = slots_[i];
        std::uint32_t w;
        std::memcpy(&w, s.bytes, 4);
        std::size_t written;
        // Any non-ASCII byte sets a high bit; a kLong slot has 0xFF first, so it never takes this
        // path.
        if ((w & 0x80808080u) == 0) [[likely]] {
            // ASCII: the zero padding of the slot is the zero padding of the element.
            for (std::size_t j = 0; j < direct; ++j) dst[j] = static_cast<unsigned char>(s.bytes[j]);
            written = direct;
        } else if (static_cast<unsigned char>(s.bytes[0]) != kLong) {
            written = decode_utf8((*this)[i], dst);
        } else {
            while (long_at < long_.size() && long_[long_at].first < i) ++long_at;
            written = long_at < long_.size() && long_[long_at].first == i
                          ? decode_utf8(long_[long_at].second, dst)
                          : 0;
        }
        std::fill(dst + written, dst + width, U'\0');
    }
    // Unlike Chunked::copy_out, the storage is freed only after the whole copy.
    if (release) clear();
}

void TextColumn::clear() noexcept {
    slots_.clear();
    long_.clear();
    long_.shrink_to_fit();
    empties_ = 0;
    max_width_ = 0;
    materialized_ = false;
}

std::optional<std::vector<std::size_t>> select_altloc(const AtomTable& t, AltlocRule rule) {
    if (rule == AltlocRule::All || t.altloc_id.all_empty()) return std::nullopt;
    const std::size_t n = t.atoms;

    // Residue key: chain, insertion code and number in one string.
    std::string key;
    // The key is built into one reused string, so the returned reference holds only until the next
    // call.
    auto residue_key = [&](std::size_t i) -> const std::string& {
        const std::string_view chain = t.chain_id[i], ins = t.ins_code[i];
        const std::int32_t id = t.res_id.size() == 0 ? kBlankInt : t.res_id[i];
        key.assign(chain);
        key.push_back('\0');
        key.append(ins);
        key.push_back('\0');
        key.append(reinterpret_cast<const char*>(&id), sizeof id);
        return key;
    };

    // Per residue, the altloc ids in the order first seen, with their total occupancy.
    struct Choice {
        std::vector<std::pair<std::string, double>> ids;
        std::string chosen;
    };
    std::unordered_map<std::string, Choice> residues;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view alt = t.altloc_id[i];
        if (alt.empty()) continue;
        Choice& c = residues[residue_key(i)];
        auto it = std::find_if(c.ids.begin(), c.ids.end(), [&](const auto& e) { return e.first == alt; });
        if (it == c.ids.end()) {
            c.ids.emplace_back(std::string(alt), 0.0);
            it = c.ids.end() - 1;
        }
        // Without an occupancy column each atom counts 1.0, so Occupancy then picks the id with
        // the most atoms.
        it->second += static_cast<double>(t.occupancy.size() == 0 ? kBlankOccupancy : t.occupancy[i]);
    }
    for (auto& [k, c] : residues) {
        std::size_t best = 0;
        if (rule == AltlocRule::Occupancy) {
            for (std::size_t j = 1; j < c.ids.size(); ++j) {
                // Strict > keeps the earlier-seen id on ties; under First, best stays 0.
                if (c.ids[j].second > c.ids[best].second) best = j;
            }
        }
        c.chosen = c.ids[best].first;
    }

    std::vector<std::size_t> keep;
    keep.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view alt = t.altloc_id[i];
        // The lookup always succeeds: the first pass inserted the residue of every row with a
        // nonempty altloc.
        if (alt.empty() || residues.find(residue_key(i))->second.chosen == alt) keep.push_back(i);
    }
    // A residue with altlocs A and B under First drops the B rows; when nothing is dropped,
    // nullopt signals that every row is kept.
    if (keep.size() == n) return std::nullopt;
    return keep;
}

}  // namespace corvane
