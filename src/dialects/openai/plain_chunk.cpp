#include "dialects/openai/plain_chunk.hpp"

#include "base/hex.hpp"
#include "base/swar.hpp"
#include "base/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace qvn::dialects::openai::compatible {
namespace {

// Keys of one object, to refuse a repeated one (the full reader keeps the last; leaving those
// texts to it keeps one answer for them). An object with more keys is left to it as well.
class SeenKeys {
public:
    bool add(std::string_view key) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (sizes_[i] == key.size() && std::memcmp(starts_[i], key.data(), key.size()) == 0) return false;
        }
        if (count_ == kMost) return false;
        starts_[count_] = key.data();
        sizes_[count_++] = key.size();
        return true;
    }

private:
    static constexpr std::size_t kMost = 16;
    // Left unset past `count_`: an object of a chunk is read once, and zeroing these for each one
    // cost more than reading its keys.
    const char* starts_[kMost];
    std::size_t sizes_[kMost];
    std::size_t count_ = 0;
};

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Bytes a plain run stops at: the quote, the backslash, control bytes, and every byte from
// `high` up.
constexpr std::array<bool, 256> stops_from(std::size_t high) {
    std::array<bool, 256> stop{};
    for (std::size_t c = 0; c < 0x20; ++c) stop[c] = true;
    for (std::size_t c = high; c < 0x100; ++c) stop[c] = true;
    stop['"'] = true;
    stop['\\'] = true;
    return stop;
}

// A string's run also stops at the bytes of multi-byte sequences (checked one sequence at a time).
constexpr std::array<bool, 256> kStringStop = stops_from(0x80);
// A key's run at what no plain key holds: DEL and bytes above ASCII as well.
constexpr std::array<bool, 256> kKeyStop = stops_from(0x7F);

constexpr bool word_has_string_stop(std::uint64_t w) noexcept {
    return (swar::below(w, 0x20) | swar::high(w) | swar::equal(w, '"') | swar::equal(w, '\\')) != 0;
}

// Every reading step answers false for text it does not take; the caller then gives up on the
// whole chunk.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text), at_(0) {}

    // The loops work on a local copy of the position: the text is read through `char`, which
    // may alias the member, so the member itself would be stored and reloaded every byte.
    void skip_space() {
        std::size_t at = at_;
        while (at < text_.size()) {
            const char c = text_[at];
            // Most provider JSON has no space between tokens: one test answers for those.
            if (static_cast<unsigned char>(c) > ' ' || (c != ' ' && c != '\n' && c != '\r' && c != '\t')) break;
            ++at;
        }
        at_ = at;
    }
    bool at_end() {
        skip_space();
        return at_ == text_.size();
    }
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        skip_space();
        if (at_ == text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool next_is(char c) {
        if (at_ < text_.size() && text_[at_] == c) return true;
        skip_space();
        return at_ < text_.size() && text_[at_] == c;
    }

    // An object whose members `member(key)` reads, the key being plain printable ASCII.
    template <class Member>
    bool object(Member&& member) {
        if (!take('{')) return false;
        if (take('}')) return true;
        SeenKeys seen;
        do {
            std::string_view key;
            if (!plain_key(key) || !seen.add(key) || !take(':')) return false;
            skip_space();
            if (!member(key)) return false;
        } while (take(','));
        return take('}');
    }

    // A string; decoded into `out` when given.
    bool string(std::string* out) {
        if (!take('"')) return false;
        std::size_t run = at_;
        const std::size_t size = text_.size();
        const char* data = text_.data();
        while (at_ < size) {
            std::size_t at = at_;
            while (size - at >= 8 && !word_has_string_stop(swar::load(data + at))) at += 8;
            while (at < size && !kStringStop[static_cast<unsigned char>(data[at])]) ++at;
            at_ = at;
            if (at_ == size) break;
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                if (out) out->append(text_.data() + run, at_ - run);
                ++at_;
                return true;
            }
            if (c == '\\') {
                if (out) out->append(text_.data() + run, at_ - run);
                ++at_;
                if (!escape(out)) return false;
                run = at_;
            } else if (c >= 0x80) {
                if (!utf8::next_scalar(text_, at_)) return false;
            } else {
                return false;  // a control byte
            }
        }
        return false;
    }

    // A string, number, true, false or null, read and dropped.
    bool scalar() {
        skip_space();
        if (at_ == text_.size()) return false;
        const char c = text_[at_];
        if (c == '"') return string(nullptr);
        if (c == 't') return word("true");
        if (c == 'f') return word("false");
        if (c == 'n') return word("null");
        return number();
    }

    bool null() {
        skip_space();
        return word("null");
    }

    // Text or null; `out` holds the text.
    bool text_or_null(std::optional<std::string>& out) {
        if (next_is('"')) {
            out.emplace();
            return string(&*out);
        }
        out.reset();
        return null();
    }

