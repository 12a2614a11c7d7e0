/*
 * Turns parsed MSA records into integer feature arrays. plan_features checks each record's sizes
 * and picks rows in MSA order, up to max_rows. When dedup is on, it skips any sequence already
 * picked, using a hash set. It also checks that every row has the width of the first MSA's first
 * sequence. fill_features then encodes the planned rows in parallel: per-alphabet codes for each
 * character, a copy of each row's deletion counts, and a species code from each description.
 * Errors from either step name the earliest bad row in plan order, through check_row.
 * fill_features relies on a plan from plan_features and on caller buffers of rows × cols.
 */
#include "msa/features.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/pool.hpp"

namespace corvane::msa {
namespace {

using CodeTable = std::array<std::int8_t, 256>;  // -1: not in the alphabet

// Every byte starts at -1, so anything not set below is refused. In both protein alphabets 'B',
// 'Z' and 'U' get the codes of 'D', 'E' and 'C'; for example, in the af3 order 'D' is at index 3
// and 'B' is set to 3.
constexpr CodeTable make_table(Alphabet alphabet) {
    CodeTable t{};
    for (auto& v : t) v = -1;
    auto set = [&](const char* letters, int first) {
        for (int i = 0; letters[i] != '\0'; ++i) t[static_cast<unsigned char>(letters[i])] = static_cast<std::int8_t>(first + i);
    };
    // The gap gets 21 in all four alphabets; the nucleic loop below covers only 'A' to 'Z' and
    // leaves it alone.
    t['-'] = 21;
    switch (alphabet) {
        case Alphabet::HHblits:
            set("ACDEFGHIKLMNPQRSTVWY", 0);
            t['B'] = 2;
            t['Z'] = 3;
            t['U'] = 1;
            t['J'] = t['O'] = t['X'] = 20;
            break;
        case Alphabet::Af3Protein:
            set("ARNDCQEGHILKMFPSTWYV", 0);
            t['X'] = t['J'] = t['O'] = 20;
            t['B'] = 3;
            t['Z'] = 6;
            t['U'] = 4;
            break;
        case Alphabet::Af3Rna:
        case Alphabet::Af3Dna:
            // Each capital letter becomes 30, and the four bases then overwrite it: RNA A, G, C, U
            // become 22 to 25 and DNA A, G, C, T become 26 to 29. Lower-case letters stay -1.
            for (int c = 'A'; c <= 'Z'; ++c) t[c] = 30;
            set(alphabet == Alphabet::Af3Rna ? "AGCU" : "AGCT", alphabet == Alphabet::Af3Rna ? 22 : 26);
            break;
    }
    return t;
}

// table_of indexes this array by the enum's underlying value, so the order here must match those
// values.
constexpr std::array<CodeTable, 4> kTables = {make_table(Alphabet::HHblits), make_table(Alphabet::Af3Protein),
                                              make_table(Alphabet::Af3Rna), make_table(Alphabet::Af3Dna)};

const CodeTable& table_of(Alphabet a) { return kTables[static_cast<std::size_t>(a)]; }

const char* alphabet_name(Alphabet a) {
    switch (a) {
        case Alphabet::HHblits: return "the hhblits alphabet";
        case Alphabet::Af3Protein: return "the af3 alphabet for protein";
        case Alphabet::Af3Rna: return "the af3 alphabet for rna";
        case Alphabet::Af3Dna: return "the af3 alphabet for dna";
    }
    // Reached only for a value outside the four enumerators.
    return "the alphabet";
}

// --- UTF-8 (the record holds valid UTF-8) ------------------------------------

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx); "Aé" is three bytes but two
    // code points.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Decodes the code point starting at s[i] and advances i past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i++]);
    if (b0 < 0x80) return b0;
    // The lead byte's high bits give the count of continuation bytes. The mask keeps its payload
    // bits: 0x1F for a two-byte lead, 0x0F for three bytes, 0x07 for four. The loop also stops at
    // the end of the string.
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
    char32_t cp = b0 & (0x3F >> extra);
    for (; extra > 0 && i < s.size(); --extra) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return cp;
}

