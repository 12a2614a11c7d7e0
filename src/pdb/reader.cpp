#include "pdb/reader.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "common/byte_source.hpp"
#include "common/file_input.hpp"
#include "common/number.hpp"
#include "common/text.hpp"
#include "pdb/atom_fields.hpp"

namespace corvane::pdb {
namespace {

constexpr std::size_t kBufferSize = 8192;

// Fixed columns (byte offsets, end excluded) of the coordinates.
constexpr std::size_t kX = 30, kY = 38, kZ = 46, kFieldWidth = 8;
constexpr std::size_t kMinCoordinateLine = kZ + kFieldWidth;  // 54
// Columns of an atom record that carry fields; anything after them is ignored.
constexpr std::size_t kRecordWidth = 80;
static_assert(kRecordWidth <= kBufferSize);

enum class LineKind { Ignore, ModelBoundary, Point };

struct LineAction {
    LineKind kind = LineKind::Ignore;
    float x = 0, y = 0, z = 0;
};

bool starts_with(const char* p, const char (&word)[7]) noexcept {
    return std::memcmp(p, word, 6) == 0;
}

// The record rules, first match wins. `len` is the line's length without its
// line end; p holds at least min(len, 54) bytes of it.
[[gnu::always_inline]] inline LineAction classify(const char* p, std::size_t len) noexcept {
    LineAction a;
    if (len < 5) return a;
    if (std::memcmp(p, "MODEL", 5) == 0) {
        a.kind = LineKind::ModelBoundary;
        return a;
    }
    if (len == 5) return a;
    if (starts_with(p, "ENDMDL")) {
        a.kind = LineKind::ModelBoundary;
        return a;
    }
    if (len >= kMinCoordinateLine && (starts_with(p, "ATOM  ") || starts_with(p, "HETATM"))) {
        if (parse_coordinate(p + kX, kFieldWidth, a.x) &&
            parse_coordinate(p + kY, kFieldWidth, a.y) &&
            parse_coordinate(p + kZ, kFieldWidth, a.z)) {
            a.kind = LineKind::Point;
        }
    }
    return a;
}

// Model bookkeeping over the classified lines.
class ModelBuilder {
public:
    // false once a model's atom count differs from the first model's.
    bool apply(const LineAction& a, const char* /*line*/, std::size_t /*len*/) {
        switch (a.kind) {
            case LineKind::Point:
                stack_.points.push(a.x, a.y, a.z);
                ++current_;
                return true;
            case LineKind::ModelBoundary:
                return close_model();
            case LineKind::Ignore:
                break;
        }
        return true;
    }

    bool close_model() {
        if (current_ == 0) return true;
        if (stack_.models == 0) {
            stack_.atoms = current_;
        } else if (current_ != stack_.atoms) {
            return false;
        }
        ++stack_.models;
        current_ = 0;
        return true;
    }

    Failure mismatch() const {
        return value_failure("model " + std::to_string(stack_.models + 1) + " has " +
                             std::to_string(current_) + " atoms, but the first model has " +
                             std::to_string(stack_.atoms));
    }

    ModelStack take() { return std::move(stack_); }

private:
    ModelStack stack_;
    std::size_t current_ = 0;  // points of the model being read
};

// Counts the models that parse_pdb would return, whatever their atom counts.
class ModelCounter {
public:
    bool apply(const LineAction& a, const char*, std::size_t) {
        if (a.kind == LineKind::Point) ++current_;
        if (a.kind == LineKind::ModelBoundary) close_model();
        return true;
    }
    bool close_model() {
        if (current_ != 0) ++models_;
        current_ = 0;
        return true;
    }
    Failure mismatch() const { return internal_failure("model counter cannot fail"); }
    std::size_t models() const noexcept { return models_; }

private:
    std::size_t models_ = 0;
    std::size_t current_ = 0;
};

// The fields of one atom record, columns 1-80, blank-padded when the line is shorter.
struct Record {
    char c[kRecordWidth + 4];  // 4 bytes of slack for word loads at the end

