// The atoms of a structure file as columns: the result type that every
// structure reader (PDB, mmCIF) fills and the Python layer turns into arrays.
//
// Contract for a reader that fills an AtomTable:
//   - Annotation columns (every TextColumn and Chunked<> below except
//     `coord`) hold one row per atom of ONE model: the first model read, or
//     the one the caller selected. Append one value to every annotation
//     column per atom, in file order, so that all of them keep the same size;
//     `atoms` is that size once the model is complete.
//   - `coord` holds the points of every model read, model by model, each
//     model exactly `atoms` points. `model_number` has one entry per model
//     in `coord`. A table without atoms has no models.
//   - Values that are blank, missing or unreadable are stored as the
//     defaults below (kBlank*), so every reader maps "no value" the same way.
//     Any annotation column may instead be left with no rows at all (a file
//     without that column): every atom then has the blank default, and
//     select_altloc and the export read it that way.
//   - Text is stored as the UTF-8 bytes read, already trimmed, of any
//     length: a value is never cut. Export widens the column to the longest
//     value; bytes that are not well-formed UTF-8 (a character that a fixed
//     column cut in two) come out as U+FFFD.
//   - Storage grows in fixed-size blocks and never moves what it holds, so
//     a huge file never needs a doubling buffer, and the export frees each
//     block as soon as it has been copied.
//   - Nothing here allocates per row beyond the block growth; an allocation
//     failure throws std::bad_alloc, which the caller maps to MemoryError.
// The altloc selection (select_altloc) is a function over a filled table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane {

// Defaults for values that are blank, missing or unreadable.
inline constexpr std::int32_t kBlankInt = 0;        // atom_id, res_id, label_seq_id
inline constexpr float kBlankOccupancy = 1.0f;      // an atom without occupancy is fully present
inline constexpr float kBlankBFactor = 0.0f;
inline constexpr std::int8_t kBlankCharge = 0;

// Storage blocks. A column starts with one small block from the ordinary
// heap, so a small file costs little; every later block is 2 MiB, aligned to
// 2 MiB and advised for transparent huge pages, so a large column takes one
// page fault per block instead of 512.
struct BlockMemory {
    static constexpr std::size_t kBytes = std::size_t{1} << 21;
    static void* allocate_small(std::size_t bytes);  // throws std::bad_alloc
    static void* allocate_large();                   // kBytes; throws std::bad_alloc
    static void release(void* p) noexcept;
};

// Append-only column of trivially copyable values: a first block of kFirst
// values, then blocks of kBlock values (up to 2 MiB each).
template <class T>
class Chunked {
public:
    static constexpr std::size_t kFirst = 4096;
    static constexpr std::size_t kShift = 21 - std::bit_width(sizeof(T) - 1);
    static constexpr std::size_t kBlock = std::size_t{1} << kShift;
    static constexpr std::size_t kMask = kBlock - 1;
    static_assert(kBlock * sizeof(T) <= BlockMemory::kBytes && std::is_trivially_copyable_v<T>);

    [[gnu::always_inline]] void push(const T& v) {
        if (used_ == cap_) [[unlikely]]
            grow();
        tail_[used_++] = v;
        ++size_;
    }

    std::size_t size() const noexcept { return size_; }
    const T& operator[](std::size_t i) const noexcept {
        if (i < kFirst) return blocks_[0][i];
        const std::size_t j = i - kFirst;
        return blocks_[1 + (j >> kShift)][j & kMask];
    }

    // Copies values into dst: all of them in order, or, when `rows` is given,
    // those at the ascending indices in *rows (each below size()), offset by
    // `base`. With `release` each block is freed once the copy has passed
    // it; the column may then only be copied from at higher indices, and
    // clear() ends it.
    void copy_out(T* dst, const std::vector<std::size_t>* rows, std::size_t base = 0,
                  bool release = false) {
        if (rows == nullptr) {
            std::size_t left = size_;
            for (std::size_t k = 0; k < blocks_.size(); ++k) {
                const std::size_t cap = k == 0 ? kFirst : kBlock;
                const std::size_t n = left < cap ? left : cap;
                std::memcpy(dst, blocks_[k].get(), n * sizeof(T));
                dst += n;
                left -= n;
                if (release) blocks_[k].reset();
            }
        } else {
            std::size_t freed = 0;  // blocks [0, freed) are released
            for (std::size_t r : *rows) {
                const std::size_t i = base + r;
                if (release) {
                    const std::size_t block = i < kFirst ? 0 : 1 + ((i - kFirst) >> kShift);
                    while (freed < block) blocks_[freed++].reset();
                }
                *dst++ = (*this)[i];
            }
        }
    }

    void clear() noexcept {
        blocks_.clear();
        blocks_.shrink_to_fit();
        tail_ = nullptr;
        used_ = cap_ = 0;
        size_ = 0;
    }

private:
    struct Free {
        void operator()(T* p) const noexcept { BlockMemory::release(p); }
    };

    [[gnu::noinline]] void grow() {
        blocks_.reserve(blocks_.size() + 1);
        const bool first = blocks_.empty();
        void* p = first ? BlockMemory::allocate_small(kFirst * sizeof(T)) : BlockMemory::allocate_large();
        blocks_.emplace_back(static_cast<T*>(p));
        tail_ = blocks_.back().get();
        used_ = 0;
        cap_ = first ? kFirst : kBlock;
    }

    std::vector<std::unique_ptr<T[], Free>> blocks_;
    T* tail_ = nullptr;
    std::size_t used_ = 0;  // values in the last block
    std::size_t cap_ = 0;   // capacity of the last block
    std::size_t size_ = 0;
};

