#include "msa/text.hpp"

#include "msa/record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include <algorithm>
#include <utility>

namespace corvane::msa {

std::size_t whitespace_at_slow(const char* cp, const char* cend) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(cp);
    const auto* end = reinterpret_cast<const unsigned char*>(cend);
    const unsigned c = p[0];
    if (c < 0xC2) return 0;
    const std::ptrdiff_t left = end - p;
    if (c == 0xC2) return (left >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) ? 2 : 0;  // U+0085, U+00A0
    if (left < 3) return 0;
    switch (c) {
        case 0xE1:  // U+1680
            return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;
        case 0xE2:
            if (p[1] == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
                const unsigned d = p[2];
                return ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
            }
            return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;  // U+205F
        case 0xE3:  // U+3000
            return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;
        default:
            return 0;
    }
}

std::size_t whitespace_before(const char* begin, const char* p) noexcept {
    const std::ptrdiff_t left = p - begin;
    if (left <= 0) return 0;
    const auto last = static_cast<unsigned char>(p[-1]);
    if (last < 0x80) return (last == 0x20 || (last >= 0x09 && last <= 0x0D)) ? 1 : 0;
    if (left >= 2 && whitespace_at(p - 2, p) == 2) return 2;
    if (left >= 3 && whitespace_at(p - 3, p) == 3) return 3;
    return 0;
}

std::string_view trim(std::string_view line) noexcept {
    const char* b = line.data();
    const char* e = b + line.size();
    while (b < e) {
        const std::size_t n = whitespace_at(b, e);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        const std::size_t n = whitespace_before(b, e);
        if (n == 0) break;
        e -= n;
    }
    return std::string_view(b, static_cast<std::size_t>(e - b));
}

