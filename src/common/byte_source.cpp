/*
 * Presents a file or an in-memory view as one byte stream, decompressing it on the fly when its
 * first two bytes are the gzip magic. The first read() sniffs those bytes. Plain data is then
 * passed straight through once the sniffed bytes have been handed out. Gzip data runs through the
 * member_ state machine: Header, then Inside, then Between, which leads to Header, Padding or
 * Done. The header is parsed here and the deflate data and trailer are left to ISA-L. A decoding
 * failure is stored in error_ and returned as kFailed, and failure() turns any negative result
 * into a Failure.
 */
#include "common/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane {
namespace {

// Compressed bytes are read this much at a time.
constexpr std::size_t kInputSize = std::size_t{256} << 10;
// The stop check is asked after this many decompressed bytes, so that a small
// file that inflates to gigabytes still answers it.
constexpr std::size_t kCheckBytes = std::size_t{32} << 20;
// What read() returns for a decoding failure; failure() has the message.
constexpr long kFailed = -EIO;

// These messages are stored in error_. kTruncated covers both running out of header bytes and a
// decoder that stalls at the end of the data.
constexpr const char* kTruncated = "truncated gzip file: the data ends inside a compressed member";
constexpr const char* kTrailing =
    "gzip file has trailing data that is neither another gzip member nor zero padding";
constexpr const char* kBadHeader = "damaged gzip file: invalid gzip header";
constexpr const char* kBadMethod = "damaged gzip file: compression method is not deflate";
constexpr const char* kBadData = "damaged gzip file: invalid compressed data";
constexpr const char* kBadCheck = "damaged gzip file: CRC-32 or length check failed";

// Maps ISA-L's negative return codes to messages; any code not listed here, including input-end
// errors, is reported as invalid compressed data.
const char* describe(int isal_error) noexcept {
    switch (isal_error) {
        case ISAL_INVALID_WRAPPER: return kBadHeader;
        case ISAL_UNSUPPORTED_METHOD: return kBadMethod;
        case ISAL_INCORRECT_CHECKSUM: return kBadCheck;
        default: return kBadData;
    }
}

// gzip header flags (RFC 1952).
constexpr std::uint8_t kFlagHeaderCrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
constexpr std::uint8_t kFlagsReserved = 0xE0;

}  // namespace

// Allocated only once gzip is detected. next_in and avail_in always point into `in`, which holds
// up to kInputSize bytes of compressed input.
struct ByteSource::Inflater {
    inflate_state st;
    // Slack after the input, should the decoder's wide loads reach past its end.
    alignas(64) std::uint8_t in[kInputSize + 64];
};

