#include "cif/lexer.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.hpp"

namespace corvane::cif {
namespace {

enum : unsigned char { kOrdinary = 0, kBlank = 1, kNewline = 2, kNul = 3 };

constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> c{};
    c[' '] = c['\t'] = c['\r'] = kBlank;
    c['\n'] = kNewline;
    c[0] = kNul;  // also the sentinel after the buffered bytes
    return c;
}
constexpr auto kClass = make_classes();

// First characters that plain_row() leaves to next(): tags, comments, quotes, text fields.
constexpr std::array<bool, 256> make_not_plain() {
    std::array<bool, 256> t{};
    t['_'] = t['#'] = t['\''] = t['"'] = t[';'] = true;
    return t;
}
constexpr auto kNotPlain = make_not_plain();

inline unsigned char cls(const char* b, std::size_t i) noexcept {
    return kClass[static_cast<unsigned char>(b[i])];
}

// Bytes allocated after the buffer: the NUL sentinel, and room for reading
// 64 bytes at a time up to it.
constexpr std::size_t kSlack = 128;

// Bit i of each mask describes byte i of 64.
struct Block {
    std::uint64_t space = 0;  // at or below 0x20: blanks, line ends, NUL, control characters
    std::uint64_t lf = 0;     // line feeds
    std::uint64_t odd = 0;    // at or below 0x20 but neither blank nor LF: NUL, control characters
};

inline Block block_at(const char* p) noexcept {
    Block k;
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi8(0x20), lf = _mm_set1_epi8('\n'), sp = _mm_set1_epi8(' '),
                  tab = _mm_set1_epi8('\t'), cr = _mm_set1_epi8('\r');
    for (int i = 0; i < 4; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(x, top), top);
        const __m128i is_lf = _mm_cmpeq_epi8(x, lf);
        const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, sp), _mm_cmpeq_epi8(x, tab)),
                                           _mm_or_si128(_mm_cmpeq_epi8(x, cr), is_lf));
        const int shift = 16 * i;
        k.space |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(low))) << shift;
        k.lf |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(is_lf))) << shift;
        k.odd |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(blank, low))))
                 << shift;
    }
#else
    for (int i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (c <= 0x20) k.space |= bit;
        if (c == '\n') k.lf |= bit;
        if (c <= 0x20 && c != ' ' && c != '\t' && c != '\r' && c != '\n') k.odd |= bit;
    }
#endif
    return k;
}

inline bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

inline char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Case-insensitive: does s start with the lower-case word w?
bool starts_with_word(std::string_view s, std::string_view w) noexcept {
    if (s.size() < w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (lower(s[i]) != w[i]) return false;
    }
    return true;
}

void classify(std::string_view s, Token& t) noexcept {
    t.quoted = false;
    t.text = s;
    if (s[0] == '_') {
        t.kind = TokenKind::Tag;
        return;
    }
    t.kind = TokenKind::Value;
    if (s.size() < 5 || s[4] != '_') {
        if (s.size() == 7 && s[6] == '_' && starts_with_word(s, "global_")) t.kind = TokenKind::Global;
        return;
    }
    switch (lower(s[0])) {
        case 'd':
            if (starts_with_word(s, "data_")) t.kind = TokenKind::Data, t.text = s.substr(5);
            break;
        case 's':
            if (starts_with_word(s, "save_")) t.kind = TokenKind::Save, t.text = s.substr(5);
            else if (s.size() == 5 && starts_with_word(s, "stop_")) t.kind = TokenKind::Stop;
            break;
        case 'l':
            if (s.size() == 5 && starts_with_word(s, "loop_")) t.kind = TokenKind::Loop;
            break;
        default:
            break;
    }
}

}  // namespace

Lexer::Lexer(Fill fill, std::size_t first_line)
    : fill_(fill), buf_(new char[kBufferSize + kSlack]()), line_(first_line) {
    buf_[0] = '\0';
}

bool Lexer::invalid_before(std::size_t p) {
    if (base_ + p <= bad_) return false;
    failure_ = file_failure(kInvalidUtf8);
    return true;
}

bool Lexer::fail_syntax(std::size_t line, std::size_t at, const char* what) {
    if (invalid_before(at)) return false;
    failure_ = value_failure("line " + std::to_string(line) + ": " + what);
    return false;
}

