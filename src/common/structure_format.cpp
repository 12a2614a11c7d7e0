/*
 * Decides between PDB and mmCIF from the first bytes of an input while still letting the whole
 * input be read in a single pass. FormatSniffer is a byte-at-a-time state machine: it skips blanks
 * and '#' comment lines, then matches "data_" without regard to case. SniffedSource::sniff reads
 * 4096-byte blocks, keeps each one in head_ and feeds it to the sniffer until it decides or the
 * data ends. fill() then serves head_ before the rest of the source.
 */
#include "common/structure_format.hpp"

#include <algorithm>
#include <cstring>

namespace corvane {

void FormatSniffer::feed(const char* p, std::size_t n) noexcept {
    static constexpr char kWord[] = "data_";
    // Scanning stops once Done is reached, so the rest of a block is not looked at; those bytes
    // are still kept in head_.
    for (std::size_t i = 0; i < n && state_ != State::Done; ++i) {
        const char c = p[i];
        switch (state_) {
            case State::Leading:
                if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
                if (c == '#') {
                    state_ = State::Comment;
                    break;
                }
                // The first character that is neither blank nor '#' starts the word and falls
                // through to be matched at once.
                state_ = State::Word;
                matched_ = 0;
                [[fallthrough]];
            case State::Word: {
                // Only A-Z are folded, so for example " Data_" matches: the blank is skipped, 'D'
                // becomes 'd', and '_' brings matched_ to 5.
                const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
                if (lower != kWord[matched_]) {
                    // Any mismatch decides PDB, since cif_ stays false.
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

Outcome<StructureFormat> SniffedSource::sniff() {
    FormatSniffer sniffer;
    char buf[4096];
    while (!sniffer.decided()) {
        const long got = source_.read(buf, sizeof buf);
        // A negative count is an error code, which the source turns into the failure.
        if (got < 0) return source_.failure(got);
        // End of data before a decision leaves cif_ false, so the answer is PDB.
        if (got == 0) break;
        head_.append(buf, static_cast<std::size_t>(got));
        sniffer.feed(buf, static_cast<std::size_t>(got));
    }
    return sniffer.format();
}

long SniffedSource::read(char* dst, std::size_t cap) {
    if (given_ < head_.size()) {
        const std::size_t n = std::min(cap, head_.size() - given_);
        std::memcpy(dst, head_.data() + given_, n);
        given_ += n;
        // Once head_ has been fully handed out its memory is freed, and later reads go straight to
        // source_.
        if (given_ == head_.size()) std::string().swap(head_), given_ = 0;
        return static_cast<long>(n);
    }
    return source_.read(dst, cap);
}

Fill SniffedSource::fill() noexcept {
    // The Fill holds this pointer, so the SniffedSource must outlive it.
    return Fill{this, [](void* c, char* dst, std::size_t cap) { return static_cast<SniffedSource*>(c)->read(dst, cap); },
                [](void* c, long code) { return static_cast<SniffedSource*>(c)->source_.failure(code); }};
}

}  // namespace corvane
