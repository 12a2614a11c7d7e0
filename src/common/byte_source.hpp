// The bytes of an input file as the readers see them: the file's own bytes,
// or, when it starts with the gzip magic bytes (whatever its name), the
// decompressed bytes of every gzip member in it. Decompression streams
// through fixed buffers, so memory stays bounded whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/file_input.hpp"
#include "common/outcome.hpp"
#include "common/stop.hpp"

struct inflate_state;

namespace corvane {

class ByteSource {
public:
    // What read() returns when the StopCheck says stop.
    static constexpr long kStopped = StoppableRead::kStopped;

    // Opens the file at `path`. Nothing is read yet.
    static Outcome<ByteSource> open(std::string_view path, const StopCheck& stop = {});
    // The same rules over bytes held in memory, handed over at most
    // `max_read` at a time, as a pipe would (for tests and fuzzing).
    static ByteSource over(std::string_view data, std::size_t max_read = SIZE_MAX);

    ByteSource(ByteSource&& other) noexcept;
    ByteSource& operator=(ByteSource&&) = delete;
    ByteSource(const ByteSource&) = delete;
    ~ByteSource();

    // Up to `cap` bytes into dst: how many (0 at the end of the data), kStopped,
    // or another negative value on failure, which failure() then describes.
    long read(char* dst, std::size_t cap);

    // The failure behind a negative read() result.
    Failure failure(long code) const;

    // Size in bytes of the opened file when it is a regular file, else -1 (a
    // pipe, a device, bytes in memory). For a gzip file this is the
    // compressed size, so only a hint for sizing buffers.
    long long file_size() const noexcept;

private:
    enum class Mode : std::uint8_t { Unknown, Plain, Gzip };
    enum class Member : std::uint8_t { Header, Inside, Between, Padding, Done };
    struct Inflater;

    ByteSource(int fd, const StopCheck& stop) noexcept;

    long raw_read(char* dst, std::size_t cap);
    long sniff();
    long read_gzip(char* dst, std::size_t cap);
    long refill();
    long read_header();
    long header_byte(std::uint8_t& b, std::uint32_t& crc);
    long fail(const char* message);

    int fd_ = -1;
    StoppableRead read_;
    StopCheck stop_;
    std::string_view memory_;  // the data when there is no file
    std::size_t max_read_ = SIZE_MAX;

    Mode mode_ = Mode::Unknown;
    unsigned char head_[2] = {0, 0};  // the first bytes, read to tell gzip from plain
    std::size_t head_len_ = 0;
    std::size_t head_given_ = 0;      // of a plain file's first bytes, how many read() handed out

    std::unique_ptr<Inflater> gz_;
    Member member_ = Member::Header;
    bool raw_eof_ = false;
    std::size_t unchecked_out_ = 0;  // bytes decompressed since the last stop check
    const char* error_ = nullptr;  // the decoding failure, once there is one
};

}  // namespace corvane
