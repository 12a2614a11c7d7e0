// Byte-level text helpers shared by the alignment parsers: Unicode White_Space
// on UTF-8, line trimming, UTF-8 validation, and a buffered line reader for
// files that never holds more than one chunk of the file.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/outcome.hpp"
#include "common/byte_source.hpp"
#include "common/pool.hpp"
#include "common/stop.hpp"

namespace corvane::msa {

// Length in bytes of the White_Space character that starts at p (0 if none);
// the multi-byte cases.
std::size_t whitespace_at_slow(const char* p, const char* end) noexcept;

// Length in bytes of the White_Space character that starts at p (0 if none).
inline std::size_t whitespace_at(const char* p, const char* end) noexcept {
    const auto c = static_cast<unsigned char>(*p);
    if (c > 0x20 && c < 0x80) return 0;
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    return whitespace_at_slow(p, end);
}

// The first position at or after p that is not printable ASCII (0x21..0x7E),
// or end. Such bytes are never White_Space, so tokens are scanned with this
// eight bytes at a time.
inline const char* skip_printable(const char* p, const char* end) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        // A byte below 0x21, at or above 0x7F: (x - 0x21) or (x + 1) sets its high bit, or x has it.
        const std::uint64_t below = (x - ones * 0x21) & ~x;
        const std::uint64_t above = (x + ones * 0x01) | x;
        if (((below | above) & highs) != 0) break;
        p += 8;
    }
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7F) break;
        ++p;
    }
    return p;
}

// The end of the token that starts at p: the first White_Space character or end.
inline const char* token_end(const char* p, const char* end) noexcept {
    for (;;) {
        p = skip_printable(p, end);
        if (p == end || whitespace_at(p, end) != 0) return p;
        ++p;
    }
}

// Length in bytes of the White_Space character that ends just before p (0 if none).
std::size_t whitespace_before(const char* begin, const char* p) noexcept;

// `line` without White_Space characters at either end.
std::string_view trim(std::string_view line) noexcept;

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
// code points above U+10FFFF).
bool valid_utf8(const char* p, std::size_t n) noexcept;

// `text` without one leading UTF-8 byte-order mark.
std::string_view skip_bom(std::string_view text) noexcept;

// How a walk over lines ended.
enum class Walk {
    Finished,  // every line was seen
    Ended,     // the line callback said it has what it needs
    Stopped,   // the StopCheck said stop
    BadUtf8,   // a line that on_line kept is not UTF-8 (when asked to check)
};

// Text is handed to the StopCheck's question after about this much of it.
inline constexpr std::size_t kStopCheckBytes = std::size_t{32} << 20;

// Calls on_line(trimmed) for every non-empty trimmed line of `text`. Lines end
// at '\n'; a final line without one is a line; a '\r' before '\n' is removed
// by the trimming like any other White_Space. on_line may return bool: false
// ends the walk. `stop` is asked after every kStopCheckBytes of text. With
// check_utf8, every line is checked once on_line has taken it, so a line that
// ends the walk, and all after it, are never judged.
template <class OnLine>
Walk for_each_line(std::string_view text, OnLine&& on_line, const StopCheck& stop = {},
                   bool check_utf8 = false) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* next_check = p + std::min<std::size_t>(kStopCheckBytes, text.size());
    while (p < end) {
        if (p >= next_check) {
            if (stop()) return Walk::Stopped;
            next_check = p + std::min<std::size_t>(kStopCheckBytes, static_cast<std::size_t>(end - p));
        }
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        const char* stop_at = nl ? static_cast<const char*>(nl) : end;
        const std::string_view raw(p, static_cast<std::size_t>(stop_at - p));
        const std::string_view line = trim(raw);
        p = nl ? stop_at + 1 : end;
        if (!line.empty()) {
            if constexpr (std::is_same_v<decltype(on_line(line)), bool>) {
                if (!on_line(line)) return Walk::Ended;
            } else {
                on_line(line);
            }
        }
        if (check_utf8 && !valid_utf8(raw.data(), raw.size())) return Walk::BadUtf8;
    }
    return Walk::Finished;
}

