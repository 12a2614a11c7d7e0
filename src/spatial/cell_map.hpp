// Open-addressing hash map from a cell key to the cell's run of members.
// Linear probing over a power-of-two table that doubles when it is half full,
// so its size follows the number of occupied cells, never the extent of the
// space. Cells are first numbered densely as they are interned; set_runs then
// replaces each number by the cell's run, which is what lookups return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::spatial {

struct CellKey {
    std::int32_t x, y, z;
    friend bool operator==(const CellKey&, const CellKey&) = default;
};

class CellMap {
public:
    static constexpr std::uint64_t kAbsent = ~std::uint64_t{0};

    struct Run {
        std::uint64_t begin, end;
    };

    CellMap() { rehash(16); }

    std::size_t size() const noexcept { return size_; }

    // The run of `key`'s cell (empty if the cell is not occupied).
    Run find(const CellKey& key) const noexcept {
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.value == kAbsent) return Run{0, 0};
            if (s.key == key) return Run{s.value, s.end};
        }
    }

    // Calls f(key, run) for every occupied cell, in no particular order.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_) {
            if (s.value != kAbsent) f(s.key, Run{s.value, s.end});
        }
    }

    // Gives cell number c the run first[c] .. first[c + 1].
    void set_runs(const std::vector<std::uint64_t>& first) noexcept {
        for (Slot& s : slots_) {
            if (s.value == kAbsent) continue;
            s.end = first[s.value + 1];
            s.value = first[s.value];
        }
    }

    // The cell number of `key`; a key seen for the first time gets the next
    // number, size() before the call.
    std::uint64_t intern(const CellKey& key) {
        if (2 * (size_ + 1) > slots_.size()) rehash(2 * slots_.size());
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.value == kAbsent) {
                s.key = key;
                s.value = size_++;
                return s.value;
            }
            if (s.key == key) return s.value;
        }
    }

private:
    struct Slot {
        CellKey key;
        std::uint64_t value;  // cell number, then start of the run
        std::uint64_t end;    // end of the run
    };

    static std::uint64_t hash(const CellKey& k) noexcept {
        std::uint64_t h = static_cast<std::uint32_t>(k.x);
        h = h * 0x9E3779B97F4A7C15ull + static_cast<std::uint32_t>(k.y);
        h = h * 0x9E3779B97F4A7C15ull + static_cast<std::uint32_t>(k.z);
        h ^= h >> 32;
        h *= 0xD6E8FEB86659FD93ull;
        h ^= h >> 32;
        return h;
    }

    std::size_t slot_of(const CellKey& key) const noexcept {
        return static_cast<std::size_t>(hash(key)) & mask_;
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old(capacity, Slot{{0, 0, 0}, kAbsent, 0});
        old.swap(slots_);
        mask_ = capacity - 1;
        for (const Slot& s : old) {
            if (s.value == kAbsent) continue;
            std::size_t i = slot_of(s.key);
            while (slots_[i].value != kAbsent) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace corvane::spatial
