// EDID image rules: validation, checksums, slot classes, custom timings, the
// descriptor encoding and the placement of descriptors into a base image.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/lang.hpp"
#include "edid/edid.hpp"
#include "fixtures/edid/edid_fixtures.hpp"

namespace ml {
namespace {

using testing::edid::Bytes;
namespace fx = testing::edid;

// Messages from the EDID code follow the process-wide language set by set_language. The fixture
// resets it on both sides of a test, so one that ends in Russian cannot change the strings a later
// test compares against.
class EdidTest : public ::testing::Test {
protected:
    void SetUp() override { reset_language_for_tests(); }
    void TearDown() override { reset_language_for_tests(); }
};

// Builds a zeroed image of any size that carries just the 8-byte signature. The copy stops at
// `size`, so an image shorter than the signature is not overrun. The checksum is left unset: six
// 0xFF bytes sum to 1530, which is 250 modulo 256, so the first block does not sum to zero.
Bytes with_header(std::size_t size) {
    Bytes e(size, 0);
    const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    for (std::size_t i = 0; i < 8 && i < size; ++i) e[i] = header[i];
    return e;
}

// Sums each 128-byte block on its own, checksum byte included, and wants a multiple of 256. A
// trailing partial block makes the result false, while an empty image passes because there is no
// block to fail.
bool checksums_valid(const Bytes& e) {
    if (e.size() % 128 != 0) return false;
    for (std::size_t b = 0; b < e.size(); b += 128) {
        unsigned sum = 0;
        for (std::size_t i = 0; i < 128; ++i) sum += e[b + i];
        if (sum % 256 != 0) return false;
    }
    return true;
}

// Copies one 18-byte descriptor from an absolute image offset, so extension slots are given as
// block start plus offset in the block. The caller must keep offset + 18 within the image.
Bytes slot_of(const Bytes& e, std::size_t offset) {
    return Bytes(e.begin() + static_cast<std::ptrdiff_t>(offset), e.begin() + static_cast<std::ptrdiff_t>(offset + 18));
}

// Computes the expected descriptor with the same custom_timing and encode_dtd that the library
// offers. Placement tests therefore check where a descriptor lands, while DescriptorVectors and
// DescriptorCarriesHighBitsOfEveryField pin the bytes themselves. The mode must be one
// custom_timing accepts, since the result is dereferenced after a non-fatal check.
Bytes dtd_bytes(std::uint32_t w, std::uint32_t h, std::uint32_t r) {
    const auto t = custom_timing({w, h, r});
    EXPECT_TRUE(t.ok()) << w << "x" << h << "@" << r;
    const Descriptor d = encode_dtd(*t);
    return Bytes(d.begin(), d.end());
}

// ---------------------------------------------------------------- validation

TEST_F(EdidTest, ValidationChecksInOrderWithBothLanguages) {
    struct Case {
        const char* name;
        Bytes image;
        const char* english;
        const char* russian;
    };
    // Byte 126 holds the number of extension blocks. A 128-byte image has none, so declaring even
    // one is too many.
    Bytes declaresOne = with_header(128);
    declaresOne[126] = 1;
    // Wrong in both size and signature: 200 is not a multiple of 128 and no signature byte
    // matches. Expecting the size message proves that the size is checked first.
    Bytes badHeader200(200, 0xAB);
    Bytes badHeader = with_header(128);
    badHeader[7] = 0x01;
    // 256 bytes are the base block plus one extension, so a count of 2 would need 384 bytes. This
    // catches a check that compares the count with the total number of blocks instead of the
    // extensions.
    Bytes declaresTwoOfTwo = with_header(256);
    declaresTwoOfTwo[126] = 2;
    Bytes declares255 = with_header(128 * 3);
    declares255[126] = 255;
    const std::vector<Case> cases = {
        {"empty", {}, "EDID is shorter than 128 bytes", "EDID короче 128 байт"},
        {"127 bytes, bad header", Bytes(127, 0x11), "EDID is shorter than 128 bytes", "EDID короче 128 байт"},
        {"200 bytes, bad header", badHeader200, "EDID size is not a multiple of 128 bytes",
         "Размер EDID не кратен 128 байтам"},
        {"129 bytes", with_header(129), "EDID size is not a multiple of 128 bytes", "Размер EDID не кратен 128 байтам"},
        {"wrong header byte", badHeader, "Invalid EDID signature", "Неверная сигнатура EDID"},
        {"all zero", Bytes(128, 0), "Invalid EDID signature", "Неверная сигнатура EDID"},
        {"128 declaring 1", declaresOne, "EDID declares more blocks than it contains",
         "EDID заявляет больше блоков, чем содержит"},
        {"256 declaring 2", declaresTwoOfTwo, "EDID declares more blocks than it contains",
         "EDID заявляет больше блоков, чем содержит"},
        {"384 declaring 255", declares255, "EDID declares more blocks than it contains",
         "EDID заявляет больше блоков, чем содержит"},
    };
    for (const auto& c : cases) {
        // Kept to show that validation leaves the image as it was, on the failing paths too.
        const Bytes before = c.image;
        set_language("en");
        auto en = validate_edid(c.image);
        ASSERT_FALSE(en.ok()) << c.name;
        EXPECT_EQ(en.error(), c.english) << c.name;
        // The text is chosen when the error is made, so the image has to be validated again after
        // the language switch; the earlier result keeps its English message.
        set_language("ru");
        auto ru = validate_edid(c.image);
        ASSERT_FALSE(ru.ok()) << c.name;
        EXPECT_EQ(ru.error(), c.russian) << c.name;
        EXPECT_EQ(c.image, before) << c.name;
    }
}

TEST_F(EdidTest, ValidationAcceptsUndeclaredBlocksAndBadChecksums) {
    Bytes one = with_header(128);
    EXPECT_TRUE(validate_edid(one).ok());
    one[127] = 0x55;  // wrong checksum
    EXPECT_TRUE(validate_edid(one).ok());
    EXPECT_TRUE(validate_edid(with_header(256)).ok());  // second block present, undeclared
    Bytes declared = with_header(256);
    declared[126] = 1;
    EXPECT_TRUE(validate_edid(declared).ok());
    // The largest image byte 126 can describe in full: 255 extensions plus the base block make 256
    // blocks.
    Bytes big = with_header(128 * 256);
    big[126] = 255;
    EXPECT_TRUE(validate_edid(big).ok());
    EXPECT_TRUE(validate_edid(fx::gaming_1440p144()).ok());
    EXPECT_TRUE(validate_edid(fx::office_1080p60()).ok());
    EXPECT_TRUE(validate_edid(fx::full_slots_1080p()).ok());
}

// ---------------------------------------------------------------- checksums

TEST_F(EdidTest, ChecksumsMakeEveryBlockSumToZero) {
    Bytes e = with_header(384);
    // The pattern also lands on bytes 127, 255 and 383, leaving stale checksums that must be
    // replaced and not counted into the new sums.
    for (std::size_t i = 8; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(i * 37 + 11);
    recompute_checksums(e);
    EXPECT_TRUE(checksums_valid(e));
    // Bytes 0..126 already summing to 0 mod 256 give checksum 0.
    Bytes z(128, 0);
    // 0x80 + 0x80 is 256, so the sum is already 0 modulo 256 and the checksum must come out as 0,
    // replacing the stale 0x99 below.
    z[0] = 0x80;
    z[1] = 0x80;
    z[127] = 0x99;
    recompute_checksums(z);
    EXPECT_EQ(z[127], 0);
    // Idempotent, and only byte 127 of each block changes.
    Bytes again = e;
    recompute_checksums(again);
    EXPECT_EQ(again, e);
    Bytes known = fx::office_1080p60();
    const Bytes original = known;
    // Inverting the bits guarantees that the checksum byte differs from the fixture's, so equality
    // with the original afterwards can only come from the recomputation.
    known[127] ^= 0xFF;
    recompute_checksums(known);
    EXPECT_EQ(known, original);
}

TEST_F(EdidTest, ChecksumsIgnoreATrailingPartialBlock) {
    // One whole block and a 5-byte tail. The tail has no byte 127 of its own, so it must be
    // neither summed nor written.
    Bytes e = with_header(128 + 5);
    for (std::size_t i = 128; i < e.size(); ++i) e[i] = 0x77;
    recompute_checksums(e);
    for (std::size_t i = 128; i < e.size(); ++i) EXPECT_EQ(e[i], 0x77);
    // With less than one block there is nothing to do; writing a byte 127 here would run past the
    // end of the buffer.
    Bytes tiny(5, 9);
    recompute_checksums(tiny);
    EXPECT_EQ(tiny, Bytes(5, 9));
}

// ---------------------------------------------------------------- slot classes

TEST_F(EdidTest, BaseSlotClasses) {
    struct Case {
        std::array<std::uint8_t, 18> slot;
        BaseSlotClass expected;
    };
    // Bytes 0 to 2 are zero and byte 3 is 0x10, which is enough for Dummy. The filler from byte 4
    // on shows that the payload plays no part, so such a slot still counts as free.
    std::array<std::uint8_t, 18> dummyWithData{};
    dummyWithData[3] = 0x10;
    for (std::size_t i = 4; i < 18; ++i) dummyWithData[i] = 0xAA;
    std::array<std::uint8_t, 18> rangeWithData{};
    rangeWithData[3] = 0xFD;
    for (std::size_t i = 4; i < 18; ++i) rangeWithData[i] = 0x5A;
    // The pixel clock in bytes 0 and 1 is not zero here, yet the slot is classed as RangeLimits.
    // That class looks at byte 3 alone, unlike Dummy, which also needs the bytes before it to be
    // zero.
    std::array<std::uint8_t, 18> timingWithFd = fx::dtd(fx::kDtd1080p60);
    timingWithFd[3] = 0xFD;  // horizontal blanking low byte happens to be 0xFD
    // A single non-zero byte ahead of the 0x10 tag turns the slot into Occupied, so it will not be
    // overwritten.
    std::array<std::uint8_t, 18> almostDummy{};
    almostDummy[2] = 0x01;
    almostDummy[3] = 0x10;
    // Empty requires all 18 bytes to be zero; one set bit in the last byte is enough to protect
    // the slot.
    std::array<std::uint8_t, 18> trailingByte{};
    trailingByte[17] = 1;
    const std::vector<Case> cases = {
        {std::array<std::uint8_t, 18>{}, BaseSlotClass::Empty},
        {fx::dummy_descriptor(), BaseSlotClass::Dummy},
        {dummyWithData, BaseSlotClass::Dummy},
        {fx::range_limits(48, 144, 30, 230, 60, 1), BaseSlotClass::RangeLimits},
        {rangeWithData, BaseSlotClass::RangeLimits},
        {timingWithFd, BaseSlotClass::RangeLimits},
        {fx::dtd(fx::kDtd1080p60), BaseSlotClass::Occupied},
        {fx::text_descriptor(0xFC, "NAME"), BaseSlotClass::Occupied},
        {almostDummy, BaseSlotClass::Occupied},
        {trailingByte, BaseSlotClass::Occupied},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(classify_base_slot(cases[i].slot), cases[i].expected) << "case " << i;
        // Free means the slot may be overwritten by a new descriptor, which holds for Empty and
        // Dummy and for no other class.
        const bool free = cases[i].expected == BaseSlotClass::Empty || cases[i].expected == BaseSlotClass::Dummy;
        EXPECT_EQ(is_free_base_slot(cases[i].slot), free) << "case " << i;
    }
}

// ---------------------------------------------------------------- timings

TEST_F(EdidTest, TimingVectors) {
    struct Case {
        ModeSpec mode;
        CustomTiming expected;
    };
    // The expected fields run: width, height, refresh, clock in 10 kHz units, horizontal and
    // vertical blanking, horizontal front porch and sync, vertical front porch and sync, line rate
    // in kHz. For 1920x1080 at 60 Hz: 2080 × 1121 × 60 = 139,900,800 Hz gives 13990, and 1121 × 60
    // = 67,260 Hz gives 67. Horizontal blanking is 160 up to 120 Hz and 80 from 121 Hz, so the
    // clock at 121 Hz is lower than at 120 Hz.
    const std::vector<Case> cases = {
        {{1920, 1080, 60}, {1920, 1080, 60, 13990, 160, 41, 48, 32, 3, 6, 67}},
        {{1920, 1080, 120}, {1920, 1080, 120, 27980, 160, 41, 48, 32, 3, 6, 135}},
        {{1920, 1080, 121}, {1920, 1080, 121, 27128, 80, 41, 8, 32, 3, 6, 136}},
        {{2560, 1440, 144}, {2560, 1440, 144, 56302, 80, 41, 8, 32, 3, 6, 213}},
        {{3840, 2160, 60}, {3840, 2160, 60, 52824, 160, 41, 48, 32, 3, 6, 132}},
        {{1080, 1920, 60}, {1080, 1920, 60, 14590, 160, 41, 48, 32, 3, 6, 118}},
        {{320, 200, 24}, {320, 200, 24, 278, 160, 41, 48, 32, 3, 6, 6}},
        {{4095, 200, 480}, {4095, 200, 480, 48296, 80, 41, 8, 32, 3, 6, 116}},
        {{2560, 1080, 75}, {2560, 1080, 75, 22868, 160, 41, 48, 32, 3, 6, 84}},
    };
    for (const auto& c : cases) {
        auto t = custom_timing(c.mode);
        ASSERT_TRUE(t.ok()) << c.mode.width << "x" << c.mode.height << "@" << c.mode.refresh << ": " << t.error();
        EXPECT_EQ(*t, c.expected) << c.mode.width << "x" << c.mode.height << "@" << c.mode.refresh;
    }
}

TEST_F(EdidTest, DescriptorVectors) {
    // The clock comes first, low byte first: 13990 is 0x36A6, stored as A6 36. Width 1920 is 0x780
    // and blanking 160 is 0x0A0, so their low bytes are 80 and A0 and their high nibbles share the
    // byte 70. In 0x36 the vertical front porch 3 and sync 6 share one byte.
    EXPECT_EQ(dtd_bytes(1920, 1080, 60),
              (Bytes{0xA6, 0x36, 0x80, 0xA0, 0x70, 0x38, 0x29, 0x40, 0x30, 0x20, 0x36, 0x00, 0, 0, 0, 0, 0, 0x1E}));
    EXPECT_EQ(dtd_bytes(2560, 1440, 144),
              (Bytes{0xEE, 0xDB, 0x00, 0x50, 0xA0, 0xA0, 0x29, 0x50, 0x08, 0x20, 0x36, 0x00, 0, 0, 0, 0, 0, 0x1E}));
    // The two sides of the blanking switch: byte 3 is 0x50 (80 pixels) at 121 Hz and 160 at 120
    // Hz, and the front porch in byte 8 drops to 8.
    const Bytes at121 = dtd_bytes(1920, 1080, 121);
    EXPECT_EQ(Bytes(at121.begin(), at121.begin() + 4), (Bytes{0xF8, 0x69, 0x80, 0x50}));
    EXPECT_EQ(at121[8], 0x08);
    const Bytes at120 = dtd_bytes(1920, 1080, 120);
    EXPECT_EQ(at120[0] | (at120[1] << 8), 27980);
    EXPECT_EQ(at120[3], 160);
}

TEST_F(EdidTest, DescriptorCarriesHighBitsOfEveryField) {
    // Built by hand because custom_timing never yields blanking or porches this large. The high
    // parts differ within each packed byte, so swapped halves would show: width 0xFFF and blanking
    // 0x9F1 must give 0xF9 in byte 4, not 0x9F. The refresh and line rate have no field in the
    // descriptor.
    CustomTiming t{4095, 4095, 60, 0xABCD, 0x9F1, 0x3E5, 0x2C7, 0x1B6, 0x2F, 0x1D, 0};
    const Descriptor d = encode_dtd(t);
    EXPECT_EQ(d[0], 0xCD);
    EXPECT_EQ(d[1], 0xAB);
    EXPECT_EQ(d[2], 0xFF);
    EXPECT_EQ(d[3], 0xF1);
    EXPECT_EQ(d[4], 0xF9);
    EXPECT_EQ(d[5], 0xFF);
    EXPECT_EQ(d[6], 0xE5);
    EXPECT_EQ(d[7], 0xF3);
    EXPECT_EQ(d[8], 0xC7);
    EXPECT_EQ(d[9], 0xB6);
    EXPECT_EQ(d[10], 0xFD);           // vFront 0x2F low nibble F, vSync 0x1D low nibble D
    EXPECT_EQ(d[11], 0b10'01'10'01);  // hFront bits 8-9 = 2, hSync = 1, vFront bits 4-5 = 2, vSync = 1
    for (std::size_t i = 12; i < 17; ++i) EXPECT_EQ(d[i], 0) << i;
    EXPECT_EQ(d[17], 0x1E);
}

TEST_F(EdidTest, TimingBoundsAndMessages) {
    struct Case {
        ModeSpec mode;
        const char* english;
        const char* russian;
    };
    const char* sizeEn = "Size must be within 320…4095 × 200…4095";
    const char* sizeRu = "Размер должен быть в диапазоне 320…4095 × 200…4095";
    const char* rateEn = "Refresh rate must be within 24…480 Hz";
    const char* rateRu = "Частота должна быть в диапазоне 24…480 Гц";
    // Rows sit just outside each bound. Size is judged before rate, and both before the clock is
    // computed: with 0xFFFFFFFF, adding blanking in 32 bits would wrap round to a small total. The
    // 4095×4095 row needs 4175 × 4136 × 480 = 8,288,544,000 Hz, which does not fit in 32 bits, so
    // the clock must be worked out in 64.
    const std::vector<Case> cases = {
        {{319, 1080, 60}, sizeEn, sizeRu},
        {{4096, 1080, 60}, sizeEn, sizeRu},
        {{1920, 199, 60}, sizeEn, sizeRu},
        {{1920, 4096, 60}, sizeEn, sizeRu},
        {{0, 0, 0}, sizeEn, sizeRu},
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, sizeEn, sizeRu},
        {{319, 1080, 481}, sizeEn, sizeRu},  // the size message wins
        {{1920, 1080, 23}, rateEn, rateRu},
        {{1920, 1080, 481}, rateEn, rateRu},
        {{1920, 1080, 0}, rateEn, rateRu},
        {{3840, 2160, 75},
         "For 3840×2160 @ 75 Hz, 660.3 MHz is required — above the EDID DTD limit (655.35 MHz). Reduce the "
         "resolution or the refresh rate.",
         "Для 3840×2160 @ 75 Гц требуется 660.3 МГц — это больше лимита EDID DTD (655.35 МГц). Уменьшите "
         "разрешение или частоту."},
        {{4095, 4095, 480},
         "For 4095×4095 @ 480 Hz, 8288.5 MHz is required — above the EDID DTD limit (655.35 MHz). Reduce the "
         "resolution or the refresh rate.",
         "Для 4095×4095 @ 480 Гц требуется 8288.5 МГц — это больше лимита EDID DTD (655.35 МГц). Уменьшите "
         "разрешение или частоту."},
    };
    for (const auto& c : cases) {
        set_language("en");
        auto en = custom_timing(c.mode);
        ASSERT_FALSE(en.ok()) << c.mode.width << "x" << c.mode.height << "@" << c.mode.refresh;
        EXPECT_EQ(en.error(), c.english);
        set_language("ru");
        auto ru = custom_timing(c.mode);
        ASSERT_FALSE(ru.ok());
        EXPECT_EQ(ru.error(), c.russian);
    }
    set_language("en");
    // The bounds themselves are allowed. These modes touch the limits of width, height and rate
    // while the clock stays low enough; 1280x720 at 480 Hz needs 1360 × 761 × 480 = 496,780,800
    // Hz.
    for (const ModeSpec ok : {ModeSpec{320, 200, 24}, ModeSpec{4095, 200, 24}, ModeSpec{320, 4095, 24},
                              ModeSpec{1280, 720, 480}, ModeSpec{640, 480, 480}}) {
        EXPECT_TRUE(custom_timing(ok).ok()) << ok.width << "x" << ok.height << "@" << ok.refresh;
    }
}

TEST_F(EdidTest, PixelClockBoundary) {
    // 655,354,999 Hz itself is not a product of whole totals (13 × 50,411,923); the closest
    // modes on either side of the limit are these two.
    auto below = custom_timing({4028, 4077, 38});  // 4188 × 4118 × 38 = 655,354,992 Hz
    // Rounding to 10 kHz units gives (655,354,992 + 5000) / 10000 = 65535, the largest value two
    // bytes can hold, hence 0xFF in both clock bytes.
    ASSERT_TRUE(below.ok()) << below.error();
    EXPECT_EQ(below->pixelClock, 65535u);
    EXPECT_EQ(encode_dtd(*below)[0], 0xFF);
    EXPECT_EQ(encode_dtd(*below)[1], 0xFF);
    set_language("en");
    auto above = custom_timing({3853, 2593, 62});  // 4013 × 2634 × 62 = 655,355,004 Hz
    ASSERT_FALSE(above.ok());
    // The required clock, 655.355004 MHz, is printed with one decimal as 655.4, while the limit
    // keeps two. With equal precision the two figures could look the same.
    EXPECT_EQ(above.error(),
              "For 3853×2593 @ 62 Hz, 655.4 MHz is required — above the EDID DTD limit (655.35 MHz). Reduce the "
              "resolution or the refresh rate.");
    // The limit is the first clock that no longer fits the 16-bit field of 10 kHz
    // units once rounded: one hertz less still does.
    const auto in_field = [](std::uint64_t hz) { return (hz + 5000) / 10000; };
    // Together the two checks fix the limit at exactly 655,355,000 Hz: one hertz less rounds to
    // 65535, and the limit itself gives 655,360,000 / 10000 = 65536.
    EXPECT_EQ(in_field(kPixelClockLimitHz - 1), std::numeric_limits<std::uint16_t>::max());
    EXPECT_GT(in_field(kPixelClockLimitHz), std::numeric_limits<std::uint16_t>::max());
}

TEST_F(EdidTest, ClockMessageHasOneDecimalWithoutGrouping) {
    set_language("en");
    auto r = custom_timing({4000, 4000, 100});  // 4160 × 4041 × 100 = 1,681,056,000 Hz
    ASSERT_FALSE(r.ok());
    // The search text starts at the comma and space before the number, so a grouped form such as
    // 1,681.1 would not match.
    EXPECT_NE(r.error().find(", 1681.1 MHz is required"), std::string::npos) << r.error();
}

// ---------------------------------------------------------------- placement

TEST_F(EdidTest, AddModesRejectsInvalidBaseEmptyListAndBadModes) {
    set_language("en");
    // Too short as well as wrong in signature; the base is validated before the mode list is used,
    // and its error is passed on unchanged.
    auto shortImage = add_modes_to_edid(Bytes(100, 0), {{1920, 1080, 60}});
    ASSERT_FALSE(shortImage.ok());
    EXPECT_EQ(shortImage.error(), "EDID is shorter than 128 bytes");
    auto empty = add_modes_to_edid(fx::office_1080p60(), {});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "No modes to add to the EDID");
    set_language("ru");
    auto emptyRu = add_modes_to_edid(fx::office_1080p60(), {});
    EXPECT_EQ(emptyRu.error(), "Нет режимов для добавления в EDID");
    set_language("en");
    // One invalid mode fails the whole list: the first failure in list order.
    auto partial = add_modes_to_edid(fx::office_1080p60(), {{1920, 1080, 60}, {3840, 2160, 75}, {100, 100, 60}});
    ASSERT_FALSE(partial.ok());
    EXPECT_NE(partial.error().find("3840×2160 @ 75 Hz"), std::string::npos);
    // An invalid base wins over an empty list.
    auto both = add_modes_to_edid(Bytes(128, 0), {});
    EXPECT_EQ(both.error(), "Invalid EDID signature");
}

TEST_F(EdidTest, DummySlotTakesTheDescriptorAndLengthStays) {
    // Slot 108 of this base is a dummy descriptor, so one mode fits without an extension block.
    // The range limits sit in slot 72.
    const Bytes base = fx::office_1080p60();
    const Bytes copy = base;
    auto r = add_modes_to_edid(base, {{1920, 1080, 75}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(base, copy);  // the base is not changed
    ASSERT_EQ(r->size(), 128u);
    EXPECT_EQ(slot_of(*r, 108), dtd_bytes(1920, 1080, 75));
    EXPECT_EQ((*r)[126], 0);
    EXPECT_TRUE(checksums_valid(*r));
    // Everything but the slot, the range limits and the checksum is unchanged.
    for (std::size_t i = 0; i < 127; ++i) {
        if (i >= 108 && i < 126) continue;
        // These are the maximum refresh, line rate and clock inside the range limits. They may
        // rise for the new mode; the minima in bytes 5 and 7 are still compared.
        if (i == 72 + 6 || i == 72 + 8 || i == 72 + 9) continue;
        EXPECT_EQ((*r)[i], base[i]) << "byte " << i;
    }
}

TEST_F(EdidTest, SlotsFillInOrderAndStopWhenListEnds) {
    // Slots 54 and 90 are empty, 72 holds a timing and 108 a dummy, which makes both kinds of free
    // slot available with an occupied one in between.
    Bytes base = fx::bare_block();
    fx::put(base, 72, fx::dtd(fx::kDtd1080p60));
    fx::put(base, 108, fx::dummy_descriptor());
    fx::fix_checksums(base);
    // One mode goes to the lowest free offset. The unused dummy in 108 must survive as it was, not
    // be cleared.
    auto one = add_modes_to_edid(base, {{1920, 1080, 60}});
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(slot_of(*one, 54), dtd_bytes(1920, 1080, 60));
    EXPECT_EQ(slot_of(*one, 90), Bytes(18, 0));
    EXPECT_EQ(slot_of(*one, 108), slot_of(base, 108));
    // Three modes land in 54, 90 and 108: the occupied slot is stepped over, and empty and dummy
    // slots are taken in offset order with no preference between them.
    auto three = add_modes_to_edid(base, {{1920, 1080, 60}, {1600, 900, 60}, {1280, 720, 60}});
    ASSERT_TRUE(three.ok());
    ASSERT_EQ(three->size(), 128u);
    EXPECT_EQ(slot_of(*three, 54), dtd_bytes(1920, 1080, 60));
    EXPECT_EQ(slot_of(*three, 72), slot_of(base, 72));
    EXPECT_EQ(slot_of(*three, 90), dtd_bytes(1600, 900, 60));
    EXPECT_EQ(slot_of(*three, 108), dtd_bytes(1280, 720, 60));
}

TEST_F(EdidTest, FullBaseWithSevenModesGrowsByTwoBlocks) {
    const Bytes base = fx::full_slots_1080p();
    // Seven modes are one more than a new block holds. Slots start at 4 and are 18 bytes long, so
    // six end at 112 and a seventh would end at 130, past the block. The distinct rates make each
    // descriptor recognisable by position.
    const std::vector<ModeSpec> modes = {{1920, 1080, 61}, {1920, 1080, 62}, {1920, 1080, 63}, {1920, 1080, 64},
                                         {1920, 1080, 65}, {1920, 1080, 66}, {1920, 1080, 67}};
    auto r = add_modes_to_edid(base, modes);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 384u);
    EXPECT_EQ((*r)[126], 2);
    // Header of an appended block: CTA-861 tag, revision 3, timings starting at byte 4 because
    // there are no data blocks, and no flags.
    for (std::size_t b : {std::size_t{128}, std::size_t{256}}) {
        EXPECT_EQ((*r)[b + 0], 0x02);
        EXPECT_EQ((*r)[b + 1], 0x03);
        EXPECT_EQ((*r)[b + 2], 0x04);
        EXPECT_EQ((*r)[b + 3], 0x00);
    }
    const std::size_t offsets[6] = {4, 22, 40, 58, 76, 94};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(slot_of(*r, 128 + offsets[i]), dtd_bytes(1920, 1080, 61 + static_cast<std::uint32_t>(i)));
    EXPECT_EQ(slot_of(*r, 256 + 4), dtd_bytes(1920, 1080, 67));
    // The padding after the last descriptor must stay zero, because a zero clock is what ends the
    // list of timings for a reader.
    for (std::size_t i = 112; i < 127; ++i) EXPECT_EQ((*r)[128 + i], 0) << i;
    for (std::size_t i = 22; i < 127; ++i) EXPECT_EQ((*r)[256 + i], 0) << i;
    for (std::size_t i = 0; i < 126; ++i) {
        // Here the range limits are in slot 90. The loop stops before byte 126, as the extension
        // count changes from the base's value.
        if (i >= 90 + 6 && i <= 90 + 9) continue;  // range limits
        EXPECT_EQ((*r)[i], base[i]) << i;
    }
    EXPECT_TRUE(checksums_valid(*r));
}

TEST_F(EdidTest, ExistingCtaBlockFreeSlotsAreUsedBeforeNewBlocks) {
    const Bytes base = fx::gaming_1440p144();
    std::vector<ModeSpec> modes;
    // Seven modes for five free slots in the existing block, so the last two spill into a new one.
    // A different rate for each shows that list order is kept across the block boundary.
    for (std::uint32_t r = 100; r < 107; ++r) modes.push_back({2560, 1440, r});
    auto r = add_modes_to_edid(base, modes);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 384u);
    EXPECT_EQ((*r)[126], 2);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(slot_of(*r, 128 + fx::kGamingFreeCtaSlots[i]),
                  dtd_bytes(2560, 1440, 100 + static_cast<std::uint32_t>(i)));
    EXPECT_EQ(slot_of(*r, 256 + 4), dtd_bytes(2560, 1440, 105));
    EXPECT_EQ(slot_of(*r, 256 + 22), dtd_bytes(2560, 1440, 106));
    // The data blocks, the header bytes and the existing timing of block 1 are untouched.
    for (std::size_t i = 0; i < 31; ++i) EXPECT_EQ((*r)[128 + i], base[128 + i]) << i;
    EXPECT_TRUE(checksums_valid(*r));
}

// A CTA block as the test describes it: tag, revision, d, flags, optional data.
Bytes with_cta(Bytes base, std::uint8_t d, const Bytes& data, std::uint8_t tag = 0x02) {
    // `base` arrives by value, so the caller's image is untouched. `d` and `tag` are stored
    // unchecked, which lets tests build blocks with unusable offsets or foreign tags. `data` is
    // copied from byte 4 and must not exceed 124 bytes.
    Bytes block(128, 0);
    block[0] = tag;
    block[1] = 3;
    block[2] = d;
    for (std::size_t i = 0; i < data.size(); ++i) block[4 + i] = data[i];
    base.insert(base.end(), block.begin(), block.end());
    base[126] = static_cast<std::uint8_t>(base.size() / 128 - 1);
    // Must come last: the count in byte 126 changes the base block's sum, and the appended block
    // has no checksum yet.
    fx::fix_checksums(base);
    return base;
}

TEST_F(EdidTest, CtaBlockWithoutTimingAreaIsClaimedOnlyWhenEmpty) {
    // All four base slots are taken here, so every descriptor has to go to an extension block.
    const Bytes full = fx::full_slots_1080p();
    // d = 0, bytes 4..126 zero: byte 2 becomes 4 and six descriptors fit.
    auto claimed = add_modes_to_edid(
        with_cta(full, 0, {}),
        {{1920, 1080, 61}, {1920, 1080, 62}, {1920, 1080, 63}, {1920, 1080, 64}, {1920, 1080, 65}, {1920, 1080, 66}});
    ASSERT_TRUE(claimed.ok());
    ASSERT_EQ(claimed->size(), 256u);
    EXPECT_EQ((*claimed)[128 + 2], 4);
    EXPECT_EQ(slot_of(*claimed, 128 + 94), dtd_bytes(1920, 1080, 66));
    // d = 0 with data: skipped, a new block is appended.
    Bytes withData = with_cta(full, 0, {0x41, 0x10});
    auto skipped = add_modes_to_edid(withData, {{1920, 1080, 61}});
    ASSERT_TRUE(skipped.ok());
    ASSERT_EQ(skipped->size(), 384u);
    EXPECT_EQ((*skipped)[126], 2);
    // The skipped block must come through byte for byte; its timing offset stays 0.
    for (std::size_t i = 0; i < 127; ++i) EXPECT_EQ((*skipped)[128 + i], withData[128 + i]) << i;
    EXPECT_EQ(slot_of(*skipped, 256 + 4), dtd_bytes(1920, 1080, 61));
    // d = 0 with only byte 126 set is not empty either.
    Bytes lastByte = with_cta(full, 0, {});
    // Six descriptors from byte 4 end at byte 111, so a scan of the slots alone would miss this
    // byte. The emptiness test has to reach 126, the last byte before the checksum.
    lastByte[128 + 126] = 1;
    fx::fix_checksums(lastByte);
    auto lastSkipped = add_modes_to_edid(lastByte, {{1920, 1080, 61}});
    ASSERT_TRUE(lastSkipped.ok());
    EXPECT_EQ(lastSkipped->size(), 384u);
    EXPECT_EQ((*lastSkipped)[128 + 2], 0);
}

TEST_F(EdidTest, CtaOffsetsOutsideTheAreaAndOtherTagsAreSkipped) {
    const Bytes full = fx::full_slots_1080p();
    struct Case {
        std::uint8_t d;
        std::uint8_t tag;
        bool used;
        std::size_t firstSlot;
    };
    // Usable offsets run from 4 to 108. Anything from 1 to 3 points into the block header, and 109
    // + 18 = 127 would run past byte 126's boundary at the end of the timing area. Offset 5 shows
    // that slots are counted from `d` itself, not from a fixed grid. The last three rows have a
    // valid offset but a tag other than CTA-861.
    const std::vector<Case> cases = {
        {1, 0x02, false, 0},    {3, 0x02, false, 0},   {4, 0x02, true, 4},    {5, 0x02, true, 5},
        {108, 0x02, true, 108}, {109, 0x02, false, 0}, {127, 0x02, false, 0}, {255, 0x02, false, 0},
        {4, 0x70, false, 0},    {4, 0x40, false, 0},   {4, 0xF0, false, 0},
    };
    for (const auto& c : cases) {
        const Bytes base = with_cta(full, c.d, {}, c.tag);
        auto r = add_modes_to_edid(base, {{1920, 1080, 61}});
        ASSERT_TRUE(r.ok()) << int(c.d);
        if (c.used) {
            EXPECT_EQ(r->size(), 256u) << int(c.d);
            EXPECT_EQ(slot_of(*r, 128 + c.firstSlot), dtd_bytes(1920, 1080, 61)) << int(c.d);
        } else {
            // An unusable block is not an error: it is left alone and the descriptor goes to a
            // newly appended block, making three in all.
            EXPECT_EQ(r->size(), 384u) << int(c.d) << " tag " << int(c.tag);
            for (std::size_t i = 0; i < 127; ++i) EXPECT_EQ((*r)[128 + i], base[128 + i]);
        }
    }
}

TEST_F(EdidTest, CtaSlotsEndAtByte126) {
    // d = 91: slots at 91 and 109 (ends at 126); d = 92: only 92 fits (110 would end at 127).
    const Bytes full = fx::full_slots_1080p();
    auto two = add_modes_to_edid(with_cta(full, 91, {}), {{1920, 1080, 61}, {1920, 1080, 62}, {1920, 1080, 63}});
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two->size(), 384u);
    EXPECT_EQ(slot_of(*two, 128 + 91), dtd_bytes(1920, 1080, 61));
    EXPECT_EQ(slot_of(*two, 128 + 109), dtd_bytes(1920, 1080, 62));
    EXPECT_EQ(slot_of(*two, 256 + 4), dtd_bytes(1920, 1080, 63));
    // A second slot at 110 would end at 127 and leave no room before the final byte, so the second
    // mode moves on to a new block.
    auto one = add_modes_to_edid(with_cta(full, 92, {}), {{1920, 1080, 61}, {1920, 1080, 62}});
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(slot_of(*one, 128 + 92), dtd_bytes(1920, 1080, 61));
    EXPECT_EQ(slot_of(*one, 256 + 4), dtd_bytes(1920, 1080, 62));
}

TEST_F(EdidTest, NonZeroCtaSlotsAreLeftAlone) {
    Bytes base = with_cta(fx::full_slots_1080p(), 4, {});
    // In a CTA block a slot is free just when all its bytes are zero. A used slot is skipped and
    // does not end the search, so the second mode still reaches the slot at 40.
    base[128 + 22 + 17] = 1;  // the second slot holds one stray byte
    fx::fix_checksums(base);
    auto r = add_modes_to_edid(base, {{1920, 1080, 61}, {1920, 1080, 62}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(slot_of(*r, 128 + 4), dtd_bytes(1920, 1080, 61));
    EXPECT_EQ(slot_of(*r, 128 + 22), slot_of(base, 128 + 22));
    EXPECT_EQ(slot_of(*r, 128 + 40), dtd_bytes(1920, 1080, 62));
}

TEST_F(EdidTest, UndeclaredBlocksAreCountedAndUsed) {
    Bytes base = with_cta(fx::full_slots_1080p(), 4, {});
    base[126] = 0;  // the CTA block is present but undeclared
    fx::fix_checksums(base);
    auto r = add_modes_to_edid(base, {{1920, 1080, 61}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 256u);
    // The count is derived from the image size, 256 / 128 - 1 = 1, and not from the 0 that was
    // declared.
    EXPECT_EQ((*r)[126], 1);
    EXPECT_EQ(slot_of(*r, 128 + 4), dtd_bytes(1920, 1080, 61));
    // With nothing to place in extensions, byte 126 is still corrected.
    Bytes office = fx::office_1080p60();
    // The added block is all zero, so its tag is 0 and it is no CTA block. The mode fits in the
    // base's dummy slot, and the image length stays the same.
    office.resize(256, 0);
    auto r2 = add_modes_to_edid(office, {{1920, 1080, 61}});
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ((*r2)[126], 1);
    EXPECT_EQ(r2->size(), 256u);
    EXPECT_TRUE(checksums_valid(*r2));
}

TEST_F(EdidTest, BlockLimit) {
    set_language("en");
    // 256 blocks whose extensions have no room: byte 126 becomes 255 and a new block is refused.
    Bytes big = fx::full_slots_1080p();
    big.resize(128 * 256, 0);
    for (std::size_t b = 1; b < 256; ++b) big[b * 128] = 0x70;  // not CTA-861
    auto r = add_modes_to_edid(big, {{1920, 1080, 61}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The EDID already has the maximum number of extension blocks");
    set_language("ru");
    EXPECT_EQ(add_modes_to_edid(big, {{1920, 1080, 61}}).error(), "В EDID уже максимальное число блоков расширения");
    set_language("en");
    // 255 blocks: one more block fits, a second one does not.
    Bytes almost(big.begin(), big.begin() + 128 * 255);
    // Repeated modes are not merged: each copy takes a slot, so six fill the one block that can
    // still be added.
    std::vector<ModeSpec> six(6, ModeSpec{1920, 1080, 61});
    auto fits = add_modes_to_edid(almost, six);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits->size(), 128u * 256);
    EXPECT_EQ((*fits)[126], 255);
    // The seventh descriptor would need a 257th block, which byte 126 cannot express. The whole
    // call fails, although the first six would have fitted.
    six.push_back({1920, 1080, 62});
    EXPECT_FALSE(add_modes_to_edid(almost, six).ok());
    // The last possible block still takes descriptors when it is CTA-861.
    Bytes lastCta = big;
    // The block limit stops new blocks from being added, not existing ones from being filled.
    lastCta[255 * 128] = 0x02;
    lastCta[255 * 128 + 2] = 4;
    auto intoLast = add_modes_to_edid(lastCta, {{1920, 1080, 61}});
    ASSERT_TRUE(intoLast.ok());
    EXPECT_EQ(slot_of(*intoLast, 255 * 128 + 4), dtd_bytes(1920, 1080, 61));
}

TEST_F(EdidTest, BlocksBeyondTheDeclarableCountAreKeptButNotWritten) {
    Bytes huge = fx::full_slots_1080p();
    huge.resize(128 * 300, 0);
    for (std::size_t b = 1; b < 256; ++b) huge[b * 128] = 0x70;
    // Byte 126 can declare blocks 1 to 255, so a descriptor in block 280 would never be found by a
    // reader. The call must fail and not report success with an unreachable mode.
    huge[280 * 128] = 0x02;  // a CTA block no reader would see
    huge[280 * 128 + 2] = 4;
    auto r = add_modes_to_edid(huge, {{1920, 1080, 61}});
    ASSERT_FALSE(r.ok());
    huge[280 * 128] = 0x70;
    // Block 200 is within the declarable range, so its free slot can be used even though the image
    // is longer than 256 blocks.
    huge[200 * 128] = 0x02;
    huge[200 * 128 + 2] = 4;
    auto ok = add_modes_to_edid(huge, {{1920, 1080, 61}});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), huge.size());
    // The image has 299 extensions, but the count is capped at 255; a plain cast to one byte would
    // give 43.
    EXPECT_EQ((*ok)[126], 255);
    EXPECT_EQ(slot_of(*ok, 200 * 128 + 4), dtd_bytes(1920, 1080, 61));
    // Block 280 has a tag of 0x70 and had a zero checksum byte, so this passes only if the blocks
    // past the declarable 256 get their checksums too.
    EXPECT_TRUE(checksums_valid(*ok));
}

TEST_F(EdidTest, RangeLimitsAreOnlyRaised) {
    Bytes base = fx::bare_block();
    fx::put(base, 54, fx::dtd(fx::kDtd1080p60));
    fx::put(base, 72, fx::text_descriptor(0xFC, "X"));
    // The maxima are 100 Hz, 100 kHz and 20, the last in units of 10 MHz, so 200 MHz.
    fx::put(base, 90, fx::range_limits(50, 100, 30, 100, 20, 0x01));
    fx::put(base, 108, fx::range_limits(1, 2, 3, 4, 5, 0x01));  // a second one is never touched
    // Byte 4 is set to zero so the loop below can check that it stays zero even where a maximum is
    // capped at 255.
    base[90 + 4] = 0x00;
    fx::fix_checksums(base);
    struct Case {
        std::vector<ModeSpec> modes;
        std::uint8_t vMax, hMax, clock;
    };
    // Each maximum is raised on its own, to the highest need over all modes and rounded up. For
    // 1920x1080 at 120 Hz the line rate is 1121 × 120 = 134,520 Hz, giving 135, and the clock
    // 279.8 MHz gives 28. In the last row 180.06 MHz needs only 19, so the clock stays at 20 while
    // the other two rise.
    const std::vector<Case> cases = {
        {{{1280, 720, 60}}, 100, 100, 20},                      // all below: nothing changes
        {{{1920, 1080, 120}}, 120, 135, 28},                    // 279.8 MHz → 28
        {{{2560, 1440, 144}, {1280, 720, 60}}, 144, 214, 57},   // 213.27 kHz → 214
        {{{1920, 1080, 60}, {1920, 1080, 240}}, 240, 255, 54},  // 269 kHz capped at 255
        {{{640, 480, 480}}, 255, 251, 20},                      // 480 Hz capped at 255; 250.08 kHz; 180 MHz < 200
    };
    for (const auto& c : cases) {
        // Both slots 1-4 are full, so new blocks carry the descriptors.
        auto r = add_modes_to_edid(base, c.modes);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ((*r)[90 + 5], 50);
        EXPECT_EQ((*r)[90 + 6], c.vMax);
        EXPECT_EQ((*r)[90 + 7], 30);
        EXPECT_EQ((*r)[90 + 8], c.hMax);
        EXPECT_EQ((*r)[90 + 9], c.clock);
        EXPECT_EQ((*r)[90 + 4], 0);
        EXPECT_EQ(slot_of(*r, 108), slot_of(base, 108));
        for (std::size_t i = 90 + 10; i < 108; ++i) EXPECT_EQ((*r)[i], base[i]);
    }
    // Limits above the needs stay as they are.
    Bytes high = base;
    // The checksum is not refreshed after this change. That is allowed, since a base with a wrong
    // checksum is accepted and the result gets new ones.
    fx::put(high, 90, fx::range_limits(50, 250, 30, 250, 200, 0x01));
    auto r = add_modes_to_edid(high, {{1920, 1080, 60}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[90 + 6], 250);
    EXPECT_EQ((*r)[90 + 8], 250);
    EXPECT_EQ((*r)[90 + 9], 200);
}

TEST_F(EdidTest, RangeLimitsSearchTakesTheFirstFdSlotEvenATiming) {
    // A detailed timing whose byte 3 is 0xFD counts as range limits (the rule is byte 3 alone).
    Bytes base = fx::bare_block();
    auto timing = fx::dtd(fx::kDtd1080p60);
    // Slot 54 now counts as range limits, so it is not free. With the other three slots occupied,
    // the new mode goes to an appended block.
    timing[3] = 0xFD;
    fx::put(base, 54, timing);
    fx::put(base, 72, fx::text_descriptor(0xFC, "X"));
    fx::put(base, 90, fx::text_descriptor(0xFF, "Y"));
    fx::put(base, 108, fx::range_limits(50, 60, 30, 60, 10, 1));
    fx::fix_checksums(base);
    auto r = add_modes_to_edid(base, {{1920, 1080, 100}});
    ASSERT_TRUE(r.ok());
    // The maximum mirrors the rule that limits are only raised: whatever byte the timing already
    // holds there wins if it is larger. At 100 Hz the clock is 2080 × 1121 × 100 = 233,168,000 Hz,
    // which rounds up to 24.
    EXPECT_EQ((*r)[54 + 6], std::max<std::uint8_t>(timing[6], 100));
    EXPECT_EQ((*r)[54 + 8], std::max<std::uint8_t>(timing[8], 113));  // 112.1 kHz rounded up
    EXPECT_EQ((*r)[54 + 9], std::max<std::uint8_t>(timing[9], 24));
    // The search stops at the first match, so the genuine range limits in the last slot keep their
    // low maxima.
    EXPECT_EQ(slot_of(*r, 108), slot_of(base, 108));
}

TEST_F(EdidTest, NoRangeLimitsMeansNoChange) {
    Bytes base = fx::bare_block();
    auto r = add_modes_to_edid(base, {{1920, 1080, 60}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(slot_of(*r, 54), dtd_bytes(1920, 1080, 60));
    // The remaining slots stay zero: a range limits descriptor is raised when found but never
    // created.
    for (std::size_t i = 72; i < 126; ++i) EXPECT_EQ((*r)[i], 0);
}

TEST_F(EdidTest, SameInputSameBytes) {
    const std::vector<ModeSpec> modes = {{2560, 1440, 165}, {1920, 1080, 240}, {2560, 1080, 75}};
    // Two separate calls on equal input must agree byte for byte, so nothing may carry over from
    // one call to the next and no byte may be left unset.
    auto a = add_modes_to_edid(fx::gaming_1440p144(), modes);
    auto b = add_modes_to_edid(fx::gaming_1440p144(), modes);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace ml
