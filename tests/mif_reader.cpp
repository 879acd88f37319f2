/*
 * Reads a MIF file in two passes. The tokenizer checks line ends and cuts the bytes into words and
 * punctuation, with line numbers and comments attached; the parser then walks that list once,
 * through header, CONTENT, BEGIN, entries and END; in that order. Both report a problem as a
 * message and success as an empty string, and the first problem ends the reading. The header comes
 * before the entries because its depth, width and radixes decide which addresses and values are
 * accepted.
 */
#include "mif_reader.h"

#include <cctype>
#include <cstddef>
#include <strings.h>

namespace {

struct token {
    std::string text;
    std::size_t line;
    std::string comment; // a % comment that follows it on the same line
};

// Takes an unsigned char because std::isalnum is undefined for most negative values. The
// underscore keeps ADDRESS_RADIX one word.
bool is_word_byte(unsigned char byte) { return std::isalnum(byte) != 0 || byte == '_'; }

std::string tokenize(const std::string& bytes, std::vector<token>& tokens) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        // CR and LF are consumed as a pair, so an LF that the loop meets by itself had no CR
        // before it.
        if (byte == '\r') {
            if (i + 1 >= bytes.size() || bytes[i + 1] != '\n') {
                return "line " + std::to_string(line) + ": CR without LF";
            }
            i += 2;
            ++line;
        } else if (byte == '\n') {
            return "line " + std::to_string(line) + ": LF without CR";
        } else if (byte == ' ' || byte == '\t') {
            ++i;
        } else if (byte == '%') {
            // The next % closes the comment, whatever it was meant to show: in "% % %" the first
            // two pair up and the third opens a new comment.
            const std::size_t end = bytes.find('%', i + 1);
            if (end == std::string::npos) {
                return "line " + std::to_string(line) + ": comment never closed";
            }
            const std::string text = bytes.substr(i + 1, end - i - 1);
            if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) {
                return "line " + std::to_string(line) + ": comment runs over the line end";
            }
            // A comment goes to the last token before it on its line. One that opens a line is
            // dropped, and a second one after the same token replaces the first.
            if (!tokens.empty() && tokens.back().line == line) {
                tokens.back().comment = text;
            }
            i = end + 1;
        } else if (bytes.compare(i, 2, "--") == 0) {
            while (i < bytes.size() && bytes[i] != '\r' && bytes[i] != '\n') {
                ++i;
            }
        } else if (bytes.compare(i, 2, "..") == 0) {
            tokens.push_back({"..", line, ""});
            i += 2;
        } else if (byte == '=' || byte == ';' || byte == ':' || byte == '[' || byte == ']') {
            tokens.push_back({std::string(1, static_cast<char>(byte)), line, ""});
            ++i;
        } else if (is_word_byte(byte)) {
            std::size_t end = i;
            while (end < bytes.size() && is_word_byte(static_cast<unsigned char>(bytes[end]))) {
                ++end;
            }
            tokens.push_back({bytes.substr(i, end - i), line, ""});
            i = end;
        } else {
            return "line " + std::to_string(line) + ": unexpected byte " + std::to_string(byte);
        }
    }
    // Empty input passes here, and the parser then answers "no CONTENT".
    if (!bytes.empty() && bytes.back() != '\n') {
        return "the last line has no line end";
    }
    return "";
}

// Gives 0 for an unknown name, so the parser can use 0 both for a bad radix and for one not set
// yet.
unsigned radix_of(const std::string& name) {
    if (strcasecmp(name.c_str(), "HEX") == 0) {
        return 16;
    }
    if (strcasecmp(name.c_str(), "DEC") == 0 || strcasecmp(name.c_str(), "UNS") == 0) {
        return 10;
    }
    if (strcasecmp(name.c_str(), "OCT") == 0) {
        return 8;
    }
    if (strcasecmp(name.c_str(), "BIN") == 0) {
        return 2;
    }
    return 0;
}

// Builds the value digit by digit: "1F" in radix 16 gives 1, then 1 * 16 + 15 = 31. An empty word
// fails, and so does a digit too large for the radix, such as A in decimal.
bool parse_number(const std::string& text, unsigned radix, unsigned long& value) {
    value = 0;
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            digit = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        } else {
            return false;
        }
        // The limit is tested before the multiplication, so a result can still exceed 32 bits;
        // callers apply their own bounds.
        if (digit >= radix || value > 0xffffffffUL) {
            return false;
        }
        value = value * radix + digit;
    }
    return true;
}

// Holds references to the tokens and the image, so both must outlive it. The position only moves
// forward, so an object is good for one run.
class parser {
public:
    parser(const std::vector<token>& tokens, mif_image& image) : tokens_(tokens), image_(image) {}

