// A3M: upper-case letters and gap symbols are match columns; lower-case
// letters are residues inserted before the next column. Each row becomes its
// match columns plus, per column, the number of insertions just before it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "msa/parsers.hpp"
#include "common/pool.hpp"
#include "msa/text.hpp"

namespace corvane::msa {
namespace {

// Line pass state: one description per header, one raw row per header. Lines
// before the first header are kept and become the start of the first row.
// Each row's match columns are counted as its lines arrive, so that rows of
// different widths are refused before anything rows x columns is allocated.
struct A3mLines {
    explicit A3mLines(std::size_t max_rows, bool borrow) : store(borrow), max_rows(max_rows) {}

    PieceStore store;
    std::vector<std::string> descriptions;
    std::vector<PieceStore::Row> rows{1};  // rows[0] exists before any header
    std::vector<std::size_t> columns{0};   // match columns of each row
    std::size_t max_rows;

    bool operator()(std::string_view line) {
        if (line[0] == '#') return true;
        if (line[0] == '>') {
            if (descriptions.size() == max_rows) return false;  // has all it keeps
            if (!descriptions.empty()) {
                rows.emplace_back();
                columns.push_back(0);
            }
            descriptions.emplace_back(line.substr(1));
            return true;
        }
        store.append(rows.back(), line);
        columns.back() += line.size() - count_lowercase(line.data(), line.size());
        return true;
    }
};

inline bool is_insertion(unsigned char b) { return b >= 'a' && b <= 'z'; }

Outcome<MsaRecord> assemble(A3mLines&& lines, const StopCheck& stop) {
    MsaRecord out;
    if (lines.descriptions.empty()) return out;  // no header: nothing to return
    const std::size_t rows = lines.descriptions.size();
    const std::size_t cols = lines.columns[0];
    for (std::size_t r = 1; r < rows; ++r) {
        if (lines.columns[r] != cols) {
            return value_failure("A3M row " + std::to_string(r) + " ('" + lines.descriptions[r] +
                                 "') has " + std::to_string(lines.columns[r]) +
                                 " match columns, but the first row has " + std::to_string(cols));
        }
    }
    // Everything the conversion writes is allocated here, before the rows
    // go to the worker pool: the tasks themselves never allocate.
    out.sequences.resize(rows);
    for (std::string& s : out.sequences) s.reserve(cols);
    out.counts.resize(rows * cols);
    std::vector<unsigned char> short_text(rows);  // rows whose text needs twice the room

    const PieceStore& store = lines.store;
    const auto cost = [&](std::size_t r) { return lines.rows[r].length + 5 * cols; };
    const auto convert_row = [&](std::size_t r) {
        {
            const PieceStore::Row& raw = lines.rows[r];
            RowText text(out.sequences[r], cols);
            std::int32_t* counts = out.counts.data() + r * cols;
            std::int32_t counter = 0;
            store.for_each_piece(raw, [&](const char* data, std::size_t len) {
                std::size_t i = 0;
                while (i < len) {
                    std::size_t group = len - i < 8 ? len - i : 8;
                    if (group == 8) {
                        // Eight match columns of ASCII, the common case: copied whole.
                        std::uint64_t x;
                        std::memcpy(&x, data + i, 8);
                        if (((lowercase_mask(x) | x) & 0x8080808080808080ULL) == 0) {
                            text.put_ascii8(data + i);
                            counts[0] = counter;
                            for (int j = 1; j < 8; ++j) counts[j] = 0;
                            counts += 8;
                            counter = 0;
                            i += 8;
                            continue;
                        }
                    }
                    for (const std::size_t stop = i + group; i < stop; ++i) {
                        const auto b = static_cast<unsigned char>(data[i]);
                        if (is_insertion(b)) {
                            saturating_increment(counter);
                            continue;
                        }
                        text.put(b);
                        *counts++ = counter;
                        counter = 0;
                    }
                }
            });
            short_text[r] = !text.finish();
        }
    };
    const auto convert = [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) convert_row(r);
    };
    // A row's pieces come after those of the rows before it, so the raw text
    // of converted rows can go as the conversion moves on: the file readers'
    // peak stays near the record rather than the record plus the text. Rows
    // whose bytes of 128 or more needed more room than reserved are converted
    // again first, on this thread, while their text is still there.
    std::size_t next_row = 0, redone = 0;
    const auto done = [&](std::size_t end) {
        for (; redone < end; ++redone) {
            if (!short_text[redone]) continue;
            out.sequences[redone].reserve(2 * cols);
            convert_row(redone);
        }
        next_row = std::max(next_row, end);
        while (next_row < rows && lines.rows[next_row].head == PieceStore::npos) ++next_row;
        lines.store.release_before(next_row < rows ? lines.rows[next_row].head : store.pieces());
    };
    if (!convert_rows(rows, cost, convert, stop, done)) return stopped_failure();
    out.descriptions = std::move(lines.descriptions);
    out.rows = rows;
    out.cols = cols;
    return out;
}

}  // namespace

Outcome<MsaRecord> parse_a3m(std::string_view text, const StopCheck& stop) {
    A3mLines lines(SIZE_MAX, /*borrow=*/true);
    if (for_each_line(skip_bom(text), lines, stop) == Walk::Stopped) return stopped_failure();
    return assemble(std::move(lines), stop);
}

Outcome<MsaRecord> parse_a3m_file(std::string_view path, std::size_t max_rows,
                                  const StopCheck& stop) {
    A3mLines lines(max_rows, /*borrow=*/false);
    auto read = for_each_file_line(path, lines, stop);
    if (!read) return std::move(read).failure();
    return assemble(std::move(lines), stop);
}

}  // namespace corvane::msa
