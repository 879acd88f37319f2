// The name codec, tested natively on every platform: Windows uses it, but
// it is plain computation.
#include "wtf8.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using units = std::u16string;
using bytes = std::string;

// Encodes in two passes: a null target only measures, then the second call fills a string of
// exactly that size. Both calls must agree on the size, or the buffer would be the wrong length.
bytes encoded(const units& text) {
    bytes result(wtf8_from_utf16(text.data(), text.size(), nullptr), '\0');
    const std::size_t stored =
        wtf8_from_utf16(text.data(), text.size(), reinterpret_cast<unsigned char*>(result.data()));
    EXPECT_EQ(stored, result.size());
    return result;
}

// The units of the bytes, or nothing where they are no WTF-8.
struct decoding {
    // False when some byte was refused. The text is filled even then, with U+FFFD in place of
    // refused bytes, so tests can look at both.
    bool exact;
    units text;
};

// Decodes in the same two passes, measuring first and storing second, and checks that the passes
// agree on the size as well as on exactness.
decoding decoded(const bytes& text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    bool exact = false;
    units result(utf16_from_wtf8(data, text.size(), nullptr, exact), u'\0');
    // Starts as the opposite of the first answer, so the check below passes only if the second
    // call really sets the flag.
    bool stored_exact = !exact;
    EXPECT_EQ(utf16_from_wtf8(data, text.size(), result.data(), stored_exact), result.size());
    EXPECT_EQ(stored_exact, exact);
    return {exact, result};
}

// One text in both forms. The same row serves as input and as expectation, once in each direction.
struct codec_case {
    const char* name;
    units text;
    bytes form;
};

// GoogleTest finds this overload through the argument's namespace, so it must stay in the same
// namespace as the type. It prints the name in place of the raw fields.
void PrintTo(const codec_case& c, std::ostream* os) { *os << c.name; }

class wtf8_both_ways : public testing::TestWithParam<codec_case> {};

TEST_P(wtf8_both_ways, encodes_and_decodes_exactly) {
    EXPECT_EQ(encoded(GetParam().text), GetParam().form);
    const decoding back = decoded(GetParam().form);
    EXPECT_TRUE(back.exact);
    EXPECT_EQ(back.text, GetParam().text);
}