// The characters Python's str.split() splits at.
bool is_python_space(char32_t c) {
    // Tab, line feed, vertical tab, form feed, carriage return, the separators 0x1C to 0x1F, and
    // space.
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first word of a description up to its first '/'. Returns false when the
// word holds a character no identifier can contain (anything not ASCII).
bool identifier_word(std::string_view d, std::string_view& word) {
    std::size_t i = 0;
    // Leading spaces are decoded one code point at a time, because non-ASCII spaces such as U+00A0
    // are skipped too.
    while (i < d.size()) {  // leading white space
        std::size_t next = i;
        if (!is_python_space(next_code_point(d, next))) break;
        i = next;
    }
    const std::size_t start = i;
    while (i < d.size()) {
        const auto c = static_cast<unsigned char>(d[i]);
        if (c == '/') break;
        if (c < 0x80) {
            if (is_python_space(c)) break;
            ++i;
            continue;
        }
        std::size_t next = i;
        // A non-ASCII space ends the word; any other non-ASCII character makes the description
        // yield no identifier.
        if (!is_python_space(next_code_point(d, next))) return false;
        break;
    }
    word = d.substr(start, i - start);
    return true;
}

// --- row checks ----------------------------------------------------------------

std::string row_prefix(RowRef ref) {
    return "MSA " + std::to_string(ref.msa) + ", row " + std::to_string(ref.row);
}

std::string describe_char(char32_t c) {
    std::string out = "'";
    // A control character is shown only by its code, e.g. a tab gives "(U+0009)"; 'A' gives "'A'
    // (U+0041)".
    if (c < 0x20 || c == 0x7F) {
        out = "";
    } else if (c < 0x80) {
        out += static_cast<char>(c);
        out += "' ";
    } else {
        // Re-encode as UTF-8.
        char buf[4];
        int n;
        if (c < 0x800) {
            buf[0] = static_cast<char>(0xC0 | (c >> 6));
            buf[1] = static_cast<char>(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            buf[0] = static_cast<char>(0xE0 | (c >> 12));
            buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[2] = static_cast<char>(0x80 | (c & 0x3F));
            n = 3;
        } else {
            buf[0] = static_cast<char>(0xF0 | (c >> 18));
            buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[3] = static_cast<char>(0x80 | (c & 0x3F));
            n = 4;
        }
        out.append(buf, static_cast<std::size_t>(n));
        out += "' ";
    }
    char code[16];
    std::snprintf(code, sizeof code, "(U+%04X)", static_cast<unsigned>(c));
    return out + code;
}

// The first thing wrong with a picked row, in this order: its sequence
// length, its deletion row length, its first character outside the alphabet.
std::optional<Failure> check_row(std::span<const MsaRecord* const> msas, RowRef ref, std::size_t cols,
                                 Alphabet alphabet) {
    const MsaRecord& rec = *msas[ref.msa];
    const std::string_view seq = rec.sequences[ref.row];
    const std::size_t length = code_points(seq);
    if (length != cols) {
        return value_failure(row_prefix(ref) + ": the sequence has " + std::to_string(length) +
                             " characters, but the first MSA's first sequence has " + std::to_string(cols));
    }
    if (rec.cols != cols) {
        return value_failure(row_prefix(ref) + ": the deletion row has " + std::to_string(rec.cols) +
                             " entries, but the first MSA's first sequence has " + std::to_string(cols) +
                             " characters");
    }
    const CodeTable& table = table_of(alphabet);
    std::size_t i = 0;
    // column counts code points, not bytes, so the column reported for a character after "é" is
    // one less than its byte offset.
    for (std::size_t column = 0; i < seq.size(); ++column) {
        const auto byte = static_cast<unsigned char>(seq[i]);
        const char32_t c = next_code_point(seq, i);
        // Any non-ASCII character is refused, since the tables only map single bytes.
        if (byte >= 0x80 || table[byte] < 0) {
            return value_failure(row_prefix(ref) + ", column " + std::to_string(column) + ": character " +
                                 describe_char(c) + " is not in " + alphabet_name(alphabet));
        }
    }
    return std::nullopt;
}

// --- deduplication ---------------------------------------------------------------

// A fast 64-bit hash of a row's text: four independent multiply-rotate lanes
// over 32-byte steps, then a final avalanche (every bit of the result depends
// on every input bit), so both the low bits (the slot) and the high bits (the
// tag) are usable. Equal texts are still compared in full.
std::uint64_t text_hash(std::string_view s) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    const char* p = s.data();
    const std::size_t n = s.size();
    auto load = [](const char* q) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        return w;
    };
    auto mix = [](std::uint64_t h, std::uint64_t w) { return (std::rotl(h, 23) ^ w) * 0xD6E8FEB86659FD93ull; };
    // The seeds depend on the length, so "abc" and "abc" followed by a zero byte pad to the same
    // tail but still hash apart.
    std::uint64_t a = n * k, b = ~n, c = n ^ 0x5851F42D4C957F2Dull, d = k;
    std::size_t i = 0;
    // Four lanes take 32 bytes per step. Leftover whole words go into a, and a final partial word,
    // zero-padded, goes into b. A 45-byte text takes one 32-byte step, one 8-byte word and a
    // 5-byte tail.
    for (; i + 32 <= n; i += 32) {
        a = mix(a, load(p + i));
        b = mix(b, load(p + i + 8));
        c = mix(c, load(p + i + 16));
        d = mix(d, load(p + i + 24));
    }
    for (; i + 8 <= n; i += 8) a = mix(a, load(p + i));
    if (i < n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, n - i);
        b = mix(b, w);
    }
    std::uint64_t h = a ^ std::rotl(b, 17) ^ std::rotl(c, 31) ^ std::rotl(d, 47);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