    // Pushes the trimmed text of columns [b, e) (at most 4 wide) to `column`.
    template <std::size_t B, std::size_t E>
    [[gnu::always_inline]] void push_text(TextColumn& column) const {
        static_assert(E - B <= 4 && E + 4 <= kRecordWidth + 4);
        const std::string_view v = field(B, E);
        const auto lead = v.empty() ? 0u : static_cast<unsigned char>(v[0]);
        if (lead >= 0x80) {
            column.push(v);  // not ASCII (or 0xFF): the general path
            return;
        }
        std::uint32_t w;
        std::memcpy(&w, v.data(), 4);  // within c[] thanks to the slack
        const std::uint32_t keep = v.size() >= 4 ? 0xFFFFFFFFu : (std::uint32_t{1} << (8 * v.size())) - 1;
        w &= keep;
        if ((w & 0x80808080u) != 0) {
            column.push(v);
            return;
        }
        column.push_word(w, v.size());
    }

    Record(const char* line, std::size_t len) noexcept {
        if (len >= kRecordWidth) {
            std::memcpy(c, line, kRecordWidth);
        } else {
            std::memcpy(c, line, len);
            std::memset(c + len, ' ', kRecordWidth - len);
        }
        std::memset(c + kRecordWidth, 0, 4);
    }

    // Columns [b, e) (0-based, end excluded), trimmed of white space.
    std::string_view field(std::size_t b, std::size_t e) const noexcept {
        auto* lo = reinterpret_cast<const unsigned char*>(c + b);
        auto* hi = reinterpret_cast<const unsigned char*>(c + e);
        trim(lo, hi);
        return {reinterpret_cast<const char*>(lo), static_cast<std::size_t>(hi - lo)};
    }
};

bool all_asterisks(std::string_view f) noexcept {
    if (f.empty()) return false;
    for (char c : f) {
        if (c != '*') return false;
    }
    return true;
}

// Right-aligned decimal digits with an optional minus, the common form of
// the serial and residue number columns. false: take the general path.
[[gnu::always_inline]] inline bool plain_int(const char* p, std::size_t n, std::int32_t& out) noexcept {
    std::size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    const bool negative = i < n && p[i] == '-';
    i += negative;
    if (i == n) return false;
    std::int32_t v = 0;  // at most 5 digits: no overflow
    for (; i < n; ++i) {
        const unsigned d = static_cast<unsigned>(p[i]) - '0';
        if (d > 9) return false;
        v = v * 10 + static_cast<std::int32_t>(d);
    }
    out = negative ? -v : v;
    return true;
}

// The "%6.2f" layout of the occupancy and B-factor columns: blanks, an
// optional minus, 1 to 3 digits, the point at byte 3, two digits. d / 100
// with d < 2^24 is one correctly rounded division, the same value the
// general parser gives. false: take the general path.
[[gnu::always_inline]] inline bool fixed_6_2(const char* p, float& out) noexcept {
    if (p[3] != '.') return false;
    const unsigned f1 = static_cast<unsigned>(p[4]) - '0', f2 = static_cast<unsigned>(p[5]) - '0';
    if (f1 > 9 || f2 > 9) return false;
    int i = 0;
    while (i < 3 && p[i] == ' ') ++i;
    const bool negative = i < 3 && p[i] == '-';
    i += negative;
    if (i == 3) return false;
    unsigned d = 0;
    for (; i < 3; ++i) {
        const unsigned c = static_cast<unsigned>(p[i]) - '0';
        if (c > 9) return false;
        d = d * 10 + c;
    }
    d = d * 100 + f1 * 10 + f2;
    const float v = static_cast<float>(d) / 100.0f;
    out = negative ? -v : v;
    return true;
}

float real_or(std::string_view f, float blank) noexcept {
    float v;
    if (f.empty() || !parse_coordinate(f.data(), f.size(), v)) return blank;
    return v;
}

// Fills an AtomTable: points of every model (or of one), annotations of the
// first model (or of that one), and each model's number.
class StructureBuilder {
public:
    // `target`: 0 reads every model; k > 0 only the k-th model (1-based).
    StructureBuilder(AtomTable& table, std::size_t target) : t_(table), target_(target) {}