// p[0, n) follows the bytes checked so far; `at` is the offset of p[0].
// Returns false on invalid bytes, whose offset goes to bad_.
bool Lexer::feed_utf8(const unsigned char* p, std::size_t n) {
    const std::size_t at = base_ + len_;
    std::size_t i = 0;
    if (carried_ > 0) {
        while (i < n) {
            carry_[carried_++] = p[i++];
            const Utf8Scan s = scan_utf8(carry_, carried_);
            if (s.status == Utf8::Valid) {
                carried_ = 0;
                break;
            }
            if (s.status == Utf8::Invalid || carried_ == 4) {
                bad_ = at + i - carried_;
                return false;
            }
        }
        if (carried_ > 0) return true;  // still cut off
    }
    if (is_ascii(p + i, n - i)) return true;
    const Utf8Scan s = scan_utf8(p + i, n - i);
    if (s.status == Utf8::Invalid) {
        bad_ = at + i + s.valid;
        return false;
    }
    if (s.status == Utf8::Truncated) {
        carried_ = n - i - s.valid;
        std::memcpy(carry_, p + i + s.valid, carried_);
    }
    return true;
}

bool Lexer::refill() {
    if (len_ == cap_) {  // one token fills the buffer: make room for more of it
        std::unique_ptr<char[]> bigger(new char[2 * cap_ + kSlack]());
        std::memcpy(bigger.get(), buf_.get(), len_);
        buf_ = std::move(bigger);
        cap_ *= 2;
    }
    if (bad_ != static_cast<std::size_t>(-1)) {  // nothing after an invalid byte is read
        eof_ = true;
        buf_[len_] = '\0';
        return true;
    }
    const long got = fill_(buf_.get() + len_, cap_ - len_);
    if (got < 0) {
        failure_ = fill_.describe(fill_.ctx, got);
        return false;
    }
    if (got == 0) {
        eof_ = true;
        if (carried_ > 0) bad_ = base_ + len_ - carried_;
    } else {
        feed_utf8(reinterpret_cast<const unsigned char*>(buf_.get() + len_), static_cast<std::size_t>(got));
        len_ += static_cast<std::size_t>(got);
    }
    buf_[len_] = '\0';
    return true;
}

bool Lexer::next(Token& t, bool keep_text) {
    for (;;) {
        // White space, counting lines.
        std::size_t p = pos_;
        for (;;) {
            const unsigned char k = cls(buf_.get(), p);
            if (k == kBlank) {
                ++p;
                line_start_ = false;
            } else if (k == kNewline) {
                ++p;
                ++line_;
                line_start_ = true;
            } else if (k == kNul && p == len_) {
                if (eof_) {
                    pos_ = p;
                    t = Token{TokenKind::End, {}, false, line_};
                    return !invalid_before(pos_);
                }
                base_ += len_;
                len_ = pos_ = p = 0;
                if (!refill()) return false;
            } else {
                break;
            }
        }
        pos_ = p;
        const char c = buf_[p];

        if (c == '#') {  // a comment, up to the line end (left for the loop above)
            for (;;) {
                const char* b = buf_.get();
                const void* nl = std::memchr(b + pos_, '\n', len_ - pos_);
                if (nl != nullptr) {
                    pos_ = static_cast<std::size_t>(static_cast<const char*>(nl) - b);
                    break;
                }
                if (eof_) {
                    pos_ = len_;
                    break;
                }
                base_ += len_;
                len_ = pos_ = 0;
                if (!refill()) return false;
            }
            continue;
        }

        if (c == ';' && line_start_) return text_field(t, keep_text);

        t.line = line_;
        line_start_ = false;
        if (c == '\'' || c == '"') {
            // The quote closes only before white space or the end of the data.
            std::size_t q = p + 1;
            for (;;) {
                const char* b = buf_.get();
                bool more = false;
                for (; q < len_; ++q) {
                    if (b[q] == '\n') return fail_syntax(t.line, q, "unterminated quoted value");
                    if (b[q] != c) continue;
                    if (q + 1 < len_) {
                        if (is_blank(b[q + 1])) break;
                    } else if (!eof_) {
                        more = true;
                        break;
                    } else {
                        break;
                    }
                }
                if (q == len_ && eof_) return fail_syntax(t.line, q, "unterminated quoted value");
                if (!more && q < len_) break;
                // Keep the value read so far and read more.
                std::memmove(buf_.get(), buf_.get() + p, len_ - p);
                base_ += p;
                len_ -= p;
                q -= p;
                pos_ = p = 0;
                if (!refill()) return false;
            }
            t.kind = TokenKind::Value;
            t.quoted = true;
            t.text = std::string_view(buf_.get() + p + 1, q - p - 1);
            pos_ = q + 1;
            return !invalid_before(pos_);
        }

        std::size_t q = p;
        for (;;) {
            const char* b = buf_.get();
            while (cls(b, q) == kOrdinary) ++q;
            if (q < len_ && cls(b, q) == kNul) {  // a NUL byte within the data
                ++q;
                continue;
            }
            if (q < len_ || eof_) break;
            std::memmove(buf_.get(), buf_.get() + p, len_ - p);
            base_ += p;
            len_ -= p;
            q -= p;
            pos_ = p = 0;
            if (!refill()) return false;
        }
        classify(std::string_view(buf_.get() + p, q - p), t);
        t.line = line_;
        pos_ = q;
        return !invalid_before(pos_);
    }
}