// The descriptor is owned by the returned ByteSource and closed by its destructor.
Outcome<ByteSource> ByteSource::open(std::string_view path, const StopCheck& stop) {
    auto fd = open_for_reading(path, stop);
    if (!fd) return std::move(fd).failure();
    ::posix_fadvise(fd.value(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint only; failure is harmless
    return ByteSource(fd.value(), stop);
}

// With fd -1, raw_read serves from memory_. max_read is raised to at least 1 because 0 would make
// raw_read return 0, which reads as the end of the data; with 1 the header arrives one byte per
// refill.
ByteSource ByteSource::over(std::string_view data, std::size_t max_read) {
    ByteSource s(-1, StopCheck{});
    s.memory_ = data;
    s.max_read_ = std::max<std::size_t>(max_read, 1);
    return s;
}

ByteSource::ByteSource(int fd, const StopCheck& stop) noexcept : fd_(fd), read_(stop), stop_(stop) {}

// other.fd_ becomes -1 so only one destructor closes it. Moving gz_ keeps the decoder's next_in
// valid, because the input buffer lives on the heap and does not move.
ByteSource::ByteSource(ByteSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      read_(other.read_),
      stop_(other.stop_),
      memory_(other.memory_),
      max_read_(other.max_read_),
      mode_(other.mode_),
      head_len_(other.head_len_),
      head_given_(other.head_given_),
      gz_(std::move(other.gz_)),
      member_(other.member_),
      raw_eof_(other.raw_eof_),
      unchecked_out_(other.unchecked_out_),
      error_(other.error_) {
    // An array member cannot go in the initializer list, so it is copied here.
    std::memcpy(head_, other.head_, sizeof head_);
}

ByteSource::~ByteSource() {
    if (fd_ >= 0) ::close(fd_);
}

// The order matters: kStopped first, then a stored decoding message, else the code is -errno from
// the read, e.g. -ENOENT becomes os_failure(ENOENT).
Failure ByteSource::failure(long code) const {
    if (code == kStopped) return stopped_failure();
    if (error_ != nullptr) return file_failure(error_);
    return os_failure(static_cast<int>(-code));
}

long long ByteSource::file_size() const noexcept {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

// error_ is sticky: every later read() returns kFailed without touching the data.
long ByteSource::fail(const char* message) {
    error_ = message;
    return kFailed;
}

long ByteSource::raw_read(char* dst, std::size_t cap) {
    if (fd_ >= 0) return read_(fd_, dst, cap);
    // For example, with 10 bytes left, cap 64 and max_read_ 3, this hands out 3.
    const std::size_t n = std::min({cap, max_read_, memory_.size()});
    if (n > 0) std::memcpy(dst, memory_.data(), n);
    memory_.remove_prefix(n);
    return static_cast<long>(n);
}

long ByteSource::read(char* dst, std::size_t cap) {
    // Direct path once every sniffed byte of a plain file is out; mode_ is still Unknown before
    // sniff, so a fresh source never takes it.
    if (mode_ == Mode::Plain && head_given_ == head_len_) return raw_read(dst, cap);
    if (error_ != nullptr) return kFailed;
    if (mode_ == Mode::Unknown) {
        const long r = sniff();
        if (r < 0) return r;
    }
    if (mode_ == Mode::Gzip) return read_gzip(dst, cap);
    // A plain file: its first bytes went into head_.
    const std::size_t n = std::min(cap, head_len_ - head_given_);
    std::memcpy(dst, head_ + head_given_, n);
    head_given_ += n;
    return static_cast<long>(n);
}

// Reads the first two bytes (fewer only at the end of the data) and decides.
long ByteSource::sniff() {
    // Loops because a source may yield one byte at a time. Data shorter than two bytes, empty
    // included, is treated as plain.
    while (head_len_ < sizeof head_ && !raw_eof_) {
        const long got = raw_read(reinterpret_cast<char*>(head_) + head_len_, sizeof head_ - head_len_);
        if (got < 0) return got;
        if (got == 0) raw_eof_ = true;
        head_len_ += static_cast<std::size_t>(got);
    }
    if (head_len_ == 2 && head_[0] == 0x1f && head_[1] == 0x8b) {
        gz_ = std::make_unique<Inflater>();
        inflate_state& st = gz_->st;
        isal_inflate_init(&st);
        // The magic bytes are put back as input so read_header parses the whole header.
        std::memcpy(gz_->in, head_, 2);
        st.next_in = gz_->in;
        st.avail_in = 2;
        member_ = Member::Header;
        mode_ = Mode::Gzip;
    } else {
        mode_ = Mode::Plain;
    }
    return 0;
}

// Moves the unread input to the front of the buffer and reads more after it.
// Returns the bytes read (0 at the end of the data) or a failure code.
long ByteSource::refill() {
    inflate_state& st = gz_->st;
    // Keeps unread input, such as the single byte Between needs a second byte for, at the front of
    // the buffer before appending more.
    if (st.avail_in > 0 && st.next_in != gz_->in) std::memmove(gz_->in, st.next_in, st.avail_in);
    st.next_in = gz_->in;
    // Fills at most kInputSize bytes and leaves the 64 slack bytes alone.
    const long got = raw_read(reinterpret_cast<char*>(gz_->in) + st.avail_in, kInputSize - st.avail_in);
    if (got < 0) return got;
    if (got == 0) raw_eof_ = true;
    st.avail_in += static_cast<std::uint32_t>(got);
    return got;
}

// The next header byte, folded into `crc`.
long ByteSource::header_byte(std::uint8_t& b, std::uint32_t& crc) {
    inflate_state& st = gz_->st;
    if (st.avail_in == 0) {
        if (!raw_eof_) {
            const long r = refill();
            if (r < 0) return r;
        }
        // Still empty after a refill, or already at the end of the data, means the member stops
        // mid-header.
        if (st.avail_in == 0) return fail(kTruncated);
    }
    b = *st.next_in++;
    --st.avail_in;
    // The CRC-32 covers every header byte for the optional header check.
    crc = crc32_gzip_refl(crc, &b, 1);
    return 0;
}

// Reads a member's header and readies the decoder for its deflate data. The
// header is parsed here, byte by byte, so that it may arrive in any pieces.
long ByteSource::read_header() {
    std::uint32_t crc = 0;
    std::uint8_t fixed[10];
    for (auto& b : fixed) {
        if (const long r = header_byte(b, crc); r < 0) return r;
    }
    if (fixed[0] != 0x1f || fixed[1] != 0x8b) return fail(kTrailing);
    if (fixed[2] != 8) return fail(kBadMethod);
    const std::uint8_t flags = fixed[3];
    if ((flags & kFlagsReserved) != 0) return fail(kBadHeader);
    std::uint8_t b = 0;
    if (flags & kFlagExtra) {
        std::uint8_t lo = 0, hi = 0;
        if (const long r = header_byte(lo, crc); r < 0) return r;
        if (const long r = header_byte(hi, crc); r < 0) return r;
        // The extra field length is little-endian: lo 0x05, hi 0x01 skips 261 bytes.
        for (unsigned n = lo | (unsigned{hi} << 8); n > 0; --n) {
            if (const long r = header_byte(b, crc); r < 0) return r;
        }
    }
    // The name and then the comment, each skipped up to and including its zero byte.
    for (const std::uint8_t field : {kFlagName, kFlagComment}) {
        if ((flags & field) == 0) continue;
        do {
            if (const long r = header_byte(b, crc); r < 0) return r;
        } while (b != 0);
    }
    if (flags & kFlagHeaderCrc) {
        // The check is the low 16 bits of the CRC-32 of the header bytes before it, taken before
        // the two check bytes are folded in.
        const std::uint32_t want = crc & 0xFFFF;
        std::uint8_t lo = 0, hi = 0;
        if (const long r = header_byte(lo, crc); r < 0) return r;
        if (const long r = header_byte(hi, crc); r < 0) return r;
        if ((lo | (unsigned{hi} << 8)) != want) return fail(kBadHeader);
    }
    inflate_state& st = gz_->st;
    std::uint8_t* in = st.next_in;
    const std::uint32_t avail = st.avail_in;
    // The reset clears next_in and avail_in, so the position just past the header is saved and
    // restored around it.
    isal_inflate_reset(&st);
    st.crc_flag = ISAL_GZIP_NO_HDR_VER;  // raw deflate, then the CRC-32 and length trailer checked
    st.next_in = in;
    st.avail_in = avail;
    return 0;
}

long ByteSource::read_gzip(char* dst, std::size_t cap) {
    if (cap == 0) return 0;
    inflate_state& st = gz_->st;
    // Capped at 1 GiB so it fits the decoder's 32-bit avail_out.
    const auto room = static_cast<std::uint32_t>(std::min<std::size_t>(cap, std::size_t{1} << 30));
    int idle = 0;  // decoder calls in a row that neither read nor wrote anything
    for (;;) {
        switch (member_) {
            case Member::Done:
                return 0;

            case Member::Header: {
                if (const long r = read_header(); r < 0) return r;
                member_ = Member::Inside;
                break;
            }

            case Member::Inside: {
                // The buffer is refilled only when empty, so the decoder consumes what is already
                // buffered first.
                if (st.avail_in == 0 && !raw_eof_) {
                    const long r = refill();
                    if (r < 0) return r;
                }
                const std::uint32_t in_before = st.avail_in;
                st.next_out = reinterpret_cast<std::uint8_t*>(dst);
                st.avail_out = room;
                const int rc = isal_inflate(&st);
                if (rc < 0) return fail(describe(rc));
                const std::size_t made = room - st.avail_out;
                // ISAL_BLOCK_FINISH means the deflate data and the verified trailer are consumed;
                // any remaining input may start the next member.
                if (st.block_state == ISAL_BLOCK_FINISH) {
                    member_ = Member::Between;
                } else if (made == 0 && st.avail_in == in_before) {
                    // Nothing moved: the decoder wants input there is no more of.
                    if (st.avail_in == 0 && raw_eof_ && ++idle >= 2) return fail(kTruncated);
                    if (st.avail_in > 0 && ++idle >= 2) return fail(kBadData);
                } else {
                    idle = 0;
                }
                // Returns as soon as any output exists, even if short of cap; the loop continues
                // only when a call produced nothing.
                if (made > 0) {
                    unchecked_out_ += made;
                    // Once 32 MiB have come out since the last check, the stop check is asked; if
                    // it says stop, kStopped is returned in place of the byte count.
                    if (unchecked_out_ >= kCheckBytes) {
                        unchecked_out_ = 0;
                        if (stop_()) return kStopped;
                    }
                    return static_cast<long>(made);
                }
                break;
            }

            case Member::Between: {
                // Another member, zero padding, or the end.
                if (st.avail_in < 2 && !raw_eof_) {
                    const long r = refill();
                    if (r < 0) return r;
                    break;
                }
                // Reached only at the end of the data, which is a clean end after a complete
                // member.
                if (st.avail_in == 0) {
                    member_ = Member::Done;
                    return 0;
                }
                // A single zero byte is enough to switch to padding, which then requires all the
                // rest to be zero.
                if (st.next_in[0] == 0) {
                    member_ = Member::Padding;
                    break;
                }
                // Fewer than two bytes here means only one byte is left at the end of the data,
                // too short to be a member.
                if (st.avail_in < 2 || st.next_in[0] != 0x1f || st.next_in[1] != 0x8b) return fail(kTrailing);
                member_ = Member::Header;
                break;
            }

            case Member::Padding: {
                const std::uint8_t* p = st.next_in;
                const std::uint8_t* const end = p + st.avail_in;
                while (p < end && *p == 0) ++p;
                // Every buffered byte must be zero; then input is refilled and checked until the
                // end of the data.
                if (p != end) return fail(kTrailing);
                st.avail_in = 0;
                if (raw_eof_) {
                    member_ = Member::Done;
                    return 0;
                }
                const long r = refill();
                if (r < 0) return r;
                break;
            }
        }
    }
}

}  // namespace corvane