// Reads a file in chunks that each end on a line boundary (or at the end of
// the file); the caller checks the bytes as UTF-8. A leading byte-order mark
// is dropped. The buffer is sized from the file (a small file gets a
// small buffer) and grows only for a line longer than it; it is never
// cleared, as every byte handed out has been read into it first.
class ChunkedFile {
public:
    static Outcome<ChunkedFile> open(std::string_view path, const StopCheck& stop = {});
    ChunkedFile(ChunkedFile&& other) noexcept;
    ChunkedFile& operator=(ChunkedFile&&) = delete;
    ChunkedFile(const ChunkedFile&) = delete;
    ~ChunkedFile();

    // The next run of whole lines; an empty view at the end of the file.
    // The view stays valid until the next call.
    Outcome<std::string_view> next();

private:
    ChunkedFile(ByteSource&& source, std::size_t capacity) noexcept
        : source_(std::move(source)), cap_(capacity) {}
    ByteSource source_;
    bool eof_ = false;
    bool at_start_ = true;
    char* buf_ = nullptr;    // malloc'd, cap_ bytes once the first read needs it
    std::size_t cap_ = 0;
    std::size_t begin_ = 0;  // start of the bytes not handed out yet
    std::size_t end_ = 0;    // end of the bytes read; [begin_, end_) holds no '\n'
                             // between calls, so only new bytes are searched
};

// Feeds every trimmed non-empty line of the file at `path` to on_line, which
// may return false to end the read early (Walk::Ended; the rest of the file
// is never read).
template <class OnLine>
Outcome<Walk> for_each_file_line(std::string_view path, OnLine&& on_line,
                                 const StopCheck& stop = {}) {
    auto file = ChunkedFile::open(path, stop);
    if (!file) return std::move(file).failure();
    for (;;) {
        auto chunk = file.value().next();
        if (!chunk) return std::move(chunk).failure();
        if (chunk.value().empty()) return Walk::Finished;
        switch (for_each_line(chunk.value(), on_line, {}, /*check_utf8=*/true)) {
            case Walk::Ended:
                return Walk::Ended;
            case Walk::BadUtf8:
                return file_failure(kInvalidUtf8);
            default:
                break;
        }
    }
}

// Deletion counters stop at the int32 maximum instead of wrapping.
inline void saturating_increment(std::int32_t& counter) noexcept {
    if (counter != INT32_MAX) ++counter;
}

// Row conversion runs on the worker pool in batches of about this much work
// (bytes read plus bytes written), with a StopCheck question between batches.
inline constexpr std::size_t kBatchBytes = std::size_t{32} << 20;

// Runs convert(begin, end) over the rows [0, rows), where row r costs cost(r)
// bytes of work, on the worker pool in batches of about kBatchBytes, asking
// `stop` between batches. Returns false when it said stop.
// After each batch, done(end) is told that the rows before `end` are converted.
template <class Cost, class Convert, class Done>
bool convert_rows(std::size_t rows, Cost&& cost, Convert&& convert, const StopCheck& stop,
                  Done&& done) {
    std::size_t begin = 0;
    while (begin < rows) {
        std::size_t end = begin;
        std::size_t bytes = 0;
        while (end < rows && bytes < kBatchBytes) bytes += cost(end++);
        const RowsRun run = parallel_rows(
            end - begin, bytes, [&](std::size_t b, std::size_t e) { convert(begin + b, begin + e); },
            stop);
        if (run.stopped) return false;
        begin = end;
        done(end);
        if (begin < rows && stop()) return false;
    }
    return true;
}

template <class Cost, class Convert>
bool convert_rows(std::size_t rows, Cost&& cost, Convert&& convert, const StopCheck& stop) {
    return convert_rows(rows, cost, convert, stop, [](std::size_t) {});
}

// Per byte of the eight in x: the high bit set when the byte is 'a' to 'z'
// (an A3M insertion), every other bit clear.
inline std::uint64_t lowercase_mask(std::uint64_t x) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // With the high bit forced on, no lane borrows from its neighbour; the
    // high bit of x itself rules out bytes of 128 and above.
    const std::uint64_t h = x | highs;
    const std::uint64_t from_a = h - ones * 0x61;  // high bit: low 7 bits >= 'a'
    const std::uint64_t past_z = h - ones * 0x7B;  // high bit: low 7 bits > 'z'
    return from_a & ~past_z & ~x & highs;
}

// The number of high bits set in a lowercase_mask-style mask.
inline std::size_t count_high_bits(std::uint64_t mask) noexcept {
    return static_cast<std::size_t>(((mask >> 7) * 0x0101010101010101ULL) >> 56);
}

