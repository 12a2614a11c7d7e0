/*
 * Reads the first data block of CIF text through the Lexer and turns its _atom_site rows into an
 * AtomTable. Parser::run() drives block(), which dispatches tags to pair() and loops to loop().
 * Both copy the wanted columns into a Row, and each complete row goes to commit(). commit() starts
 * a new model whenever the pdbx_PDB_model_num text changes, parses the coordinates and, for
 * annotated models, every other column. finish() commits the single row of the item-pair form,
 * closes the last model and checks the requested model exists. ReadOptions::model picks the
 * models: 0 reads all of them into one table, a positive n reads only the n-th, and a negative -k
 * reads the k-th from the end.
 */
#include "cif/reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_source.hpp"
#include "common/number.hpp"

namespace corvane::cif {
namespace {

// The _atom_site items that are read.
enum Role : unsigned char {
    // The zero role. Columns that are not read map here. Because Role is one byte, a roles_ array
    // can serve as plain_row()'s slot array, and all such columns land in values_[0].
    kNone,
    kX,
    kY,
    kZ,
    kId,
    kAuthAtom,
    kLabelAtom,
    kAlt,
    kAuthComp,
    kLabelComp,
    kAuthAsym,
    kLabelAsym,
    kAuthSeq,
    kLabelSeq,
    kIns,
    kOccupancy,
    kBFactor,
    kType,
    kCharge,
    kGroup,
    kModel,
    kEntity,
    // The number of roles, which sizes Row's per-role arrays.
    kRoles
};

struct Item {
    std::string_view name;  // after "_atom_site."
    Role role;
};

// Names are compared in any letter case after the _atom_site. prefix. item_name() hands out
// name.data(), which ends in NUL because each name is a string literal.
constexpr Item kItems[] = {
    {"Cartn_x", kX},
    {"Cartn_y", kY},
    {"Cartn_z", kZ},
    {"id", kId},
    {"auth_atom_id", kAuthAtom},
    {"label_atom_id", kLabelAtom},
    {"label_alt_id", kAlt},
    {"auth_comp_id", kAuthComp},
    {"label_comp_id", kLabelComp},
    {"auth_asym_id", kAuthAsym},
    {"label_asym_id", kLabelAsym},
    {"auth_seq_id", kAuthSeq},
    {"label_seq_id", kLabelSeq},
    {"pdbx_PDB_ins_code", kIns},
    {"occupancy", kOccupancy},
    {"B_iso_or_equiv", kBFactor},
    {"type_symbol", kType},
    {"pdbx_formal_charge", kCharge},
    {"group_PDB", kGroup},
    {"pdbx_PDB_model_num", kModel},
    {"label_entity_id", kEntity},
};

constexpr std::string_view kCategory = "_atom_site.";

inline char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Equal in any ASCII letter case.
bool equals_lower(std::string_view s, std::string_view word) noexcept {
    // Both sides are lowered, so the word need not be lower case, unlike the lexer's
    // starts_with_word().
    if (s.size() != word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (lower(s[i]) != lower(word[i])) return false;
    }
    return true;
}

bool in_atom_site(std::string_view tag) noexcept {
    return tag.size() >= kCategory.size() && equals_lower(tag.substr(0, kCategory.size()), kCategory);
}

// Precondition: in_atom_site(tag) holds, so the substr() offset lies inside the tag. An item not
// in kItems yields kNone.
Role role_of(std::string_view tag) noexcept {
    const std::string_view item = tag.substr(kCategory.size());
    for (const Item& it : kItems) {
        if (equals_lower(item, it.name)) return it.role;
    }
    return kNone;
}

const char* item_name(Role r) noexcept {
    for (const Item& it : kItems) {
        // Returns "" for kNone and kRoles, which have no entry.
        if (it.role == r) return it.name.data();
    }
    return "";
}

// Drops a standard uncertainty written after a number, as in 1.5(2).
[[gnu::noinline]] std::string_view strip_uncertainty(std::string_view s) noexcept {
    const std::size_t open = s.rfind('(');
    // Needs at least one character between '(' and the final ')', and open > 0 so a number
    // remains. For "1.5(2)", open is 3 and s[4] is a digit, giving "1.5". "1.5()" and "(2)" come
    // back unchanged.
    if (s.size() < 3 || open == std::string_view::npos || open == 0 || open + 2 > s.size() - 1) return s;
    for (std::size_t i = open + 1; i + 1 < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return s;
    }
    return s.substr(0, open);
}

[[gnu::always_inline]] inline std::string_view without_uncertainty(std::string_view s) noexcept {
    // The caller guarantees a trailing ')' before strip_uncertainty() runs, and that function
    // relies on it.
    return s.empty() || s.back() != ')' ? s : strip_uncertainty(s);
}

// A decimal integer with an optional sign, within [lo, hi].
[[gnu::always_inline]] inline bool parse_int(std::string_view s, long lo, long hi, long& out) noexcept {
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    // An empty string or a lone sign is rejected.
    if (i == s.size()) return false;
    long v = 0;
    for (; i < s.size(); ++i) {
        const unsigned d = static_cast<unsigned>(s[i]) - '0';
        if (d > 9) return false;
        v = v * 10 + static_cast<long>(d);
        // The running value stops at 2^40, so a long of many digits fails instead of overflowing.
        // The range check below then rejects anything outside [lo, hi].
        if (v > (long{1} << 40)) return false;
    }
    if (negative) v = -v;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One row of _atom_site values: views into the tokenizer's buffer for rows
// read by its fast path, or into copies for rows read token by token. A
// missing column is an empty view; an unquoted value is never empty.
class Row {
public:
    // A value of a row read token by token; the buffer may move before the
    // row is complete, so the value is copied, and seal() makes the views.
    void copy(Role r, const Token& t) {
        // The first value after a sealed row starts a new row, so the previous row's copies are
        // dropped.
        if (sealed_) {
            bytes_.clear();
            copied_.clear();
            sealed_ = false;
        }
        std::string_view v = t.text;
        if (t.quoted) {
            // Quoted values lose leading and trailing white space, so ' A ' becomes A. They still
            // count as quoted, so '?' stays text.
            v = trimmed(v);
            any_quoted_ = true;
        }
        at_[r] = bytes_.size();
        bytes_.append(v);
        // Only the size is kept here, because a later append may move bytes_. seal() fills in the
        // pointer.
        values_[r] = std::string_view(nullptr, v.size());
        quoted_[r] = t.quoted;
        lines_[r] = t.line;
        copied_.push_back(r);
    }
    void seal() {
        // Only roles copied since the last reset are rebuilt. Clearing plain_ makes line() use the
        // stored token lines.
        for (const Role r : copied_) values_[r] = std::string_view(bytes_.data() + at_[r], values_[r].size());
        sealed_ = true;
        plain_ = nullptr;
    }

    // Before rows of plain values are written into values() by the lexer,
    // which then knows their lines.
    void plain(const Lexer& lex) noexcept {
        if (any_quoted_) {
            // Values from plain_row() are never quoted, so flags left by an earlier token-by-token
            // row must be cleared.
            quoted_.fill(false);
            any_quoted_ = false;
        }
        plain_ = &lex;
    }
    std::string_view* values() noexcept { return values_.data(); }

    std::string_view text(Role r) const noexcept { return values_[r]; }
    std::size_t line(Role r) const noexcept {
        // For plain rows, the line is counted by the lexer from the row's start up to the value's
        // byte.
        return plain_ != nullptr ? plain_->line_of(values_[r].data()) : lines_[r];
    }
    // Missing, ? or .
    bool unknown(Role r) const noexcept {
        const std::string_view v = values_[r];
        // A missing column (empty view) is unknown. A quoted empty value is not, because an
        // unquoted value is never empty.
        return !quoted_[r] && (v.empty() || (v.size() == 1 && (v[0] == '?' || v[0] == '.')));
    }
    // The value of r, or "" when it is missing, ? or .
    std::string_view known(Role r) const noexcept { return unknown(r) ? std::string_view() : values_[r]; }
    // The value of `first`, falling back to `second` when it is missing, ? or .
    std::string_view either(Role first, Role second) const noexcept {
        // An unknown first role falls back to the second, for example auth_atom_id to
        // label_atom_id. If both are unknown, the result is "".
        return unknown(first) ? known(second) : values_[first];
    }

private:
    static std::string_view trimmed(std::string_view v) noexcept {  // as fixed-column PDB fields are
        while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
        while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
        return v;
    }

    std::array<std::string_view, kRoles> values_{};
    std::array<bool, kRoles> quoted_{};
    std::array<std::size_t, kRoles> lines_{}, at_{};
    std::vector<Role> copied_;
    std::string bytes_;
    bool sealed_ = true;
    bool any_quoted_ = false;
    const Lexer* plain_ = nullptr;  // the values come from this lexer's plain_row()
};

class Parser {
public:
    Parser(Fill fill, const ReadOptions& options)
        : lex_(fill, options.first_line), want_(options.model) {}

    Outcome<AtomTable> run();

private:
    bool fail(Failure f) {
        failure_ = std::move(f);
        return false;
    }
    bool fail_at(std::size_t line, const std::string& what) {
        return fail(value_failure("line " + std::to_string(line) + ": " + what));
    }
    bool next(bool keep = false) {
        // The lexer's failure is moved into failure_, so run() can return it for every kind of
        // fault.
        if (lex_.next(tok_, keep)) return true;
        failure_ = std::move(lex_.failure());
        return false;
    }
    bool block();
    bool loop();
    bool pair();
    bool add_column(Role r, std::size_t line);
    bool commit();
    bool start_model(std::string_view text);
    bool close_model();
    bool finish();

    Lexer lex_;
    Token tok_;
    long long want_;
    Failure failure_;

    bool in_save_ = false;
    bool have_loop_ = false, have_pairs_ = false;
    // Set by add_column() for both loop and pair columns, so a duplicated item is caught in either
    // form.
    std::array<bool, kRoles> have_{};  // columns of _atom_site seen
    std::vector<Role> roles_;          // roles of the current loop's columns
    Row row_;

    // Models.
    std::vector<AtomTable> tables_;  // the tables being filled (a ring of |want_| when want_ < 0)
    AtomTable* target_ = nullptr;    // receives the current model, or null when skipped
    bool annotate_ = false;          // the current model's annotations are kept
    bool started_ = false;
    std::string model_text_;         // pdbx_PDB_model_num of the current model
    std::size_t position_ = 0;       // 1-based position of the current model
    std::size_t count_ = 0;          // atoms of the current model
    std::size_t ring_next_ = 0;      // want_ < 0: next slot of the ring
    std::size_t ring_used_ = 0;
    std::string upper_;              // scratch for long element symbols
    char small_[8] = {};             // and for the usual short ones
};

bool Parser::add_column(Role r, std::size_t line) {
    // Unread items may repeat. Only columns with a role are checked for duplicates.
    if (r == kNone) return true;
    if (have_[r]) return fail_at(line, std::string("_atom_site.") + item_name(r) + " is given twice");
    have_[r] = true;
    return true;
}

bool Parser::pair() {
    const std::size_t line = tok_.line;
    const std::string_view tag = tok_.text;
    // Items inside a save frame never count as _atom_site data.
    const bool mine = !in_save_ && in_atom_site(tag);
    Role r = kNone;
    if (mine) {
        if (have_loop_) return fail_at(line, "_atom_site is given both as a loop and as single items");
        r = role_of(tag);
        if (!add_column(r, line)) return false;
        have_pairs_ = true;
    }
    // A text field keeps its text only when its value is stored.
    if (!next(r != kNone)) return false;
    if (tok_.kind != TokenKind::Value) {
        return fail_at(line, "a tag without a value");
    }
    // The single pair-form row is committed only in finish(), after every item of the block has
    // been read.
    if (r != kNone) row_.copy(r, tok_);
    return next();
}

bool Parser::loop() {
    const std::size_t line = tok_.line;
    if (!next()) return false;
    if (tok_.kind != TokenKind::Tag) return fail_at(line, "loop_ without tags");
    // Whether this is the _atom_site loop is decided by its first tag alone. Later _atom_site tags
    // in another category's loop are ignored.
    const bool mine = !in_save_ && in_atom_site(tok_.text);
    if (mine && (have_loop_ || have_pairs_)) {
        return fail_at(line, have_loop_ ? "a second _atom_site loop"
                                        : "_atom_site is given both as a loop and as single items");
    }
    roles_.clear();
    while (tok_.kind == TokenKind::Tag) {
        Role r = kNone;
        if (mine && in_atom_site(tok_.text)) {
            r = role_of(tok_.text);
            if (!add_column(r, tok_.line)) return false;
        }
        roles_.push_back(r);
        // The token after a tag may be the loop's first value, of column 0.
        if (!next(roles_[0] != kNone)) return false;
    }
    // From here, col counts values within a row. A loop with tags but no values leaves col at 0
    // and passes.
    const std::size_t columns = roles_.size();
    std::size_t col = 0;
    if (mine) {
        have_loop_ = true;
        // A loop without all three coordinate columns fails before any row is read.
        for (Role r : {kX, kY, kZ}) {
            if (!have_[r]) return fail_at(line, std::string("the _atom_site loop has no ") + item_name(r));
        }
        const Role* roles = roles_.data();
        // Role has an unsigned char underlying type, so the roles can be read as plain_row()'s
        // slot bytes.
        const auto* slots = reinterpret_cast<const unsigned char*>(roles);
        while (tok_.kind == TokenKind::Value) {
            if (const Role r = roles[col]) row_.copy(r, tok_);
            if (++col == columns) {
                col = 0;
                // The row is sealed before commit() so its views point into the copied bytes.
                row_.seal();
                if (!commit()) return false;
                // Whole rows of plain values straight from the buffer; the
                // columns of no role all land in the kNone slot.
                row_.plain(lex_);
                // Fast path: whole rows are read straight from the lexer's buffer for as long as
                // every value is plain. When plain_row() declines, it consumes nothing and next()
                // reads the following value.
                while (lex_.plain_row(columns, slots, row_.values())) {
                    if (!commit()) return false;
                }
            }
            // The token after a complete row is column 0 again.
            if (!next(roles[col] != kNone)) return false;
        }
    } else {
        // Other loops are only counted, so their last row can still be checked.
        while (tok_.kind == TokenKind::Value) {
            if (++col == columns) col = 0;
            if (!next()) return false;
        }
    }
    // Example: with 3 columns and 7 values, col ends at 1 and the loop fails.
    if (col != 0) return fail_at(line, "the values of this loop_ do not fill its last row");
    return true;
}

bool Parser::block() {
    // Before the first data block: nothing but white space and comments.
    if (!next()) return false;
    // Only white space and comments may come before the first data_.
    if (tok_.kind == TokenKind::End) return fail(value_failure("no data block (data_) in the file"));
    if (tok_.kind != TokenKind::Data) return fail_at(tok_.line, "expected a data block header (data_)");
    if (!next()) return false;
    for (;;) {
        switch (tok_.kind) {
            case TokenKind::End:
            // Reading stops at the second data_, so later blocks are never tokenized.
            case TokenKind::Data:  // later data blocks are not read
                return true;
            case TokenKind::Tag:
                if (!pair()) return false;
                break;
            case TokenKind::Loop:
                if (!loop()) return false;
                break;
            case TokenKind::Value:
                return fail_at(tok_.line, "a value without a tag");
            case TokenKind::Save:
                // An empty name is a closing save_. Frames do not nest.
                if (tok_.text.empty()) {
                    if (!in_save_) return fail_at(tok_.line, "save_ without a save frame to close");
                    in_save_ = false;
                } else {
                    if (in_save_) return fail_at(tok_.line, "a save frame inside a save frame");
                    in_save_ = true;
                }
                if (!next()) return false;
                break;
            case TokenKind::Global:
                return fail_at(tok_.line, "global_ is not allowed in CIF");
            case TokenKind::Stop:
                return fail_at(tok_.line, "stop_ is not allowed in CIF");
        }
    }
}

bool Parser::start_model(std::string_view text) {
    // Closing first lets close_model() check the atom count of the model just finished.
    if (started_ && !close_model()) return false;
    started_ = true;
    model_text_.assign(text);
    ++position_;
    count_ = 0;
    target_ = nullptr;
    annotate_ = false;
    // All models go into one table. Only the first is annotated, and later ones must match its
    // atom count.
    if (want_ == 0) {
        if (tables_.empty()) tables_.emplace_back();
        target_ = &tables_[0];
        annotate_ = position_ == 1;
    } else if (want_ > 0) {
        if (position_ == static_cast<std::size_t>(want_)) {
            tables_.emplace_back();
            target_ = &tables_[0];
            annotate_ = true;
        }
    } else {
        // The ring holds the last -want_ models. For want_ = -2 with models 1 to 3, slots hold 3
        // and 2, and ring_next_ ends at 1, which is model 2, the second from the end.
        const std::size_t ring = static_cast<std::size_t>(-(want_ + 1)) + 1;
        if (tables_.size() < ring) {
            tables_.emplace_back();
            target_ = &tables_.back();
        } else {
            // A reused slot is cleared, dropping the model it held.
            tables_[ring_next_] = AtomTable{};
            target_ = &tables_[ring_next_];
        }
        ring_next_ = (ring_next_ + 1) % ring;
        ring_used_ = tables_.size();
        annotate_ = true;
    }
    if (target_ != nullptr) {
        long number = 0;
        // The number comes from the model column only when that column exists, is known and fits
        // int32. Otherwise the 1-based position is used.
        const bool readable = have_[kModel] && !row_.unknown(kModel) &&
                              parse_int(text, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max(), number);
        target_->model_number.push_back(readable ? static_cast<std::int32_t>(number)
                                                 : static_cast<std::int32_t>(position_));
    }
    return true;
}

bool Parser::close_model() {
    if (target_ == nullptr) return true;
    // An annotated model sets the atom count. An unannotated one, possible only when want_ is 0,
    // must equal it.
    if (annotate_) {
        target_->atoms = count_;
    } else if (count_ != target_->atoms) {
        return fail(value_failure("model " + std::to_string(position_) + " has " + std::to_string(count_) +
                                  " atoms, but the first model has " + std::to_string(target_->atoms) +
                                  "; pass model= to read a single model"));
    }
    return true;
}

bool Parser::commit() {
    const std::string_view model = have_[kModel] ? row_.text(kModel) : std::string_view();
    // Models are told apart by their raw text, so "1" and "01" are different models. Without a
    // model column the text is always empty, giving one model.
    if (!started_ || model != model_text_) {
        if (!start_model(model)) return false;
    }
    if (target_ == nullptr) return true;
    float xyz[3];
    for (int i = 0; i < 3; ++i) {
        const Role r = static_cast<Role>(kX + i);
        const std::string_view v = without_uncertainty(row_.text(r));
        // The check uses the raw text, so ? or . fail here rather than reach parse_coordinate().
        if (row_.unknown(r) || !parse_coordinate(v.data(), v.size(), xyz[i])) [[unlikely]] {
            // The value shown in the message is cut to 40 bytes.
            std::string shown(row_.text(r).substr(0, 40));
            return fail_at(row_.line(r), std::string("_atom_site.") + item_name(r) + " value '" + shown +
                                             "' is not a number");
        }
    }
    AtomTable& t = *target_;
    t.coord.push(Xyz{xyz[0], xyz[1], xyz[2]});
    ++count_;
    // Columns that are missing, unknown or unparsable get the kBlank values or empty text. Each
    // column gets one entry per atom, so they stay aligned with coord.
    if (annotate_) {
        const Row& r = row_;
        long v;
        constexpr long kMin = std::numeric_limits<std::int32_t>::min();
        constexpr long kMax = std::numeric_limits<std::int32_t>::max();
        t.atom_id.push(parse_int(r.known(kId), kMin, kMax, v) ? static_cast<std::int32_t>(v) : kBlankInt);
        t.atom_name.push(r.either(kAuthAtom, kLabelAtom));
        t.altloc_id.push(r.known(kAlt));
        t.res_name.push(r.either(kAuthComp, kLabelComp));
        t.chain_id.push(r.either(kAuthAsym, kLabelAsym));
        t.res_id.push(parse_int(r.either(kAuthSeq, kLabelSeq), kMin, kMax, v) ? static_cast<std::int32_t>(v)
                                                                             : kBlankInt);
        t.ins_code.push(r.known(kIns));
        float x;
        std::string_view s = without_uncertainty(r.known(kOccupancy));
        t.occupancy.push(!s.empty() && parse_coordinate(s.data(), s.size(), x) ? x : kBlankOccupancy);
        s = without_uncertainty(r.known(kBFactor));
        t.b_factor.push(!s.empty() && parse_coordinate(s.data(), s.size(), x) ? x : kBlankBFactor);
        t.segment_id.push_empty();
        s = r.known(kType);
        // Element symbols of up to 8 bytes are uppercased in small_, and longer ones in upper_.
        // Both are scratch space reused by every row.
        if (s.size() <= sizeof small_) {
            for (std::size_t i = 0; i < s.size(); ++i) small_[i] = upper(s[i]);
            t.element.push(std::string_view(small_, s.size()));
        } else {
            upper_.assign(s);
            for (char& c : upper_) c = upper(c);
            t.element.push(upper_);
        }
        t.charge.push(parse_int(r.known(kCharge), -128, 127, v) ? static_cast<std::int8_t>(v) : kBlankCharge);
        // group_PDB equal to HETATM in any case marks a hetero atom. Any other value gives 0.
        t.hetero.push(equals_lower(r.known(kGroup), "hetatm") ? 1 : 0);
        t.label_asym_id.push(r.known(kLabelAsym));
        t.label_seq_id.push(parse_int(r.known(kLabelSeq), kMin, kMax, v) ? static_cast<std::int32_t>(v)
                                                                         : kBlankInt);
        t.label_entity_id.push(r.known(kEntity));
    }
    return true;
}

bool Parser::finish() {
    // This fails only when the block had no _atom_site item at all. A loop with no rows passes and
    // yields an empty table.
    if (!have_loop_ && !have_pairs_) {
        return fail(value_failure("no _atom_site coordinates (Cartn_x, Cartn_y, Cartn_z) in the first data block"));
    }
    if (have_pairs_) {
        for (Role r : {kX, kY, kZ}) {
            if (!have_[r]) {
                return fail(value_failure(std::string("the _atom_site items have no ") + item_name(r)));
            }
        }
        // The pair form makes exactly one row.
        row_.seal();
        if (!commit()) return false;
    }
    if (started_ && !close_model()) return false;
    const std::size_t models = position_;
    // want_ = 0 gives 0, which never fails. For -k, k models must exist. Example: model=3 with 2
    // models fails with "model 3 is out of range: the file has 2 models".
    const std::size_t wanted = want_ < 0 ? static_cast<std::size_t>(-(want_ + 1)) + 1 : static_cast<std::size_t>(want_);
    if (wanted > models) {
        return fail(value_failure("model " + std::to_string(want_) + " is out of range: the file has " +
                                  std::to_string(models) + (models == 1 ? " model" : " models")));
    }
    return true;
}

Outcome<AtomTable> Parser::run() {
    if (!block() || !finish()) return std::move(failure_);
    if (tables_.empty()) return AtomTable{};
    // With -want_ models present, ring_next_ points at the oldest slot, which holds the requested
    // model.
    if (want_ < 0) return std::move(tables_[ring_next_ % tables_.size()]);
    return std::move(tables_[0]);
}

}  // namespace

Outcome<AtomTable> read_cif(Fill fill, const ReadOptions& options) {
    Parser parser(fill, options);
    return parser.run();
}

namespace {

Fill fill_from(ByteSource& source) {
    return Fill{&source,
                [](void* c, char* dst, std::size_t cap) { return static_cast<ByteSource*>(c)->read(dst, cap); },
                [](void* c, long code) { return static_cast<ByteSource*>(c)->failure(code); }};
}

}  // namespace

Outcome<AtomTable> read_cif_from(ByteSource& source, Fill fill, const ReadOptions& options) {
    auto read = read_cif(fill, options);
    // Success and sources with a negative file_size() return at once. Only a Value failure or
    // invalid UTF-8 leads to draining the source.
    if (read || source.file_size() < 0) return read;
    const Failure& f = read.failure();
    if (f.kind != FailureKind::Value && f.message != kInvalidUtf8) return read;
    // Damaged compressed data decompresses to text that may fail to parse
    // before the damage is found: the rest of a regular file is read, and a
    // fault of the file itself wins over the fault it caused in the text.
    std::unique_ptr<char[]> scratch(new char[1 << 16]);
    long got;
    // The rest of the source is read and thrown away. Any error from the source surfaces as a
    // negative count.
    while ((got = source.read(scratch.get(), 1 << 16)) > 0) {
    }
    // A stop during draining keeps the parse failure, while any other read error replaces it.
    if (got < 0 && got != ByteSource::kStopped) return source.failure(got);
    return read;
}

Outcome<AtomTable> read_cif_file(std::string_view path, const ReadOptions& options, const StopCheck& stop) {
    auto opened = ByteSource::open(path, stop);
    if (!opened) return std::move(opened).failure();
    return read_cif_from(opened.value(), fill_from(opened.value()), options);
}

Outcome<AtomTable> read_cif_bytes(std::string_view data, const ReadOptions& options, std::size_t max_read) {
    // max_read is raised to at least 1. This path does not drain a source the way read_cif_from()
    // does.
    ByteSource source = ByteSource::over(data, std::max<std::size_t>(max_read, 1));
    return read_cif(fill_from(source), options);
}

}  // namespace corvane::cif