    std::string run() {
        unsigned address_radix = 0;
        unsigned data_radix = 0;
        while (!at_keyword("CONTENT")) {
            if (at_end()) {
                return "no CONTENT";
            }
            const std::string key = next().text;
            if (!expect("=")) {
                return error_;
            }
            const std::string value = next().text;
            if (!expect(";")) {
                return error_;
            }
            unsigned long number = 0;
            // DEPTH and WIDTH are decimal whatever the radix lines say. Zero means not set yet, so
            // a repeated setting drops to the "bad header line" message, as an unknown key or a
            // value out of range does.
            if (strcasecmp(key.c_str(), "DEPTH") == 0 && image_.depth == 0 && parse_number(value, 10, number) &&
                number > 0 && number <= 65536) {
                image_.depth = static_cast<unsigned>(number);
            } else if (strcasecmp(key.c_str(), "WIDTH") == 0 && image_.width == 0 && parse_number(value, 10, number) &&
                       number > 0 && number <= 32) {
                image_.width = static_cast<unsigned>(number);
            } else if (strcasecmp(key.c_str(), "ADDRESS_RADIX") == 0 && address_radix == 0 && radix_of(value) != 0) {
                address_radix = radix_of(value);
            } else if (strcasecmp(key.c_str(), "DATA_RADIX") == 0 && data_radix == 0 && radix_of(value) != 0) {
                data_radix = radix_of(value);
            } else {
                return "bad header line: " + key + (" = " + value);
            }
        }
        if (image_.depth == 0 || image_.width == 0) {
            return "DEPTH and WIDTH are both required";
        }
        // Either radix line may be left out, and hexadecimal then applies.
        address_radix = address_radix == 0 ? 16 : address_radix;
        data_radix = data_radix == 0 ? 16 : data_radix;
        ++position_;
        if (!at_keyword("BEGIN")) {
            return "no BEGIN after CONTENT";
        }
        ++position_;
        // Sized before the entries are read, since they write by index after checking only against
        // the depth.
        image_.cells.assign(image_.depth, -1);
        while (!at_keyword("END")) {
            if (at_end()) {
                return "no END";
            }
            std::string entry = parse_entry(address_radix, data_radix);
            if (!entry.empty()) {
                return entry;
            }
        }
        ++position_;
        if (!expect(";")) {
            return error_;
        }
        if (!at_end()) {
            return "line " + std::to_string(tokens_[position_].line) + ": text after END;";
        }
        return "";
    }

private:
    bool at_end() const { return position_ >= tokens_.size(); }
    bool at_keyword(const char* keyword) const {
        return !at_end() && strcasecmp(tokens_[position_].text.c_str(), keyword) == 0;
    }
    const token& next() {
        static const token none{"", 0, ""};
        return at_end() ? none : tokens_[position_++];
    }
    // Moves on only after a match; otherwise the position stays and error_ holds the message to
    // return. Unlike at_keyword, it compares case exactly.
    bool expect(const char* text) {
        if (!at_end() && tokens_[position_].text == text) {
            ++position_;
            return true;
        }
        error_ = "line " + std::to_string(at_end() ? 0 : tokens_[position_].line) + ": expected " + text;
        return false;
    }

    std::string address(const token& word, unsigned radix, unsigned& value) {
        unsigned long number = 0;
        if (!parse_number(word.text, radix, number) || number >= image_.depth) {
            return "line " + std::to_string(word.line) + ": bad address " + word.text;
        }
        value = static_cast<unsigned>(number);
        return "";
    }

    // Reads one entry, for a single address or a range in brackets. Entries write in file order,
    // so a range can fill the memory and later entries replace parts of it.
    std::string parse_entry(unsigned address_radix, unsigned data_radix) {
        unsigned first = 0;
        unsigned last = 0;
        const bool range = at_keyword("[");
        std::string problem;
        if (range) {
            ++position_;
            problem = address(next(), address_radix, first);
            if (problem.empty() && !expect("..")) {
                return error_;
            }
            if (problem.empty()) {
                problem = address(next(), address_radix, last);
            }
            if (problem.empty() && (!expect("]") || last < first)) {
                // A matched bracket leaves error_ empty, so an empty error_ here means that last
                // is below first.
                return error_.empty() ? "range runs backwards" : error_;
            }
        } else {
            problem = address(next(), address_radix, first);
        }
        if (!problem.empty()) {
            return problem;
        }
        if (!expect(":")) {
            return error_;
        }
        std::vector<unsigned long> values;
        while (!at_end() && tokens_[position_].text != ";") {
            const token& word = next();
            unsigned long value = 0;
            // With a width of 8 the bound is 1 << 8 = 256, so hex ff is the largest value taken.
            if (!parse_number(word.text, data_radix, value) || value >= (1UL << image_.width)) {
                return "line " + std::to_string(word.line) + ": bad value " + word.text;
            }
            values.push_back(value);
        }
        if (values.empty()) {
            return "an entry without a value";
        }
        const token& end = tokens_[position_];
        if (!expect(";")) {
            return error_;
        }
        if (range) {
            // The values repeat over the range: 1 2 over addresses 0 to 4 gives 1 2 1 2 1. A range
            // records neither entry addresses nor its comment.
            for (unsigned a = first; a <= last; ++a) {
                image_.cells[a] = static_cast<int>(values[(a - first) % values.size()]);
            }
            return "";
        }
        // Values go to consecutive addresses. With a depth of 256, three values from hex fe give
        // 254 + 3 = 257 and are refused before a cell is written.
        if (first + values.size() > image_.depth) {
            return "values run past the depth";
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            image_.cells[first + i] = static_cast<int>(values[i]);
            image_.entry_addresses.push_back(static_cast<unsigned>(first + i));
        }
        // The tokenizer hangs a comment on the token before it, so in "0000 : 48; % H %" the
        // semicolon carries " H ".
        image_.comments[first] = end.comment;
        return "";
    }

    const std::vector<token>& tokens_;
    mif_image& image_;
    std::size_t position_ = 0;
    std::string error_;
};

} // namespace

std::string read_mif(const std::string& bytes, mif_image& image) {
    // Clears what an earlier call left, since the parser takes a depth or width of 0 as not set.
    // After a failure the image may be partly filled.
    image = mif_image();
    std::vector<token> tokens;
    std::string problem = tokenize(bytes, tokens);
    if (!problem.empty()) {
        return problem;
    }
    return parser(tokens, image).run();
}