// A high surrogate directly followed by a low one is a single character: d83d dcbe is 0x10000 +
// (0x3d << 10) + 0xbe = 0x1f4be, stored as f0 9f 92 be. A surrogate in any other position takes
// three bytes of its own, so dc00 d800 gives six. Where a b follows an escape the literal is
// split, as the b would otherwise be taken for a hex digit.
INSTANTIATE_TEST_SUITE_P(
    forms, wtf8_both_ways,
    testing::Values(codec_case{"empty", u"", ""}, codec_case{"ascii", u"a/b.txt", "a/b.txt"},
                    codec_case{"two_bytes", u"\u00e9\u07ff", "\xc3\xa9\xdf\xbf"},
                    codec_case{"three_bytes", u"\u0800\u56fe\uffff", "\xe0\xa0\x80\xe5\x9b\xbe\xef\xbf\xbf"},
                    codec_case{"four_bytes", u"\U00010000\U0010ffff", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
                    codec_case{"lone_high_surrogate", units{u'a', 0xd800, u'b'},
                               "a\xed\xa0\x80"
                               "b"},
                    codec_case{"lone_low_surrogate", units{0xdfff}, "\xed\xbf\xbf"},
                    codec_case{"low_before_high_is_no_pair", units{0xdc00, 0xd800}, "\xed\xb0\x80\xed\xa0\x80"},
                    codec_case{"high_at_the_end", units{0xdbff}, "\xed\xaf\xbf"},
                    codec_case{"pair", units{0xd83d, 0xdcbe}, "\xf0\x9f\x92\xbe"},
                    // The units on either side of each surrogate range.
                    codec_case{"around_the_surrogates", units{0xd7ff, 0xe000}, "\xed\x9f\xbf\xee\x80\x80"},
                    // Each unit just outside a range, next to one that would
                    // make a pair with it were it inside.
                    codec_case{"below_high_before_low", units{0xd7ff, 0xdc00}, "\xed\x9f\xbf\xed\xb0\x80"},
                    codec_case{"first_low_before_low", units{0xdc00, 0xdfff}, "\xed\xb0\x80\xed\xbf\xbf"},
                    codec_case{"high_before_last_high", units{0xd800, 0xdbff}, "\xed\xa0\x80\xed\xaf\xbf"},
                    codec_case{"high_before_above_low", units{0xdbff, 0xe000}, "\xed\xaf\xbf\xee\x80\x80"},
                    codec_case{"first_high_last_low", units{0xd800, 0xdfff}, "\xf0\x90\x8f\xbf"},
                    codec_case{"last_high_first_low", units{0xdbff, 0xdc00}, "\xf4\x8f\xb0\x80"},
                    codec_case{"lone_first_low_last_high", units{0xdc00, 0xdbff}, "\xed\xb0\x80\xed\xaf\xbf"}),
    [](const testing::TestParamInfo<codec_case>& param) { return param.param.name; });

struct refused_case {
    const char* name;
    bytes form;
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

class wtf8_refuses : public testing::TestWithParam<refused_case> {};

// Refusal shows in two ways that must go together: the flag is false, and the text has at least
// one U+FFFD.
TEST_P(wtf8_refuses, what_is_no_wtf8) {
    const decoding back = decoded(GetParam().form);
    EXPECT_FALSE(back.exact);
    // What cannot be decoded still gives one unit for each byte it spends.
    EXPECT_NE(back.text.find(u'\ufffd'), units::npos);
}

// Each text has one valid form only. A surrogate pair must use the four-byte form, so two halves
// of three bytes each are refused, although either half alone is accepted. Overlong forms are
// refused too: c0 af and e0 80 af would both spell 2f, the slash, and e0 9f bf would spell 7ff,
// which fits in two bytes. f4 90 80 80 would be 110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(forms, wtf8_refuses,
                         testing::Values(refused_case{"encoded_pair", "\xed\xa0\x80\xed\xb0\x80"},
                                         refused_case{"encoded_pair_inside", "a\xed\xaf\xbf\xed\xbf\xbf"
                                                                             "b"},
                                         refused_case{"overlong_slash_in_two", "\xc0\xaf"},
                                         refused_case{"overlong_slash_in_three", "\xe0\x80\xaf"},
                                         refused_case{"overlong_7ff_in_three", "\xe0\x9f\xbf"},
                                         refused_case{"lead_c1", "\xc1\xbf"},
                                         refused_case{"overlong_in_four", "\xf0\x8f\xbf\xbf"},
                                         refused_case{"above_10ffff", "\xf4\x90\x80\x80"},
                                         refused_case{"lead_beyond_f4", "\xf5\x80\x80\x80"},
                                         refused_case{"continuation_first", "\x80"}, refused_case{"ff_byte", "a\xff"},
                                         refused_case{"cut_short", "\xe5\x9b"},
                                         refused_case{"cut_by_ascii", "\xe5\x9b"
                                                                      "a"}),
                         [](const testing::TestParamInfo<refused_case>& param) { return param.param.name; });

TEST(wtf8, refusal_keeps_what_is_whole_around_it) {
    // The high half of an encoded pair is refused byte by byte; the low half
    // then stands alone, as it would in any name.
    EXPECT_EQ(decoded("a\xed\xa0\x80\xed\xb0\x80").text, (units{u'a', 0xfffd, 0xfffd, 0xfffd, 0xdc00}));
    // After e0 the byte 80 is out of range, so e0 alone is refused. 80 and af then begin nothing
    // and are refused in turn, which gives three U+FFFD, and the slash behind them survives.
    EXPECT_EQ(decoded("\xe0\x80\xaf/").text, u"\ufffd\ufffd\ufffd/");
}

// The result counts the bytes at the end that begin a sequence but do not finish it. For x f0 9f
// 92 it is 3, as one more byte could complete the character. It is 0 for a complete sequence and
// for bytes that nothing could complete.
TEST(wtf8, a_tail_cut_in_a_sequence_is_held_back) {
    const struct {
        bytes text;
        std::size_t tail;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"a\xc3", 1},
        {"a\xc3\xa9", 0},
        {"\xe5", 1},
        {"\xe5\x9b", 2},
        {"\xe5\x9b\xbe", 0},
        {"x\xf0\x9f\x92", 3},
        {"\xf0\x9f\x92\xbe", 0},
        {"a\x80", 0}, // a stray continuation byte begins nothing to wait for
        {"a\xff", 0},
        // The lead bytes on either side of those that begin a sequence.
        {"a\xc1", 0},
        {"a\xc2", 1},
        {"a\xf4\x8f", 2},
        {"a\xf5", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wtf8_cut_tail(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size()), c.tail)
            << testing::PrintToString(c.text);
    }
}

