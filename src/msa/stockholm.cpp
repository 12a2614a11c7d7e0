// Stockholm: "name piece" lines, possibly in several interleaved blocks, are
// joined per name in order of first appearance. The alignment is then written
// relative to its first row (the query): columns where the query has "-" are
// removed, and each remaining column counts the residues a row had in the
// removed columns just before it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "msa/parsers.hpp"
#include "common/pool.hpp"
#include "msa/text.hpp"

namespace corvane::msa {
namespace {

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

// Rows past max_rows (in order of first appearance) are skipped: their
// pieces are never stored.
struct StockholmLines {
    explicit StockholmLines(std::size_t max_rows, bool borrow) : store(borrow), max_rows(max_rows) {}

    PieceStore store;
    std::size_t max_rows;
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index;
    std::vector<std::string> names;
    std::vector<PieceStore::Row> rows;
    std::size_t last_row = static_cast<std::size_t>(-1);

    void operator()(std::string_view line) {
        // Markup ("#=GF", "#=GS", "#=GR", "#=GC"), the header and "//" carry no residues.
        if (line[0] == '#') return;
        if (line.size() >= 2 && line[0] == '/' && line[1] == '/') return;
        const char* p = line.data();
        const char* const end = p + line.size();
        const char* name_end = token_end(p, end);
        const std::string_view name(p, static_cast<std::size_t>(name_end - p));
        // Later blocks usually list the names in the order of the first one,
        // so the row after the previous line's row is tried before the map.
        std::size_t row = last_row + 1 < rows.size() ? last_row + 1 : 0;
        bool is_new = false;
        if (row >= names.size() || names[row] != name) {
            auto it = index.find(name);
            if (it == index.end()) {
                if (names.size() == max_rows) return;  // a row past the kept ones
                is_new = true;
                row = rows.size();
            } else {
                row = it->second;
            }
        }
        const char* piece = name_end;
        while (piece < end) {
            const std::size_t n = whitespace_at(piece, end);
            if (n == 0) break;
            piece += n;
        }
        if (piece == end) return;  // a name without a piece
        const char* piece_end = token_end(piece, end);
        const std::string_view text(piece, static_cast<std::size_t>(piece_end - piece));
        if (is_new) {
            index.emplace(std::string(name), row);
            names.emplace_back(name);
            rows.emplace_back();
        }
        last_row = row;
        store.append(rows[row], text);
    }
};

Outcome<MsaRecord> assemble(StockholmLines&& lines, const StopCheck& stop) {
    MsaRecord out;
    if (lines.rows.empty()) return out;
    lines.index = {};
    const std::size_t rows = lines.rows.size();
    const std::string query = lines.store.joined(lines.rows[0]);
    std::size_t width = 0;
    for (char c : query) width += c != '-';

    // Everything the conversion writes is allocated here, before the rows
    // go to the worker pool: the tasks themselves never allocate.
    out.sequences.resize(rows);
    for (std::string& s : out.sequences) s.reserve(width);
    out.counts.resize(rows * width);
    std::vector<unsigned char> short_text(rows);  // rows whose text needs twice the room
    const PieceStore& store = lines.store;
    // Rows are padded to the query's width, so a row costs at least that.
    const auto cost = [&](std::size_t r) { return lines.rows[r].length + 5 * width; };
    const auto convert_row = [&](std::size_t r) {
        RowText text(out.sequences[r], width);
        std::int32_t* counts = out.counts.data() + r * width;
        std::size_t k = 0;     // columns written
        std::size_t pos = 0;   // position in the query
        std::int32_t counter = 0;
        store.for_each_piece(lines.rows[r], [&](const char* data, std::size_t len) {
            const std::size_t n = std::min(len, query.size() - pos);
            for (std::size_t i = 0; i < n; ++i) {
                const auto b = static_cast<unsigned char>(data[i]);
                if (query[pos + i] != '-') {
                    text.put(b);
                    counts[k++] = counter;
                    counter = 0;
                } else if (b != '-') {
                    saturating_increment(counter);
                }
            }
            pos += n;
        });
        // A row shorter than the query is padded with gaps and zero counts.
        if (k < width) {
            for (std::size_t j = k; j < width; ++j) text.put('-');
            std::memset(counts + k, 0, (width - k) * sizeof *counts);
        }
        short_text[r] = !text.finish();
    };
    const auto convert = [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) convert_row(r);
    };
    if (!convert_rows(rows, cost, convert, stop)) return stopped_failure();
    // Rows with bytes of 128 or more that needed more room than reserved.
    for (std::size_t r = 0; r < rows; ++r) {
        if (short_text[r]) {
            out.sequences[r].reserve(2 * width);
            convert_row(r);
        }
    }
    out.descriptions = std::move(lines.names);
    out.rows = rows;
    out.cols = width;
    return out;
}

}  // namespace

Outcome<MsaRecord> parse_stockholm(std::string_view text, const StopCheck& stop) {
    StockholmLines lines(SIZE_MAX, /*borrow=*/true);
    if (for_each_line(skip_bom(text), lines, stop) == Walk::Stopped) return stopped_failure();
    return assemble(std::move(lines), stop);
}

Outcome<MsaRecord> parse_stockholm_file(std::string_view path, std::size_t max_rows,
                                        const StopCheck& stop) {
    StockholmLines lines(max_rows, /*borrow=*/false);
    auto read = for_each_file_line(path, lines, stop);
    if (!read) return std::move(read).failure();
    return assemble(std::move(lines), stop);
}

}  // namespace corvane::msa
