// Streaming tokenizer of CIF 1.1 text.
//
// Tokens are separated by white space (blank, tab, CR, LF). A token is:
//   - a comment: '#' at a token start, up to the end of its line (skipped);
//   - a reserved word, in any letter case: data_<name>, save_<name>, save_,
//     loop_, global_, stop_;
//   - a tag: an unquoted token that starts with '_';
//   - a value: unquoted; quoted by ' or ", where the quote ends the value only
//     when white space or the end of the line follows it, so 'N'A' is N'A; or
//     a text field, opened by ';' as the first character of a line and closed
//     by the next line that starts with ';', whose value is the text between,
//     without the line end before the closing ';'.
// Unquoted ? and . are the unknown and not-applicable markers; quoted, they
// are text. Lines end at LF (a CR before it is white space). The bytes must
// be valid UTF-8.
//
// The input arrives through a fill function into a 64 KiB buffer; a single
// token longer than the buffer grows it to fit. Text fields are read line by
// line and kept only when the caller asks for them, so skipping one costs no
// memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/fill.hpp"
#include "common/outcome.hpp"

namespace corvane::cif {

enum class TokenKind { Value, Tag, Loop, Data, Save, Global, Stop, End };

struct Token {
    TokenKind kind = TokenKind::End;
    // Value: its text (without quotes); Tag: the whole tag; Data and Save: the
    // name after the prefix (empty for a closing save_). Valid until the next call.
    std::string_view text;
    bool quoted = false;      // a quoted value or a text field
    std::size_t line = 0;     // 1-based line where the token starts
};

inline bool is_unknown(const Token& t) noexcept {
    return !t.quoted && t.text.size() == 1 && (t.text[0] == '?' || t.text[0] == '.');
}

class Lexer {
public:
    static constexpr std::size_t kBufferSize = std::size_t{1} << 16;
    // `first_line` numbers the line of the first byte that fill delivers.
    explicit Lexer(Fill fill, std::size_t first_line = 1);

    // Reads the next token into t. `keep_text` says whether a text field is
    // wanted; when false, a text field comes back with empty text. Returns
    // false on a failure (see failure()); at the end of the data, t.kind is End.
    bool next(Token& t, bool keep_text = false);

    // The fast path for loop rows: reads the next `n` values when every one
    // of them is plain (unquoted, not a text field, tag, comment or reserved
    // word) and all of them lie in the buffer. Value k goes to values[slot[k]];
    // the views stay valid until the next call, and line_of() tells the line
    // of a byte in them. Returns false, having consumed nothing, otherwise;
    // next() then takes over.
    bool plain_row(std::size_t n, const unsigned char* slot, std::string_view* values);
    std::size_t line_of(const char* p) const noexcept;

    // Why next() returned false: a read error, a stop, invalid UTF-8, or a
    // syntax error naming its line.
    Failure& failure() noexcept { return failure_; }
    std::size_t line() const noexcept { return line_; }

private:
    bool refill();  // reads more after buf_[0, len_); false on a failure
    bool fail_syntax(std::size_t line, std::size_t at, const char* what);
    bool text_field(Token& t, bool keep);
    bool feed_utf8(const unsigned char* p, std::size_t n);

    Fill fill_;
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = kBufferSize;
    std::size_t len_ = 0;  // bytes held, followed by one NUL sentinel
    std::size_t pos_ = 0;  // next byte to look at
    std::size_t line_ = 1;
    bool line_start_ = true;  // pos_ is the first byte of a line
    std::size_t row_begin_ = 0, row_line_ = 0;  // where the last plain_row() began
    bool eof_ = false;
    std::string text_;        // a kept text field
    // UTF-8 is checked as the bytes arrive, but a fault is reported only once
    // the tokens reach it, so the error does not depend on the read sizes.
    unsigned char carry_[4]{};  // a UTF-8 sequence cut by a read
    std::size_t carried_ = 0;
    std::size_t base_ = 0;      // offset in the data of buf_[0]
    std::size_t bad_ = static_cast<std::size_t>(-1);  // offset of the first invalid byte
    bool invalid_before(std::size_t p);  // is the first invalid byte before buf_[p]? (then fails)
    Failure failure_;
};

}  // namespace corvane::cif