// Open addressing over the picked rows: each slot holds 32 bits of the hash
// and 1 + the row's index in the plan (0: empty).
class SeenSet {
public:
    // The capacity is a power of two, at least 16 and at least twice max_entries, so at most half
    // the slots fill and a probe always meets an empty one. For example, 100 entries give 256
    // slots.
    explicit SeenSet(std::size_t max_entries) {
        std::size_t cap = 16;
        while (cap < 2 * max_entries) cap <<= 1;
        slots_.assign(cap, 0);
        mask_ = cap - 1;
    }

    // True when `seq` was inserted before; otherwise inserts it as plan row `index`.
    bool seen_or_insert(std::string_view seq, std::uint32_t index, const std::vector<RowRef>& rows,
                        std::span<const MsaRecord* const> msas) {
        const std::uint64_t h = text_hash(seq);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        // Linear probing from the hash's low bits; entries are never removed.
        for (std::size_t s = static_cast<std::size_t>(h) & mask_;; s = (s + 1) & mask_) {
            const std::uint64_t slot = slots_[s];
            if (slot == 0) {
                // Storing index + 1 keeps 0 free to mean empty; the index fits in 32 bits because
                // the plan is capped below 2^31 rows.
                slots_[s] = (std::uint64_t{tag} << 32) | (std::uint64_t{index} + 1);
                return false;
            }
            // A matching tag only narrows the search; the full text comparison decides.
            if (static_cast<std::uint32_t>(slot >> 32) == tag) {
                const RowRef other = rows[static_cast<std::uint32_t>(slot) - 1];
                if (msas[other.msa]->sequences[other.row] == seq) return true;
            }
        }
    }

private:
    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
};

}  // namespace