    bool apply(const LineAction& a, const char* line, std::size_t len) {
        switch (a.kind) {
            case LineKind::Point: {
                const std::size_t index = closed_ + 1;
                if (target_ == 0 || index == target_) {
                    t_.coord.push(Xyz{a.x, a.y, a.z});
                    if (index == target_ || index == 1) annotate(Record(line, len));
                }
                ++current_;
                return true;
            }
            case LineKind::ModelBoundary: {
                const bool ok = close_model();
                has_serial_ = false;
                if (std::memcmp(line, "MODEL", 5) == 0) {
                    // The first word after the record name; a standard file
                    // has it right-aligned in columns 11-14.
                    std::size_t b = 5;
                    while (b < len && line[b] == ' ') ++b;
                    std::size_t e = b;
                    while (e < len && e < kRecordWidth && line[e] != ' ') ++e;
                    if (auto v = parse_int({line + b, e - b})) {
                        serial_ = *v;
                        has_serial_ = true;
                    }
                }
                return ok;
            }
            case LineKind::Ignore:
                break;
        }
        return true;
    }

    bool close_model() {
        if (current_ == 0) return true;
        const std::size_t index = closed_ + 1;
        const auto number = has_serial_ ? serial_ : static_cast<std::int32_t>(index);
        if (target_ == 0) {
            if (index == 1) {
                t_.atoms = current_;
            } else if (current_ != t_.atoms) {
                return false;
            }
            t_.model_number.push_back(number);
        } else if (index == target_) {
            t_.atoms = current_;
            t_.model_number.push_back(number);
        }
        ++closed_;
        current_ = 0;
        has_serial_ = false;
        return true;
    }

    Failure mismatch() const {
        return value_failure("model " + std::to_string(closed_ + 1) + " has " +
                             std::to_string(current_) + " atoms, but the first model has " +
                             std::to_string(t_.atoms) +
                             "; pass model= to read a single model");
    }