bool valid_utf8(const char* cp, std::size_t n) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(cp);
    std::size_t i = 0;
    while (i < n) {
        // Runs of ASCII, 16 bytes at a time.
        while (i + 16 <= n) {
            std::uint64_t a, b;
            std::memcpy(&a, s + i, 8);
            std::memcpy(&b, s + i + 8, 8);
            if (((a | b) & 0x8080808080808080ULL) != 0) break;
            i += 16;
        }
        if (i >= n) break;
        const unsigned c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        auto cont = [&](std::size_t k) { return (s[i + k] & 0xC0) == 0x80; };
        if (c < 0xC2) return false;  // stray continuation byte or overlong lead
        if (c < 0xE0) {
            if (i + 1 >= n || !cont(1)) return false;
            i += 2;
        } else if (c < 0xF0) {
            if (i + 2 >= n || !cont(1) || !cont(2)) return false;
            if (c == 0xE0 && s[i + 1] < 0xA0) return false;   // overlong
            if (c == 0xED && s[i + 1] >= 0xA0) return false;  // surrogate
            i += 3;
        } else if (c < 0xF5) {
            if (i + 3 >= n || !cont(1) || !cont(2) || !cont(3)) return false;
            if (c == 0xF0 && s[i + 1] < 0x90) return false;   // overlong
            if (c == 0xF4 && s[i + 1] >= 0x90) return false;  // above U+10FFFF
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::string_view skip_bom(std::string_view text) noexcept {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
    return text;
}

// ---------------------------------------------------------------------------

namespace {
// The largest buffer: files above this size are read in chunks of it.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// The smallest: pipes and empty or growing files start here.
constexpr std::size_t kMinChunk = std::size_t{64} << 10;
}  // namespace

Outcome<ChunkedFile> ChunkedFile::open(std::string_view path, const StopCheck& stop) {
    auto source = ByteSource::open(path, stop);
    if (!source) return std::move(source).failure();
    // A regular file gets a buffer one byte larger than itself (the extra byte
    // lets the read that finds the end of the file go ahead), up to kChunk. A
    // gzip file's size is its compressed size: only a first guess, the
    // buffer grows for a longer line.
    const long long size = source.value().file_size();
    std::size_t capacity = kMinChunk;
    if (size >= 0) {
        const auto n = static_cast<unsigned long long>(size);
        capacity = n < kChunk ? std::max<std::size_t>(static_cast<std::size_t>(n) + 1, 256) : kChunk;
    }
    return ChunkedFile(std::move(source).value(), capacity);
}

ChunkedFile::ChunkedFile(ChunkedFile&& other) noexcept
    : source_(std::move(other.source_)),
      eof_(other.eof_),
      at_start_(other.at_start_),
      buf_(std::exchange(other.buf_, nullptr)),
      cap_(other.cap_),
      begin_(other.begin_),
      end_(other.end_) {}

ChunkedFile::~ChunkedFile() { std::free(buf_); }

Outcome<std::string_view> ChunkedFile::next() {
    if (buf_ == nullptr) {
        buf_ = static_cast<char*>(std::malloc(cap_));
        if (buf_ == nullptr) throw std::bad_alloc();
    }
    // Move the unfinished last line to the front, then fill up.
    if (begin_ > 0) {
        std::memmove(buf_, buf_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    for (;;) {
        const std::size_t searched = end_;  // [begin_, end_) is known to hold no '\n'
        if (!eof_) {
            if (end_ == cap_) {  // a line longer than the buffer
                if (cap_ > SIZE_MAX / 2) throw std::bad_alloc();
                char* grown = static_cast<char*>(std::realloc(buf_, cap_ * 2));
                if (grown == nullptr) throw std::bad_alloc();
                buf_ = grown;
                cap_ *= 2;
            }
            const long got = source_.read(buf_ + end_, cap_ - end_);
            if (got < 0) return source_.failure(got);
            if (got == 0) {
                eof_ = true;
            } else {
                end_ += static_cast<std::size_t>(got);
            }
        }
        if (at_start_ && (end_ >= 3 || eof_)) {
            if (end_ >= 3 && std::memcmp(buf_, "\xEF\xBB\xBF", 3) == 0) begin_ = 3;
            at_start_ = false;
        }
        if (at_start_) continue;
        std::size_t stop;
        if (eof_) {
            stop = end_;
        } else {
            // Hand out whole lines only; keep reading while none is complete.
            // Only the bytes of this read can hold the first line end.
            const std::size_t from = std::max(searched, begin_);
            const char* last = static_cast<const char*>(memrchr(buf_ + from, '\n', end_ - from));
            if (last == nullptr) continue;
            stop = static_cast<std::size_t>(last - buf_) + 1;
        }
        const std::string_view chunk(buf_ + begin_, stop - begin_);
        begin_ = stop;
        return chunk;
    }
}

// ---------------------------------------------------------------------------

void PieceStore::append(Row& row, std::string_view piece) {
    if (piece.empty()) return;
    if (!borrow_ && row.tail != npos && room_left_ >= piece.size() &&
        pieces_[row.tail].data + pieces_[row.tail].len == room_) {
        // The row's last piece ends where this one would go (a row's lines in
        // a row): it grows instead, so a row costs one piece per block.
        std::memcpy(room_, piece.data(), piece.size());
        room_ += piece.size();
        room_left_ -= piece.size();
        bytes_ += piece.size();
        pieces_[row.tail].len += piece.size();
        row.length += piece.size();
        return;
    }
    const char* data = piece.data();
    if (borrow_) {
        // Kept where it is.
    } else if (room_left_ < piece.size()) {
        // Blocks grow from 64 KiB to 4 MiB, so small texts stay small, and the
        // text of converted rows can be freed in small steps.
        const std::size_t step = std::size_t{64} << (10 + std::min<std::size_t>(blocks_.size(), 6));
        const std::size_t size = std::max(piece.size(), step);
        blocks_.reserve(blocks_.size() + 1);
        block_first_.reserve(blocks_.size() + 1);
        blocks_.emplace_back(static_cast<char*>(allocate_large(size)));
        block_first_.push_back(pieces_.size());
        room_ = blocks_.back().get();
        room_left_ = size;
    }
    if (!borrow_) {
        std::memcpy(room_, piece.data(), piece.size());
        data = room_;
        room_ += piece.size();
        room_left_ -= piece.size();
    }
    pieces_.push_back(Piece{data, piece.size(), npos});
    const std::size_t id = pieces_.size() - 1;
    bytes_ += piece.size();
    if (row.tail == npos) {
        row.head = id;
    } else {
        pieces_[row.tail].next = id;
    }
    row.tail = id;
    row.length += piece.size();
}

void PieceStore::release_before(std::size_t piece) noexcept {
    // The last block is never freed: it may still take pieces.
    while (released_ + 1 < blocks_.size() && block_first_[released_ + 1] <= piece) {
        blocks_[released_].reset();
        ++released_;
    }
}

void PieceStore::FreeLarge::operator()(char* p) const noexcept { free_large(p); }

std::string PieceStore::joined(const Row& row) const {
    std::string out;
    out.reserve(row.length);
    for_each_piece(row, [&](const char* data, std::size_t len) { out.append(data, len); });
    return out;
}

}  // namespace corvane::msa