// "sp|P12345|ABC_HUMAN" gives 5 in the top byte and the bytes of "HUMAN" in the low five bytes,
// first letter lowest. Any mismatch gives 0, and 0 never equals a valid code because a valid
// code's length byte is at least 1.
SpeciesCode species_code(std::string_view description) {
    std::string_view w;
    if (!identifier_word(description, w)) return 0;
    // (tr|sp) '|' ACC ('_' digit)? '|' NAME '_' SPECIES ('_' digits)?
    if (w.size() < 3 || !(w.substr(0, 3) == "tr|" || w.substr(0, 3) == "sp|")) return 0;
    w.remove_prefix(3);
    const std::size_t bar = w.find('|');
    if (bar == std::string_view::npos) return 0;
    std::string_view acc = w.substr(0, bar);
    // A trailing '_' plus one digit is dropped before the 6 to 10 character check, so "P12345_2"
    // is tested as "P12345".
    if (acc.size() >= 2 && acc[acc.size() - 2] == '_' && is_digit(acc.back())) acc.remove_suffix(2);
    if (acc.size() < 6 || acc.size() > 10 || !all_of(acc, is_alnum)) return 0;
    std::string_view rest = w.substr(bar + 1);
    const std::size_t u1 = rest.find('_');
    if (u1 == std::string_view::npos) return 0;
    const std::string_view name = rest.substr(0, u1);
    rest.remove_prefix(u1 + 1);
    const std::size_t u2 = rest.find('_');
    const std::string_view species = rest.substr(0, u2);
    // Text after a second '_' must be one or more digits: "ABC_HUMAN_1" passes, while "ABC_HUMAN_"
    // gives 0.
    if (u2 != std::string_view::npos) {
        const std::string_view suffix = rest.substr(u2 + 1);
        if (suffix.empty() || !all_of(suffix, is_digit)) return 0;
    }
    if (name.empty() || !all_of(name, is_alnum)) return 0;
    if (species.empty() || species.size() > 5 || !all_of(species, is_alnum)) return 0;
    SpeciesCode code = SpeciesCode{species.size()} << 56;
    for (std::size_t k = 0; k < species.size(); ++k)
        code |= SpeciesCode{static_cast<unsigned char>(species[k])} << (8 * k);
    return code;
}

