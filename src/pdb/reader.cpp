#include "pdb/reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/file_input.hpp"
#include "common/number.hpp"
#include "common/text.hpp"

namespace corvane::pdb {
namespace {

constexpr std::size_t kBufferSize = 8192;

// Fixed columns (byte offsets, end excluded) of the coordinates.
constexpr std::size_t kX = 30, kY = 38, kZ = 46, kFieldWidth = 8;
constexpr std::size_t kMinCoordinateLine = kZ + kFieldWidth;  // 54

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
    bool apply(const LineAction& a) {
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

const unsigned char* bytes(const char* p) noexcept { return reinterpret_cast<const unsigned char*>(p); }

// The streaming loop. fill(dst, cap) reads up to cap bytes into dst and
// returns how many (0 at the end of the data), -errno, or StoppableRead::kStopped.
template <class Fill>
Outcome<ModelStack> scan(Fill&& fill) {
    ModelBuilder models;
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
                ok = models.apply(pending);
            } else {
                if (n > 0 && line[n - 1] == '\r') --n;
                ok = models.apply(classify(line, n));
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
                ok = models.apply(pending);
            } else if (n > 0) {
                ok = models.apply(classify(line, n));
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
    return models.take();
}

// Closes the descriptor on every path out of the reader.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace

Outcome<ModelStack> read_pdb_file(std::string_view path, const StopCheck& stop) {
    auto opened = open_for_reading(path, stop);
    if (!opened) return std::move(opened).failure();
    const FileDescriptor fd(opened.value());
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint only; failure is harmless

    StoppableRead read(stop);
    return scan([&](char* dst, std::size_t cap) { return read(fd.get(), dst, cap); });
}

Outcome<ModelStack> read_pdb_bytes(std::string_view data, std::size_t max_read) {
    max_read = std::max<std::size_t>(max_read, 1);
    std::size_t at = 0;
    return scan([&](char* dst, std::size_t cap) -> long {
        const std::size_t n = std::min({cap, max_read, data.size() - at});
        if (n > 0) std::memcpy(dst, data.data() + at, n);
        at += n;
        return static_cast<long>(n);
    });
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