// The number of bytes 'a' to 'z' in [p, p + n): A3M insertions.
inline std::size_t count_lowercase(const char* p, std::size_t n) noexcept {
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, p + i, 8);
        count += count_high_bits(lowercase_mask(x));
    }
    for (; i < n; ++i) count += static_cast<unsigned char>(p[i] - 'a') <= 'z' - 'a';
    return count;
}

// Writes the characters of a converted row. A byte below 128 is written as is;
// a byte of 128 or more stands for the character with that code (U+0080 to
// U+00FF), which takes two bytes in UTF-8.
//
// It never allocates (rows are converted on the worker pool): it writes into
// the capacity `out` already has, which must hold `columns` bytes, and at
// most `columns` characters may be put. A row with a byte of 128 or more
// needs up to twice that; when the capacity is short, the row's text is
// abandoned (later bytes land over earlier ones, never past `columns`) and
// finish() returns false: the caller converts the row again after reserving
// 2 * columns.
class RowText {
public:
    RowText(std::string& out, std::size_t columns) : out_(out), cap_(columns) {
        out_.resize(columns);  // within the capacity: no allocation
        p_ = out_.data();
    }
    void put(unsigned char b) {
        if (b < 0x80) {
            *p_++ = static_cast<char>(b);
        } else {
            put_wide(b);
        }
    }
    // Sets the final length; false when the row did not fit (see above).
    bool finish() {
        if (full_) {
            out_.clear();
            return false;
        }
        out_.resize(static_cast<std::size_t>(p_ - out_.data()));
        return true;
    }
    // Eight bytes, each below 128.
    void put_ascii8(const char* src) {
        std::memcpy(p_, src, 8);
        p_ += 8;
    }

private:
    void put_wide(unsigned char b) {
        if (full_) {
            ++p_;  // one column, as an ASCII byte would take
            return;
        }
        if (!wide_) {
            if (out_.capacity() < 2 * cap_) {
                // Every further put advances p_ by one, and at most cap_
                // characters come in all: restarting at the front keeps
                // every write inside the first cap_ bytes.
                full_ = true;
                p_ = out_.data() + 1;
                return;
            }
            const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
            out_.resize(2 * cap_);
            p_ = out_.data() + used;
            wide_ = true;
        }
        *p_++ = static_cast<char>(0xC0 | (b >> 6));
        *p_++ = static_cast<char>(0x80 | (b & 0x3F));
    }
    std::string& out_;
    std::size_t cap_;
    char* p_;
    bool wide_ = false;
    bool full_ = false;
};

// Raw row texts kept as lists of pieces in a few large blocks, so appending a
// piece never moves earlier bytes and costs no allocation per line. A store
// that borrows keeps the caller's bytes in place instead of copying them: for
// text that outlives the store.
class PieceStore {
public:
    explicit PieceStore(bool borrow = false) noexcept : borrow_(borrow) {}

    struct Row {
        std::size_t head = npos;
        std::size_t tail = npos;
        std::size_t length = 0;
    };

    void append(Row& row, std::string_view piece);

    // Calls f(const char* data, size_t len) for each piece of `row`, in order.
    template <class F>
    void for_each_piece(const Row& row, F&& f) const {
        for (std::size_t i = row.head; i != npos; i = pieces_[i].next) f(pieces_[i].data, pieces_[i].len);
    }

    std::string joined(const Row& row) const;
    std::size_t bytes() const noexcept { return bytes_; }
    std::size_t pieces() const noexcept { return pieces_.size(); }

    // Frees the blocks that hold only pieces numbered below `piece` (pieces
    // are numbered in the order they were appended); those must not be read
    // again. Nothing is freed in a store that borrows.
    void release_before(std::size_t piece) noexcept;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    struct Piece {
        const char* data;
        std::size_t len;
        std::size_t next;
    };
    struct FreeLarge {
        void operator()(char* p) const noexcept;
    };
    std::vector<std::unique_ptr<char[], FreeLarge>> blocks_;
    std::vector<std::size_t> block_first_;  // the first piece of each block
    std::size_t released_ = 0;              // blocks freed so far, from the front
    char* room_ = nullptr;
    std::size_t room_left_ = 0;
    std::size_t bytes_ = 0;
    std::vector<Piece> pieces_;
    bool borrow_ = false;
};

}  // namespace corvane::msa
