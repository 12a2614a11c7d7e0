// Arbitrary bytes through the byte source that every file reader uses. The
// first byte picks how many bytes each underlying read may deliver and how
// much each caller read asks for; the decoded bytes and the failure must not
// depend on either.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_source.hpp"

namespace {
// All the bytes, or the failure message after a "!" (a decoded byte cannot start it twice).
std::string drain(corvane::ByteSource s, std::size_t cap) {
    std::string out;
    char buf[4096];
    for (;;) {
        const long got = s.read(buf, cap);
        if (got < 0) return "!!" + s.failure(got).message;
        if (got == 0) return out;
        if (static_cast<std::size_t>(got) > cap) __builtin_trap();
        out.append(buf, static_cast<std::size_t>(got));
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string whole = drain(corvane::ByteSource::over(bytes), 4096);
    const std::string pieces =
        drain(corvane::ByteSource::over(bytes, 1 + data[0] % 13), 1 + (data[0] >> 4));
    if (whole != pieces) __builtin_trap();
    // A file without both magic bytes reads as itself.
    const bool gz = bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
    if (!gz && whole != bytes) __builtin_trap();
    return 0;
}