bool Lexer::plain_row(std::size_t n, const unsigned char* slot, std::string_view* values) {
    // The bytes are looked at in consecutive blocks of 64 through masks of
    // value starts and ends. A block holding the buffer's end (the sentinel
    // NUL) or a control character ends the fast path, so no block read goes
    // further than 64 bytes past the sentinel, inside the slack.
    const char* b = buf_.get();
    std::size_t base = pos_;  // pos_ follows a value (or starts the data): a blank or a value start
    Block blk = block_at(b + base);
    if (blk.odd != 0) return false;
    std::uint64_t lf = blk.lf;  // line ends passed, of the current block
    // A start: a non-blank byte after a blank; an end: a blank after a non-blank.
    std::uint64_t starts = ~blk.space & ((blk.space << 1) | 1);
    std::uint64_t ends = blk.space & ~(blk.space << 1) & ~std::uint64_t{1};
    std::size_t lines = 0;
    auto advance = [&]() -> bool {
        for (std::uint64_t m = lf; m != 0; m &= m - 1) ++lines;
        const std::uint64_t carry = blk.space >> 63;
        base += 64;
        blk = block_at(b + base);
        if (blk.odd != 0) return false;
        lf = blk.lf;
        starts = ~blk.space & ((blk.space << 1) | carry);
        ends = blk.space & ~((blk.space << 1) | carry);
        return true;
    };
    std::size_t end = 0;
    for (std::size_t k = 0; k < n; ++k) {
        while (starts == 0) {
            if (!advance()) return false;
        }
        const std::size_t start = base + static_cast<std::size_t>(__builtin_ctzll(starts));
        starts &= starts - 1;
        while (ends == 0) {
            if (!advance()) return false;
        }
        end = base + static_cast<std::size_t>(__builtin_ctzll(ends));
        ends &= ends - 1;
        if (kNotPlain[static_cast<unsigned char>(b[start])]) return false;
        const std::size_t m = end - start;
        if (m >= 5 && (b[start + 4] == '_' || (m == 7 && b[start + 6] == '_'))) return false;  // maybe reserved
        values[slot[k]] = std::string_view(b + start, m);
    }
    // Line ends of the last block before the end of the last value.
    for (std::uint64_t m = lf & ((std::uint64_t{1} << (end - base)) - 1); m != 0; m &= m - 1) ++lines;
    if (base_ + end > bad_) return false;  // let next() report the invalid byte
    row_begin_ = pos_;
    row_line_ = line_;
    pos_ = end;
    line_ += lines;
    line_start_ = false;
    return true;
}

std::size_t Lexer::line_of(const char* p) const noexcept {
    std::size_t line = row_line_;
    for (const char* q = buf_.get() + row_begin_; q < p; ++q) line += *q == '\n';
    return line;
}

bool Lexer::text_field(Token& t, bool keep) {
    t = Token{TokenKind::Value, {}, true, line_};
    text_.clear();
    std::size_t p = pos_ + 1;  // after the opening ';'
    for (;;) {
        // p starts a stretch of one line of the field.
        const void* nl = std::memchr(buf_.get() + p, '\n', len_ - p);
        if (nl == nullptr) {
            if (eof_) return fail_syntax(t.line, len_, "unterminated text field");
            if (keep) text_.append(buf_.get() + p, len_ - p);
            base_ += len_;
            len_ = pos_ = p = 0;
            if (!refill()) return false;
            continue;
        }
        const std::size_t e = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get());
        if (keep) {
            text_.append(buf_.get() + p, e - p);
            if (!text_.empty() && text_.back() == '\r') text_.pop_back();
            text_.push_back('\n');
        }
        ++line_;
        p = e + 1;
        while (p == len_ && !eof_) {
            base_ += len_;
            len_ = pos_ = p = 0;
            if (!refill()) return false;
        }
        if (p == len_) return fail_syntax(t.line, len_, "unterminated text field");
        if (buf_[p] == ';') {
            if (keep) text_.pop_back();  // the line end before the closing ';'
            t.text = text_;
            pos_ = p + 1;
            line_start_ = false;
            return !invalid_before(pos_);
        }
    }
}

}  // namespace corvane::cif