Outcome<FeaturePlan> plan_features(std::span<const MsaRecord* const> msas, const FeatureOptions& options) {
    if (msas.empty()) return value_failure("At least one MSA must be provided.");
    if (msas.size() > std::numeric_limits<std::uint32_t>::max()) return value_failure("too many MSAs");
    std::size_t total = 0;
    for (std::size_t m = 0; m < msas.size(); ++m) {
        const MsaRecord& rec = *msas[m];
        if (rec.rows == 0 || rec.sequences.empty())
            return value_failure("MSA " + std::to_string(m) + " must contain at least one sequence.");
        if (rec.rows > std::numeric_limits<std::uint32_t>::max() || rec.sequences.size() != rec.rows ||
            rec.descriptions.size() != rec.rows || rec.counts.size() != rec.rows * rec.cols)
            return internal_failure("alignment record is not consistent");
        total += rec.rows;
    }
    // max_rows 0 means no cap. With MSAs of 3 and 5 rows and max_rows 4, all three rows of the
    // first are taken and one of the second. Skipped duplicates do not count toward the cap.
    const std::size_t limit = options.max_rows == 0 ? total : std::min(total, options.max_rows);
    // num_alignments holds the row count as int32.
    if (limit > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return value_failure("more than 2147483647 rows");

    FeaturePlan plan;
    // The width is in code points, to match check_row.
    plan.cols = code_points(msas[0]->sequences[0]);
    plan.rows.reserve(limit);
    std::optional<SeenSet> seen;
    if (options.dedup) seen.emplace(limit);

    for (std::size_t m = 0; m < msas.size() && plan.rows.size() < limit; ++m) {
        const MsaRecord& rec = *msas[m];
        for (std::size_t r = 0; r < rec.rows && plan.rows.size() < limit; ++r) {
            const std::string_view seq = rec.sequences[r];
            const RowRef ref{static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(r)};
            const auto index = static_cast<std::uint32_t>(plan.rows.size());
            // A duplicate is skipped before the length check. Every row inserted here is either
            // pushed below or ends the function with an error, so the set's indices always name
            // planned rows.
            if (seen && seen->seen_or_insert(seq, index, plan.rows, msas)) continue;
            // Byte length is compared with a code-point count, so any row with non-ASCII text
            // lands here too. check_row then reports either its length or its first non-ASCII
            // character. Accepted rows have the right width but may still hold characters outside
            // the alphabet, and those are reported first.
            if (seq.size() != plan.cols || rec.cols != plan.cols) {
                // A wrong length here; report an earlier row's bad character first.
                for (const RowRef& earlier : plan.rows) {
                    if (auto f = check_row(msas, earlier, plan.cols, options.alphabet)) return std::move(*f);
                }
                if (auto f = check_row(msas, ref, plan.cols, options.alphabet)) return std::move(*f);
                // Every way into this branch makes check_row fail for ref, so this return is not
                // expected to be reached.
                return internal_failure("row length check disagrees with itself");
            }
            plan.rows.push_back(ref);
        }
    }
    return plan;
}

Outcome<bool> fill_features(std::span<const MsaRecord* const> msas, const FeaturePlan& plan, Alphabet alphabet,
                            std::int32_t* codes, std::int32_t* deletions, SpeciesCode* species,
                            const StopCheck& stop) {
    const CodeTable& table = table_of(alphabet);
    const std::size_t n = plan.rows.size();
    const std::size_t cols = plan.cols;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // Holds the smallest plan index with a refused byte, across all tasks.
    std::atomic<std::size_t> first_bad{kNone};

    // Each task writes its own rows only and never throws or allocates.
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const RowRef ref = plan.rows[i];
            const MsaRecord& rec = *msas[ref.msa];
            const unsigned char* s = reinterpret_cast<const unsigned char*>(rec.sequences[ref.row].data());
            std::int32_t* out = codes + i * cols;
            int bad = 0;
            for (std::size_t c = 0; c < cols; ++c) {
                // Reading exactly cols bytes relies on plan_features having kept only rows whose
                // byte length equals cols. A code of -1 sets the sign bit of bad.
                const int v = table[s[c]];
                out[c] = v;
                bad |= v;
            }
            // Counts are row-major in the record, so row r's counts start at r × cols.
            if (cols != 0) std::memcpy(deletions + i * cols, rec.counts.data() + ref.row * cols, cols * sizeof(std::int32_t));
            species[i] = species_code(rec.descriptions[ref.row]);
            if (bad < 0) {
                std::size_t cur = first_bad.load(std::memory_order_relaxed);
                // compare_exchange_weak reloads cur when it fails, so the loop ends once the
                // stored index is at most i. first_bad is read only after parallel_rows has
                // returned.
                while (i < cur && !first_bad.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
                }
            }
        }
    };
    // A residue costs a few nanoseconds (most of it the first touch of the
    // output pages); below about 256K residues starting the pool costs more.
    const RowsRun run = parallel_rows(n, n * cols / 4, std::move(body), stop);
    if (run.stopped) return stopped_failure();
    if (!run.complete()) return internal_failure("row encoding did not finish");

    const std::size_t bad = first_bad.load();
    if (bad == kNone) return true;
    // check_row rebuilds the message with the column and character; e.g. a lower-case letter in a
    // nucleic alphabet maps to -1 and is reported here.
    if (auto f = check_row(msas, plan.rows[bad], cols, alphabet)) return std::move(*f);
    return internal_failure("character check disagrees with itself");
}

}  // namespace corvane::msa