private:
    bool word(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }

    // Integers and plain decimals of modest length; exponents and long digit runs are left to
    // the full reader, which decides on their range.
    bool number() {
        constexpr std::size_t kMaxDigits = 30;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        const std::size_t whole = digits(kMaxDigits);
        if (whole == 0 || whole > kMaxDigits) return false;
        if (whole > 1 && text_[at_ - whole] == '0') return false;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            const std::size_t fraction = digits(kMaxDigits);
            if (fraction == 0 || fraction > kMaxDigits) return false;
        }
        return at_ == text_.size() || (text_[at_] != 'e' && text_[at_] != 'E');
    }

    std::size_t digits(std::size_t most) {
        const std::size_t start = at_;
        std::size_t at = start;
        while (at < text_.size() && text_[at] >= '0' && text_[at] <= '9' && at - start <= most) ++at;
        at_ = at;
        return at - start;
    }

    bool plain_key(std::string_view& key) {
        if (!take('"')) return false;
        const std::size_t start = at_;
        const char* data = text_.data();
        const std::size_t size = text_.size();
        std::size_t at = start;
        while (at < size && !kKeyStop[static_cast<unsigned char>(data[at])]) ++at;
        if (at == size || data[at] != '"') return false;
        key = std::string_view(data + start, at - start);
        at_ = at + 1;
        return true;
    }

    bool hex4(std::uint32_t& code) {
        if (text_.size() - at_ < 4) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex::digit_value(text_[at_++]);
            if (digit < 0) return false;
            code = (code << 4) | static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // After a backslash. A surrogate must come as a whole pair.
    bool escape(std::string* out) {
        if (at_ == text_.size()) return false;
        char plain = 0;
        switch (text_[at_++]) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                std::uint32_t code = 0;
                if (!hex4(code)) return false;
                if (code >= 0xDC00 && code <= 0xDFFF) return false;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_utf8(*out, code);
                return true;
            }
            default: return false;
        }
        if (out) *out += plain;
        return true;
    }

    std::string_view text_;
    std::size_t at_;
};

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        if (key == name) return true;
    }
    return false;
}

bool read_delta(Scanner& in, PlainChunk& chunk) {
    return in.object([&](std::string_view key) {
        if (key == "content") {
            std::optional<std::string> content;
            if (!in.text_or_null(content)) return false;
            chunk.content = content ? std::move(*content) : std::string();
            return true;
        }
        // Content of these kinds makes events of its own: the full reader takes the chunk.
        if (is_one_of(key, {"refusal", "reasoning_content", "reasoning", "tool_calls", "images"})) return in.null();
        return in.scalar();
    });
}

bool read_choice(Scanner& in, PlainChunk& chunk) {
    bool delta = false;
    const bool read = in.object([&](std::string_view key) {
        if (key == "delta") {
            delta = true;
            return read_delta(in, chunk);
        }
        if (key == "finish_reason") return in.text_or_null(chunk.finish_reason);
        return in.scalar();
    });
    return read && delta;
}

}  // namespace

std::optional<PlainChunk> read_plain_chunk(std::string_view text) {
    Scanner in(text);
    PlainChunk chunk;
    bool choices = false;
    const bool read = in.object([&](std::string_view key) {
        if (key == "choices") {
            choices = true;
            if (!in.take('[')) return false;
            if (in.take(']')) return true;
            chunk.has_choice = true;
            return read_choice(in, chunk) && in.take(']');
        }
        if (key == "usage" || key == "error") return in.null();
        if (key == "service_tier") return in.text_or_null(chunk.service_tier);
        if (key == "provider") return false;
        return in.scalar();
    });
    if (!read || !choices || !in.at_end()) return std::nullopt;
    return chunk;
}

}  // namespace qvn::dialects::openai::compatible
