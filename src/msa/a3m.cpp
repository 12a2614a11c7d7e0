// A3M: upper-case letters and gap symbols are match columns; lower-case
// letters are residues inserted before the next column. Each row becomes its
// match columns plus, per column, the number of insertions just before it.
#include <string>
#include <vector>

#include "msa/parsers.hpp"
#include "common/pool.hpp"
#include "msa/text.hpp"

namespace corvane::msa {
namespace {

// Line pass state: one description per header, one raw row per header. Lines
// before the first header are kept and become the start of the first row.
struct A3mLines {
    PieceStore store;
    std::vector<std::string> descriptions;
    std::vector<PieceStore::Row> rows{1};  // rows[0] exists before any header

    void operator()(std::string_view line) {
        if (line[0] == '#') return;
        if (line[0] == '>') {
            if (!descriptions.empty()) rows.emplace_back();
            descriptions.emplace_back(line.substr(1));
            return;
        }
        store.append(rows.back(), line);
    }
};

inline bool is_insertion(unsigned char b) { return b >= 'a' && b <= 'z'; }

std::size_t count_columns(const PieceStore& store, const PieceStore::Row& row) {
    std::size_t n = 0;
    store.for_each_piece(row, [&](const char* data, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i) n += !is_insertion(static_cast<unsigned char>(data[i]));
    });
    return n;
}

Outcome<MsaRecord> assemble(A3mLines&& lines, const StopCheck& stop = {}) {
    MsaRecord out;
    if (lines.descriptions.empty()) return out;  // no header: nothing to return
    const std::size_t rows = lines.descriptions.size();
    const std::size_t cols = count_columns(lines.store, lines.rows[0]);
    // Everything the conversion writes is allocated here, before the rows
    // go to the worker pool: the tasks themselves never allocate.
    // A row's text has at most as many characters as its raw bytes.
    out.sequences.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) out.sequences[r].reserve(lines.rows[r].length);
    out.counts.resize(rows * cols);
    std::vector<std::size_t> row_cols(rows);
    std::vector<unsigned char> short_text(rows);  // rows whose text needs twice the room

    const PieceStore& store = lines.store;
    auto convert = [&](std::size_t r) {
        const PieceStore::Row& raw = lines.rows[r];
        RowText text(out.sequences[r], raw.length);
        std::int32_t* counts = out.counts.data() + r * cols;
        std::size_t k = 0;
        std::int32_t counter = 0;
        store.for_each_piece(raw, [&](const char* data, std::size_t len) {
            for (std::size_t i = 0; i < len; ++i) {
                const auto b = static_cast<unsigned char>(data[i]);
                if (is_insertion(b)) {
                    saturating_increment(counter);
                    continue;
                }
                text.put(b);
                if (k < cols) counts[k] = counter;
                ++k;
                counter = 0;
            }
        });
        short_text[r] = !text.finish();
        row_cols[r] = k;
    };
    const RowsRun run = parallel_rows(
        rows, store.bytes(),
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) convert(r);
        },
        stop);
    if (run.stopped) return stopped_failure();
    for (std::size_t r = 0; r < rows; ++r) {
        if (short_text[r]) {
            out.sequences[r].reserve(2 * lines.rows[r].length);
            convert(r);
        }
    }

    for (std::size_t r = 0; r < rows; ++r) {
        if (row_cols[r] != cols) {
            return value_failure("A3M row " + std::to_string(r) + " ('" + lines.descriptions[r] +
                                 "') has " + std::to_string(row_cols[r]) +
                                 " match columns, but the first row has " + std::to_string(cols));
        }
    }
    out.descriptions = std::move(lines.descriptions);
    out.rows = rows;
    out.cols = cols;
    return out;
}

}  // namespace

Outcome<MsaRecord> parse_a3m(std::string_view text) {
    A3mLines lines;
    for_each_line(skip_bom(text), lines);
    return assemble(std::move(lines));
}

Outcome<MsaRecord> parse_a3m_file(std::string_view path, const StopCheck& stop) {
    A3mLines lines;
    auto read = for_each_file_line(path, lines, stop);
    if (!read) return std::move(read).failure();
    return assemble(std::move(lines), stop);
}

}  // namespace corvane::msa