// Each call is given less than its buffer holds: what lies past the size it
// is told must change nothing.
TEST(wtf8, reads_nothing_past_the_size_it_is_given) {
    const units pair{0xd83d, 0xdcbe};
    // With a size of 1 the high half stands alone and takes three bytes. Looking at the next unit
    // would find the pair and give four.
    EXPECT_EQ(wtf8_from_utf16(pair.data(), 1, nullptr), 3u);
    // Filled with zeros, so the check of stored[3] shows that nothing was written behind the three
    // bytes.
    unsigned char stored[8] = {};
    ASSERT_EQ(wtf8_from_utf16(pair.data(), 1, stored), 3u);
    EXPECT_EQ(bytes(reinterpret_cast<const char*>(stored), 3), "\xed\xa0\xbd");
    EXPECT_EQ(stored[3], 0);

    // The size is smaller than the buffer, and the bytes past it would change the answer if they
    // were read. In the fourth case the first three bytes are a lone high surrogate and exact, but
    // with the low half behind them they would be an encoded pair and refused.
    const struct {
        bytes buffer;
        std::size_t size;
        bool exact;
        units text;
        std::size_t tail;
    } cases[] = {
        {"a\xc3\xa9", 2, false, units{u'a', 0xfffd}, 1},
        {"\xe5\x9b\xbe", 2, false, units{0xfffd, 0xfffd}, 2},
        {"\xf0\x9f\x92\xbe", 3, false, units{0xfffd, 0xfffd, 0xfffd}, 3},
        {"\xed\xa0\x80\xed\xb0\x80", 3, true, units{0xd800}, 0},
        // The same high half behind two characters, its low half still just
        // past the size: what is left of the size counts from where it stands.
        {"ab\xed\xa0\x80\xed\xb0\x80", 5, true, units{u'a', u'b', 0xd800}, 0},
        {"ab", 1, true, u"a", 0},
    };
    for (const auto& c : cases) {
        const auto* data = reinterpret_cast<const unsigned char*>(c.buffer.data());
        bool exact = !c.exact;
        units text(utf16_from_wtf8(data, c.size, nullptr, exact), u'\0');
        EXPECT_EQ(exact, c.exact) << testing::PrintToString(c.buffer) << " " << c.size;
        // The flag is turned to the wrong value again before the storing call, so that each of the
        // two calls has to set it.
        exact = !c.exact;
        EXPECT_EQ(utf16_from_wtf8(data, c.size, text.data(), exact), text.size());
        EXPECT_EQ(exact, c.exact);
        EXPECT_EQ(text, c.text) << testing::PrintToString(c.buffer) << " " << c.size;
        EXPECT_EQ(wtf8_cut_tail(data, c.size), c.tail) << testing::PrintToString(c.buffer) << " " << c.size;
    }

    // Nor before them: bytes that start inside a sequence begin none.
    for (const bytes& buffer : {bytes("\xe5\x9b"), bytes("\xf0\x9f\x92")}) {
        const auto* data = reinterpret_cast<const unsigned char*>(buffer.data());
        // Starting at 1 leaves the lead byte just in front of the pointer. From there e5 9b is
        // only the stray 9b with a tail of 0, while a search going back too far would find e5 and
        // answer 2.
        for (std::size_t start = 1; start < buffer.size(); ++start) {
            EXPECT_EQ(wtf8_cut_tail(data + start, buffer.size() - start), 0u)
                << testing::PrintToString(buffer) << " from " << start;
        }
    }
}

TEST(wtf8, every_unit_and_every_pair_goes_there_and_back) {
    // The counter is wider than a unit on purpose: a 16-bit one would wrap from ffff to 0 and the
    // loop would not end.
    for (unsigned unit = 0; unit <= 0xffff; ++unit) {
        const units text{static_cast<char16_t>(unit)};
        const decoding back = decoded(encoded(text));
        ASSERT_TRUE(back.exact) << unit;
        ASSERT_EQ(back.text, text) << unit;
    }
    // 1024 high halves times 1024 low halves make 1048576 pairs, which are all the code points
    // from U+10000 to U+10FFFF.
    for (unsigned high = 0xd800; high <= 0xdbff; ++high) {
        for (unsigned low = 0xdc00; low <= 0xdfff; ++low) {
            const units text{static_cast<char16_t>(high), static_cast<char16_t>(low)};
            const bytes form = encoded(text);
            // Six bytes here would mean that the halves had been encoded separately.
            ASSERT_EQ(form.size(), 4u) << high << ' ' << low;
            const decoding back = decoded(form);
            ASSERT_TRUE(back.exact && back.text == text) << high << ' ' << low;
        }
    }
}

} // namespace
