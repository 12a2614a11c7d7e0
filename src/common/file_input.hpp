// Reading a file the way the streaming readers do: opened by path, read with
// read(2), and answering a StopCheck so that a long or blocked read can be
// ended by the caller.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "common/outcome.hpp"
#include "common/stop.hpp"

namespace corvane {

// Opens `path` read-only and returns the descriptor, which the caller closes.
// A NUL in the path is a file failure. A signal that interrupts a blocking
// open (a FIFO without a writer) lets `stop` decide whether to go on.
inline Outcome<int> open_for_reading(std::string_view path, const StopCheck& stop) {
    if (path.find('\0') != std::string_view::npos) return file_failure(kNulInPath);
    const std::string name(path);
    for (;;) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EINTR) return os_failure(errno);
        if (stop()) return stopped_failure();
    }
}

// read(2) that asks its StopCheck before every 32 MiB of data and whenever a
// signal interrupts a blocking read.
class StoppableRead {
public:
    // What a read returns when the check says stop (any other negative value is -errno).
    static constexpr long kStopped = std::numeric_limits<long>::min();

    explicit StoppableRead(const StopCheck& stop) noexcept : stop_(stop) {}

    // Bytes read from fd into dst[0, cap) (0 at the end of the data), -errno, or kStopped.
    long operator()(int fd, char* dst, std::size_t cap) {
        if (unchecked_ >= kCheckBytes) {
            unchecked_ = 0;
            if (stop_()) return kStopped;
        }
        for (;;) {
            const ssize_t n = ::read(fd, dst, cap);
            if (n >= 0) {
                unchecked_ += static_cast<std::size_t>(n);
                return static_cast<long>(n);
            }
            if (errno != EINTR) return -static_cast<long>(errno);
            if (stop_()) return kStopped;
        }
    }

private:
    static constexpr std::size_t kCheckBytes = std::size_t{32} << 20;
    StopCheck stop_;
    std::size_t unchecked_ = 0;  // bytes read since the last check
};

}  // namespace corvane