// Number of code points the export makes of these bytes (see decode_utf8).
std::size_t utf8_length(std::string_view bytes) noexcept;

// Writes the code points of `bytes` to dst (at most utf8_length(bytes) of
// them) and returns how many. Malformed or cut sequences give U+FFFD, one per
// maximal ill-formed subpart.
std::size_t decode_utf8(std::string_view bytes, char32_t* dst) noexcept;

// Append-only column of text values. Each value takes a 4-byte slot holding
// its bytes, zero-padded; a longer value (or one starting with 0xFF, which
// UTF-8 never does) goes to a side list, its slot marked 0xFF. Trailing NUL
// characters are not kept, as NumPy's str arrays drop them too. While every
// value is empty, nothing is stored but the count.
class TextColumn {
public:
    [[gnu::always_inline]] void push(std::string_view v) {
        if (v.empty()) {
            push_empty();
            return;
        }
        if (!materialized_) [[unlikely]]
            materialize();
        Slot s{};
        if (v.size() <= kInline && static_cast<unsigned char>(v[0]) != kLong) [[likely]] {
            switch (v.size()) {  // fixed sizes, so each copy is a move or two
                case 4: std::memcpy(s.bytes, v.data(), 4); break;
                case 3: std::memcpy(s.bytes, v.data(), 3); break;
                case 2: std::memcpy(s.bytes, v.data(), 2); break;
                default: s.bytes[0] = v[0]; break;
            }
        } else {
            push_long(v);
            return;
        }
        slots_.push(s);
        if (v.size() > max_width_) [[unlikely]]
            note_width(v);
    }

    // The same as push() for a value of n <= 4 ASCII bytes packed into w
    // (first byte lowest, the rest zero).
    [[gnu::always_inline]] void push_word(std::uint32_t w, std::size_t n) {
        if (n == 0) {
            push_empty();
            return;
        }
        if (!materialized_) [[unlikely]]
            materialize();
        Slot s;
        std::memcpy(s.bytes, &w, 4);
        slots_.push(s);
        if (n > max_width_) [[unlikely]]
            max_width_ = n;
    }

    [[gnu::always_inline]] void push_empty() {
        if (materialized_) {
            slots_.push(Slot{});
        } else {
            ++empties_;
        }
    }

    std::size_t size() const noexcept { return materialized_ ? slots_.size() : empties_; }
    bool all_empty() const noexcept { return !materialized_; }

    std::string_view operator[](std::size_t i) const noexcept {
        if (!materialized_) return {};
        const Slot& s = slots_[i];
        if (static_cast<unsigned char>(s.bytes[0]) == kLong) return long_value(i);
        std::size_t n = kInline;
        while (n > 0 && s.bytes[n - 1] == 0) --n;
        return {s.bytes, n};
    }

    // The longest value in code points, over all rows or over base + r for r in *rows.
    std::size_t width(const std::vector<std::size_t>* rows = nullptr, std::size_t base = 0) const;

    // Writes each value (all rows, or base + r for r in *rows) as `width`
    // code points, padded with zeros, the layout of a NumPy "<U{width}"
    // array. `width` must be at least the width() of those rows. With
    // `release`, the storage is freed at the end.
    void copy_out(char32_t* dst, std::size_t width, const std::vector<std::size_t>* rows,
                  std::size_t base = 0, bool release = false);

    void clear() noexcept;

private:
    static constexpr std::size_t kInline = 4;
    static constexpr unsigned char kLong = 0xFF;
    struct Slot {
        char bytes[kInline];
    };

    [[gnu::cold, gnu::noinline]] void materialize();
    [[gnu::noinline]] void push_long(std::string_view v);
    void note_width(std::string_view v) noexcept;
    std::string_view long_value(std::size_t i) const noexcept;

    Chunked<Slot> slots_;
    std::vector<std::pair<std::size_t, std::string>> long_;  // (row, value), ascending rows
    std::size_t empties_ = 0;   // rows while nothing is materialized
    std::size_t max_width_ = 0;
    bool materialized_ = false;
};

struct Xyz {
    float x, y, z;
};

struct AtomTable {
    // Annotations, one row per atom of the model they come from.
    TextColumn atom_name, altloc_id, res_name, chain_id, ins_code, segment_id, element;
    TextColumn label_asym_id, label_entity_id;
    Chunked<std::int32_t> atom_id, res_id, label_seq_id;
    Chunked<float> occupancy, b_factor;
    Chunked<std::int8_t> charge;
    Chunked<std::uint8_t> hetero;  // 1 for HETATM

    // Points of every model read, model by model.
    Chunked<Xyz> coord;
    std::vector<std::int32_t> model_number;  // one per model in `coord`
    std::size_t atoms = 0;                   // atoms per model

    std::size_t models() const noexcept { return model_number.size(); }
};

// Which alternate locations to keep. Atoms with an empty altloc_id are always kept.
enum class AltlocRule {
    First,      // per residue, the altloc id seen first in that residue
    Occupancy,  // per residue, the altloc id with the highest total occupancy (ties: seen first)
    All,        // every atom
};

// The rows of `t` that `rule` keeps, ascending, decided on the annotation
// columns; nullopt when every row is kept. A residue is the triple
// (chain_id, res_id, ins_code), wherever its atoms stand in the file.
std::optional<std::vector<std::size_t>> select_altloc(const AtomTable& t, AltlocRule rule);

}  // namespace corvane
