#include "common/structure_format.hpp"

#include "common/byte_source.hpp"

namespace corvane {

void FormatSniffer::feed(const char* p, std::size_t n) noexcept {
    static constexpr char kWord[] = "data_";
    for (std::size_t i = 0; i < n && state_ != State::Done; ++i) {
        const char c = p[i];
        switch (state_) {
            case State::Leading:
                if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
                if (c == '#') {
                    state_ = State::Comment;
                    break;
                }
                state_ = State::Word;
                matched_ = 0;
                [[fallthrough]];
            case State::Word: {
                const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
                if (lower != kWord[matched_]) {
                    state_ = State::Done;
                } else if (++matched_ == 5) {
                    cif_ = true;
                    state_ = State::Done;
                }
                break;
            }
            case State::Comment:
                if (c == '\n') state_ = State::Leading;
                break;
            case State::Done:
                break;
        }
    }
}

Outcome<StructureFormat> detect_structure_format(std::string_view path, const StopCheck& stop) {
    auto opened = ByteSource::open(path, stop);
    if (!opened) return std::move(opened).failure();
    ByteSource& source = opened.value();
    FormatSniffer sniffer;
    char buf[4096];
    long got = 0;
    while (!sniffer.decided() && (got = source.read(buf, sizeof buf)) > 0) {
        sniffer.feed(buf, static_cast<std::size_t>(got));
    }
    if (got < 0) return source.failure(got);
    return sniffer.format();
}

}  // namespace corvane
