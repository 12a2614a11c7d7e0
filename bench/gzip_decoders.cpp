// How the gzip decompressor was chosen: the three Debian-packaged libraries on
// one .gz file, in plain C++ with no Python.
//   zlib and ISA-L: streamed as the readers stream (256 KiB of input at a
//   time into a 64 KiB output buffer);
//   libdeflate: it has no streaming API, so the whole compressed file and an
//   output buffer of the whole decompressed size are held at once.
// Build: g++ -O2 -std=c++20 bench/gzip_decoders.cpp -o bench/out/gzip_decoders -lz -lisal -ldeflate
// Run:   bench/out/gzip_decoders bench/out/one_model_1000000.pdb.gz
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
std::vector<unsigned char> slurp(const char* path) {
    std::vector<unsigned char> v;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return v;
    unsigned char b[1 << 16];
    std::size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) v.insert(v.end(), b, b + n);
    std::fclose(f);
    return v;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr std::size_t kIn = 256 << 10, kOut = 64 << 10;

std::size_t with_zlib(const std::vector<unsigned char>& in) {
    std::vector<unsigned char> out(kOut);
    z_stream s{};
    inflateInit2(&s, 16 + 15);
    std::size_t total = 0, at = 0;
    for (int r = Z_OK; r != Z_STREAM_END;) {
        if (s.avail_in == 0) {
            const std::size_t n = std::min(kIn, in.size() - at);
            s.next_in = const_cast<unsigned char*>(in.data() + at);
            s.avail_in = static_cast<unsigned>(n);
            at += n;
        }
        s.next_out = out.data();
        s.avail_out = kOut;
        r = inflate(&s, Z_NO_FLUSH);
        if (r < 0 && r != Z_BUF_ERROR) return 0;
        total += kOut - s.avail_out;
    }
    inflateEnd(&s);
    return total;
}

std::size_t with_isal(const std::vector<unsigned char>& in) {
    std::vector<unsigned char> out(kOut);
    auto st = std::make_unique<inflate_state>();
    isal_inflate_init(st.get());
    st->crc_flag = ISAL_GZIP;
    std::size_t total = 0, at = 0;
    while (st->block_state != ISAL_BLOCK_FINISH) {
        if (st->avail_in == 0) {
            const std::size_t n = std::min(kIn, in.size() - at);
            st->next_in = const_cast<unsigned char*>(in.data() + at);
            st->avail_in = static_cast<std::uint32_t>(n);
            at += n;
        }
        st->next_out = out.data();
        st->avail_out = kOut;
        if (isal_inflate(st.get()) < 0) return 0;
        total += kOut - st->avail_out;
    }
    return total;
}

std::size_t with_libdeflate(const std::vector<unsigned char>& in) {
    // The gzip trailer states the decompressed size (mod 2^32) of a one-member file.
    const std::size_t size = in[in.size() - 4] | in[in.size() - 3] << 8 | in[in.size() - 2] << 16 |
                             std::size_t{in[in.size() - 1]} << 24;
    std::vector<unsigned char> out(size);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::size_t got = 0;
    const int r = libdeflate_gzip_decompress(d, in.data(), in.size(), out.data(), out.size(), &got);
    libdeflate_free_decompressor(d);
    return r == LIBDEFLATE_SUCCESS ? got : 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto in = slurp(argv[1]);
    if (in.size() < 18) return 2;
    struct { const char* name; std::size_t (*fn)(const std::vector<unsigned char>&); } runs[] = {
        {"zlib (streamed)", with_zlib}, {"ISA-L (streamed)", with_isal}, {"libdeflate (whole buffer)", with_libdeflate}};
    for (const auto& r : runs) {
        std::vector<double> t;
        std::size_t n = 0;
        for (int i = 0; i < 5; ++i) {
            const double t0 = now();
            n = r.fn(in);
            t.push_back(now() - t0);
        }
        std::sort(t.begin(), t.end());
        std::printf("%-26s %.3f s median of 5, %zu bytes out\n", r.name, t[2], n);
    }
}
