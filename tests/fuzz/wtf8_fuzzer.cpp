// For any bytes, decoding either refuses them or gives units that encode
// back to the same bytes: no name has two byte forms. For the same bytes
// taken as UTF-16 units, the round trip is exact.
#include "oracle.h"
#include "wtf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> encoded(const std::vector<char16_t>& units) {
    std::vector<unsigned char> bytes(wtf8_from_utf16(units.data(), units.size(), nullptr));
    require(wtf8_from_utf16(units.data(), units.size(), bytes.data()) == bytes.size(), "encoding twice agrees");
    return bytes;
}

std::vector<char16_t> decoded(const unsigned char* bytes, std::size_t size, bool& exact) {
    std::vector<char16_t> units(utf16_from_wtf8(bytes, size, nullptr, exact));
    bool stored_exact = false;
    require(utf16_from_wtf8(bytes, size, units.data(), stored_exact) == units.size(), "decoding twice agrees");
    require(stored_exact == exact, "decoding twice judges alike");
    return units;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool exact = false;
    const std::vector<char16_t> units = decoded(data, size, exact);
    require(units.size() <= size, "no more units than bytes");
    if (exact) {
        const std::vector<unsigned char> again = encoded(units);
        require(again.size() == size && (size == 0 || std::memcmp(again.data(), data, size) == 0),
                "decoded bytes encode back");
    }

    std::vector<char16_t> text(size / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    }
    const std::vector<unsigned char> form = encoded(text);
    bool form_exact = false;
    const std::vector<char16_t> back = decoded(form.data(), form.size(), form_exact);
    require(form_exact && back == text, "units go there and back");
    // A writer that holds back a cut tail and sends the rest loses nothing.
    for (std::size_t cut = form.size() < 4 ? 0 : form.size() - 4; cut <= form.size(); ++cut) {
        const std::size_t tail = wtf8_cut_tail(form.data(), cut);
        require(tail <= 3 && tail <= cut, "a tail fits in what was given");
        bool head_exact = false;
        decoded(form.data(), cut - tail, head_exact);
        require(head_exact, "what is sent before a held-back tail is whole");
    }
    return 0;
}