    std::size_t models() const noexcept { return closed_; }

private:
    void annotate(const Record& r) {
        std::int32_t id = kBlankInt;
        if (!plain_int(r.c + 6, 5, id)) {
            const std::string_view serial = r.field(6, 11);
            if (all_asterisks(serial)) {
                id = last_id_ + 1;  // writers print ***** once serials outgrow the field
            } else {
                id = parse_hybrid36(serial, 5).value_or(kBlankInt);
            }
        }
        last_id_ = id;
        t_.atom_id.push(id);
        r.push_text<12, 16>(t_.atom_name);
        r.push_text<16, 17>(t_.altloc_id);
        r.push_text<17, 21>(t_.res_name);
        r.push_text<21, 22>(t_.chain_id);
        std::int32_t seq;
        if (!plain_int(r.c + 22, 4, seq)) seq = parse_hybrid36(r.field(22, 26), 4).value_or(kBlankInt);
        t_.res_id.push(seq);
        r.push_text<26, 27>(t_.ins_code);
        float occupancy, b_factor;
        if (!fixed_6_2(r.c + 54, occupancy)) occupancy = real_or(r.field(54, 60), kBlankOccupancy);
        if (!fixed_6_2(r.c + 60, b_factor)) b_factor = real_or(r.field(60, 66), kBlankBFactor);
        t_.occupancy.push(occupancy);
        t_.b_factor.push(b_factor);
        r.push_text<72, 76>(t_.segment_id);
        const bool hetero = r.c[0] == 'H';
        std::string_view element = r.field(76, 78);
        char sym[2];
        if (element.empty()) {
            element = {sym, infer_element(r.c + 12, hetero, sym)};
        } else if (element.size() <= 2) {
            for (std::size_t i = 0; i < element.size(); ++i) {
                const char c = element[i];
                sym[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            }
            element = {sym, element.size()};
        }
        t_.element.push(element);
        t_.charge.push(parse_charge(r.field(78, 80)).value_or(kBlankCharge));
        t_.hetero.push(hetero ? 1 : 0);
        t_.label_asym_id.push_empty();
        t_.label_entity_id.push_empty();
        // label_seq_id stays without rows: every atom has the blank value.
    }

    AtomTable& t_;
    std::size_t target_;
    std::size_t closed_ = 0;   // models closed with at least one point
    std::size_t current_ = 0;  // points of the model being read
    std::int32_t serial_ = 0;  // of the MODEL record that opened the current model
    bool has_serial_ = false;
    std::int32_t last_id_ = 0;
};

const unsigned char* bytes(const char* p) noexcept { return reinterpret_cast<const unsigned char*>(p); }

// The streaming loop. fill(dst, cap) reads up to cap bytes into dst and
// returns how many (0 at the end of the data), -errno, or StoppableRead::kStopped.
// Every line goes through classify() and then to models.apply(action, line,
// len), which returns false on a model whose atom count does not fit (the
// failure then comes from models.mismatch()); the end of the data calls
// models.close_model() once more. A sink that reads fields of the line sees
// at least its first kRecordWidth bytes (fewer only when the line is shorter).
template <class Sink, class Fill>
std::optional<Failure> scan(Sink& models, Fill&& fill) {
    char buf[kBufferSize];
    std::size_t len = 0;       // bytes held in buf
    std::size_t pos = 0;       // start of the current line
    std::size_t searched = 0;  // buf[pos, searched) is known to hold no LF
    bool ascii = true;         // buf[0, len) is pure ASCII, so its lines need no UTF-8 check
    bool eof = false;
    // A line longer than the buffer: its record is classified from its first
    // 8192 bytes and applied once the rest has been read and validated.
    bool long_line = false;
    LineAction pending;
    char pending_line[kRecordWidth];  // the first bytes of that line

    for (;;) {
        const char* line = buf + pos;
        const char* lf = nullptr;
        if (searched < len) {
            lf = static_cast<const char*>(std::memchr(buf + searched, '\n', len - searched));
        }
        if (lf != nullptr) {
            std::size_t n = static_cast<std::size_t>(lf - line);
            if (!ascii && !is_valid_utf8(bytes(line), n)) return file_failure(kInvalidUtf8);
            pos += n + 1;
            searched = pos;
            bool ok;
            if (long_line) {
                long_line = false;
                ok = models.apply(pending, pending_line, kRecordWidth);
            } else {
                if (n > 0 && line[n - 1] == '\r') --n;
                ok = models.apply(classify(line, n), line, n);
            }
            if (!ok) return models.mismatch();
            continue;
        }
        searched = len;

        if (eof) {
            // The last line needs no line feed (and keeps a lone CR).
            const std::size_t n = len - pos;
            if (!is_valid_utf8(bytes(line), n)) return file_failure(kInvalidUtf8);
            bool ok = true;
            if (long_line) {
                ok = models.apply(pending, pending_line, kRecordWidth);
            } else if (n > 0) {
                ok = models.apply(classify(line, n), line, n);
            }
            if (!ok) return models.mismatch();
            break;
        }

        if (pos > 0) {  // keep the unfinished line, drop what has been read
            std::memmove(buf, buf + pos, len - pos);
            len -= pos;
            searched -= pos;
            pos = 0;
            if (!ascii) ascii = is_ascii(bytes(buf), len);
        }
        if (len == kBufferSize) {
            // No LF in a full buffer. Validate what is there, keeping back a
            // multi-byte character that the buffer edge cuts, and go on.
            if (!long_line) {
                pending = classify(buf, len);
                std::memcpy(pending_line, buf, kRecordWidth);
                long_line = true;
            }
            std::size_t keep = 0;
            if (!is_ascii(bytes(buf), len)) {
                const Utf8Scan s = scan_utf8(bytes(buf), len);
                if (s.status == Utf8::Invalid) return file_failure(kInvalidUtf8);
                keep = len - s.valid;
            }
            std::memmove(buf, buf + len - keep, keep);
            len = keep;
            searched = keep;
            ascii = keep == 0;
        }

        const long got = fill(buf + len, kBufferSize - len);
        if (got == StoppableRead::kStopped) return stopped_failure();
        if (got < 0) return os_failure(static_cast<int>(-got));
        if (got == 0) {
            eof = true;
        } else {
            if (ascii) ascii = is_ascii(bytes(buf + len), static_cast<std::size_t>(got));
            len += static_cast<std::size_t>(got);
        }
    }

    if (!models.close_model()) return models.mismatch();
    return std::nullopt;
}

// Runs the line pass of `sink` over the file at `path`, plain or gzip.
template <class Sink>
std::optional<Failure> scan_file(Sink& sink, std::string_view path, const StopCheck& stop) {
    auto opened = ByteSource::open(path, stop);
    if (!opened) return std::move(opened).failure();
    ByteSource& source = opened.value();
    long failed = 0;
    auto out = scan(sink, [&](char* dst, std::size_t cap) {
        const long got = source.read(dst, cap);
        if (got < 0) failed = got;
        return got;
    });
    if (failed != 0) return source.failure(failed);
    return out;
}

// Runs the line pass of `sink` over bytes in memory, at most `max_read` at a time.
template <class Sink>
std::optional<Failure> scan_bytes(Sink& sink, std::string_view data, std::size_t max_read) {
    max_read = std::max<std::size_t>(max_read, 1);
    std::size_t at = 0;
    return scan(sink, [&](char* dst, std::size_t cap) -> long {
        const std::size_t n = std::min({cap, max_read, data.size() - at});
        if (n > 0) std::memcpy(dst, data.data() + at, n);
        at += n;
        return static_cast<long>(n);
    });
}

[[gnu::cold]] Failure model_out_of_range(long long model, std::size_t models) {
    return value_failure("model " + std::to_string(model) + " is out of range: the file has " +
                         std::to_string(models) + (models == 1 ? " model" : " models"));
}

// One or two passes: a negative `model` first counts the models.
template <class Pass>
Outcome<AtomTable> read_structure(long long model, Pass&& pass) {
    std::size_t target = 0;
    if (model < 0) {
        ModelCounter counter;
        if (auto failed = pass(counter)) return std::move(*failed);
        const auto count = static_cast<long long>(counter.models());
        if (-model > count) return model_out_of_range(model, counter.models());
        target = static_cast<std::size_t>(count + model + 1);
    } else if (model > 0) {
        target = static_cast<std::size_t>(model);
    }
    AtomTable table;
    StructureBuilder builder(table, target);
    if (auto failed = pass(builder)) return std::move(*failed);
    if (target != 0 && builder.models() < target) return model_out_of_range(model, builder.models());
    return table;
}

}  // namespace

Outcome<ModelStack> read_pdb_file(std::string_view path, const StopCheck& stop) {
    ModelBuilder models;
    if (auto failed = scan_file(models, path, stop)) return std::move(*failed);
    return models.take();
}

Outcome<ModelStack> read_pdb_bytes(std::string_view data, std::size_t max_read) {
    ModelBuilder models;
    if (auto failed = scan_bytes(models, data, max_read)) return std::move(*failed);
    return models.take();
}

Outcome<AtomTable> read_structure_file(std::string_view path, long long model, const StopCheck& stop) {
    return read_structure(model, [&](auto& sink) { return scan_file(sink, path, stop); });
}

Outcome<AtomTable> read_structure_fill(const Fill& fill, long long model) {
    if (model < 0) return value_failure("a negative model counts from the end, which needs a file that can be read twice");
    return read_structure(model, [&](auto& sink) -> std::optional<Failure> {
        long failed = 0;
        auto out = scan(sink, [&](char* dst, std::size_t cap) {
            const long got = fill(dst, cap);
            if (got < 0) failed = got;
            return got;
        });
        if (failed != 0) return fill.describe(fill.ctx, failed);
        return out;
    });
}

Outcome<AtomTable> read_structure_bytes(std::string_view data, long long model, std::size_t max_read) {
    return read_structure(model, [&](auto& sink) { return scan_bytes(sink, data, max_read); });
}

Outcome<std::size_t> move_points(ModelStack& stack, float* dst, std::size_t count) {
    const std::size_t points = stack.points.size();
    if (points != stack.models * stack.atoms || count != 3 * points) {
        return internal_failure("model stack of " + std::to_string(points) +
                                " points does not fill an array of " + std::to_string(count) +
                                " coordinates");
    }
    if (count > 0) stack.points.drain_into(dst);
    return count;
}

}  // namespace corvane::pdb
