// Every override image built here is checked by the external `edid-decode` tool:
// valid checksums, exactly the expected detailed timings in the expected blocks,
// and (under -c) no complaint that a timing lies outside the range limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/lang.hpp"
#include "edid/edid.hpp"
#include "fixtures/edid/edid_decode_oracle.hpp"
#include "fixtures/edid/edid_fixtures.hpp"

namespace ml {
namespace {

namespace fx = testing::edid;
using fx::Bytes;
using fx::Decoded;
using fx::DecodedDtd;

class EdidDecodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_language_for_tests();
        ASSERT_TRUE(fx::edid_decode_available()) << "edid-decode is not installed (scripts/install.sh installs it)";
    }
};

std::string describe(const DecodedDtd& d) {
    return std::to_string(d.width) + "x" + std::to_string(d.height) + " " + std::to_string(d.clockMhz) + " MHz";
}

// Identity of a decoded timing for multiset comparison.
std::string key_of(const DecodedDtd& d) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%ux%u%s %.6f", d.width, d.height, d.interlaced ? "i" : "", d.clockMhz);
    return buf;
}

std::multiset<std::string> keys(const std::vector<DecodedDtd>& list) {
    std::multiset<std::string> out;
    for (const auto& d : list) out.insert(key_of(d));
    return out;
}

// What edid-decode must print for one of our timings.
void expect_decoded_as(const DecodedDtd& d, const CustomTiming& t) {
    const double hTotal = t.width + t.hBlank;
    const double vTotal = t.height + t.vBlank;
    const double hz = t.pixelClock * 10000.0;
    SCOPED_TRACE(describe(d));
    EXPECT_EQ(d.width, t.width);
    EXPECT_EQ(d.height, t.height);
    EXPECT_FALSE(d.interlaced);
    EXPECT_NEAR(d.clockMhz, t.pixelClock / 100.0, 1e-6);
    EXPECT_NEAR(d.lineKhz, hz / hTotal / 1000.0, 0.0006);
    EXPECT_NEAR(d.refreshHz, hz / (hTotal * vTotal), 1e-5);
    EXPECT_NEAR(d.refreshHz, t.refresh, 0.01);
    EXPECT_NEAR(d.lineKhz, t.lineRateKhz, 0.5 + 0.013);
    EXPECT_EQ(d.hFront, t.hFrontPorch);
    EXPECT_EQ(d.hSync, t.hSyncWidth);
    EXPECT_EQ(d.hBack, t.hBlank - t.hFrontPorch - t.hSyncWidth);
    EXPECT_EQ(d.vFront, t.vFrontPorch);
    EXPECT_EQ(d.vSync, t.vSyncWidth);
    EXPECT_EQ(d.vBack, t.vBlank - t.vFrontPorch - t.vSyncWidth);
    EXPECT_EQ(d.hPol, 'P');
    EXPECT_EQ(d.vPol, 'P');
}

std::vector<CustomTiming> timings_of(const std::vector<ModeSpec>& modes) {
    std::vector<CustomTiming> out;
    for (const auto& m : modes) {
        auto t = custom_timing(m);
        EXPECT_TRUE(t.ok()) << t.error();
        if (t.ok()) out.push_back(*t);
    }
    return out;
}

DecodedDtd decoded_of(const CustomTiming& t) {
    DecodedDtd d;
    d.width = t.width;
    d.height = t.height;
    d.clockMhz = t.pixelClock / 100.0;
    return d;
}

// Checks an override against the oracle. `blocks[i]` is the block that must hold mode i.
void check_override(const Bytes& base, const std::vector<ModeSpec>& modes, const std::vector<int>& blocks,
                    bool expectRangeClean = true) {
    ASSERT_EQ(modes.size(), blocks.size());
    auto image = add_modes_to_edid(base, modes);
    ASSERT_TRUE(image.ok()) << image.error();
    const auto timings = timings_of(modes);

    const Decoded before = fx::run_edid_decode(base, false);
    const Decoded plain = fx::run_edid_decode(*image, false);
    const Decoded checked = fx::run_edid_decode(*image, true);
    ASSERT_TRUE(plain.ran && checked.ran);
    EXPECT_EQ(plain.exitCode, 0) << plain.output;
    EXPECT_FALSE(plain.checksumComplaint) << plain.output;
    EXPECT_FALSE(checked.checksumComplaint) << checked.output;
    const int lastBlock = *std::max_element(blocks.begin(), blocks.end());
    EXPECT_GE(static_cast<int>(plain.blockNames.size()), lastBlock + 1);
    EXPECT_EQ(plain.blockNames.size(), image->size() / 128) << plain.output;
    for (std::size_t b = 1; b < plain.blockNames.size(); ++b) {
        if ((*image)[b * 128] == 0x02) {
            EXPECT_EQ(plain.blockNames[b], "CTA-861 Extension Block");
        }
    }

    // Per block: the base's own timings plus exactly the added ones.
    for (int block = 0; block < static_cast<int>(plain.blockNames.size()); ++block) {
        std::multiset<std::string> expected = keys(before.in_block(block));
        for (std::size_t i = 0; i < modes.size(); ++i)
            if (blocks[i] == block) expected.insert(key_of(decoded_of(timings[i])));
        EXPECT_EQ(keys(plain.in_block(block)), expected) << "block " << block << "\n" << plain.output;
    }
    // Each added timing decodes to its exact numbers in its block.
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const auto inBlock = plain.in_block(blocks[i]);
        const auto it = std::find_if(inBlock.begin(), inBlock.end(),
                                     [&](const DecodedDtd& d) { return key_of(d) == key_of(decoded_of(timings[i])); });
        ASSERT_NE(it, inBlock.end()) << "mode " << i;
        expect_decoded_as(*it, timings[i]);
    }
    if (expectRangeClean) {
        EXPECT_FALSE(checked.rangeComplaint) << checked.output;
        ASSERT_TRUE(checked.hasRanges);
        for (const auto& t : timings) {
            EXPECT_GE(checked.vMax, t.refresh);
            EXPECT_GE(checked.hMaxKhz, t.lineRateKhz);
            // The real line rate of the descriptor, not only its rounded figure.
            EXPECT_GE(checked.hMaxKhz * 1000.0, t.pixelClock * 10000.0 / (t.width + t.hBlank));
            EXPECT_GE(checked.maxClockMhz * 100, t.pixelClock);
        }
    }
}

TEST_F(EdidDecodeTest, BaseFixturesAreCleanForTheOracle) {
    struct Case {
        const char* name;
        Bytes image;
        std::vector<int> dtdBlocks;
    };
    const std::vector<Case> cases = {
        {"gaming", fx::gaming_1440p144(), {0, 0, 1}},
        {"office", fx::office_1080p60(), {0}},
        {"full", fx::full_slots_1080p(), {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = fx::run_edid_decode(c.image, true);
        ASSERT_TRUE(d.ran);
        EXPECT_FALSE(d.checksumComplaint) << d.output;
        EXPECT_FALSE(d.rangeComplaint) << d.output;
        EXPECT_TRUE(d.hasRanges) << d.output;
        ASSERT_EQ(d.dtds.size(), c.dtdBlocks.size()) << d.output;
        for (std::size_t i = 0; i < d.dtds.size(); ++i) EXPECT_EQ(d.dtds[i].block, c.dtdBlocks[i]);
    }
}

TEST_F(EdidDecodeTest, OfficeMonitorDummySlotThenNewBlock) {
    const Bytes base = fx::office_1080p60();
    check_override(base, {{1920, 1080, 75}}, {0});
    check_override(base, {{1920, 1080, 60}}, {0});
    check_override(base, {{1080, 1920, 60}}, {0});  // portrait: 118 kHz raises the line limit
    check_override(base, {{3840, 2160, 60}}, {0});  // 528.24 MHz raises the clock limit to 530
    check_override(base, {{1920, 1080, 75}, {2560, 1440, 60}, {1600, 900, 60}, {1280, 1024, 75}}, {0, 1, 1, 1});
}

TEST_F(EdidDecodeTest, GamingMonitorFillsItsCtaBlockThenAppends) {
    const Bytes base = fx::gaming_1440p144();
    check_override(base, {{2560, 1440, 165}}, {1});
    check_override(base,
                   {{2560, 1440, 165},
                    {2560, 1440, 120},
                    {1920, 1080, 200},
                    {2560, 1080, 75},
                    {3440, 1440, 60},
                    {1080, 1920, 60},
                    {3840, 2160, 60}},
                   {1, 1, 1, 1, 1, 2, 2});
}

TEST_F(EdidDecodeTest, FullBaseGrowsToThreeBlocks) {
    std::vector<ModeSpec> modes = {{1920, 1080, 60}, {1920, 1080, 120}, {1920, 1080, 121}, {2560, 1440, 144},
                                   {3840, 2160, 60}, {2560, 1080, 75},  {1280, 720, 90}};
    check_override(fx::full_slots_1080p(), modes, {1, 1, 1, 1, 1, 1, 2});
}

TEST_F(EdidDecodeTest, LineRateLimitRoundedUpToTheTimingsRealRate) {
    // The office monitor's limit is 83 kHz. 2560 + 160 by 1080 + 41 at 75 Hz runs at
    // 84.074 kHz and 2080 by 1121 at 119 Hz at 133.399 kHz: a limit of 84 or 133 would
    // leave each timing outside the monitor's own range.
    check_override(fx::office_1080p60(), {{2560, 1080, 75}}, {0});
    check_override(fx::office_1080p60(), {{1920, 1080, 119}}, {0});
    check_override(fx::office_1080p60(), {{1920, 1080, 119}, {2560, 1080, 75}}, {0, 1});
}

TEST_F(EdidDecodeTest, ClockLimitOnAWholeTenMegahertz) {
    // 1680 + 160 by 1009 + 41 at 103 Hz is 199,008,000 Hz: 19,901 → limit 20 (200 MHz), and
    // 1760 × 1136 × 100 = 199,936,000 → 19,994; both at or just below the raised limit.
    check_override(fx::office_1080p60(), {{1680, 1009, 103}}, {0});
    check_override(fx::office_1080p60(), {{1600, 1095, 100}}, {0});
}

// Over the real monitor images beside the repository, when present.
TEST_F(EdidDecodeTest, RealMonitorImages) {
    const std::filesystem::path dir =
        std::filesystem::path(MODELOOM_SOURCE_DIR) / ".." / "shared" / "fixtures" / "edid-real";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no real EDID images at " << dir;
    const std::vector<ModeSpec> modes = {{1920, 1080, 75}, {2560, 1440, 120}, {1280, 720, 100}};
    const auto timings = timings_of(modes);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename() != "README.md") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    int checked = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        std::ifstream f(path, std::ios::binary);
        const Bytes base((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto image = add_modes_to_edid(base, modes);
        if (!validate_edid(base).ok()) {
            EXPECT_FALSE(image.ok());
            continue;
        }
        ASSERT_TRUE(image.ok()) << image.error();
        ++checked;
        const Decoded before = fx::run_edid_decode(base, true);
        const Decoded after = fx::run_edid_decode(*image, true);
        ASSERT_TRUE(after.ran);
        EXPECT_FALSE(after.checksumComplaint) << after.output;
        // Every timing decoded before is still there, plus ours. (A CTA block whose first slot is
        // zero hides the timings after it from the decoder until that slot is filled, so more may
        // show up than were added.)
        const auto beforeKeys = keys(before.dtds);
        const auto afterKeys = keys(after.dtds);
        EXPECT_TRUE(std::includes(afterKeys.begin(), afterKeys.end(), beforeKeys.begin(), beforeKeys.end()))
            << after.output;
        EXPECT_GE(after.dtds.size(), before.dtds.size() + modes.size()) << after.output;
        for (const auto& t : timings) {
            const auto it = std::find_if(after.dtds.begin(), after.dtds.end(),
                                         [&](const DecodedDtd& d) { return key_of(d) == key_of(decoded_of(t)); });
            ASSERT_NE(it, after.dtds.end()) << t.width << "x" << t.height << "@" << t.refresh;
            expect_decoded_as(*it, t);
        }
        // The raised maxima cover every added timing (minima are the monitor's own and stay).
        if (after.hasRanges) {
            for (const auto& t : timings) {
                EXPECT_GE(after.vMax, t.refresh) << after.output;
                EXPECT_GE(after.hMaxKhz, t.lineRateKhz) << after.output;
            }
        }
    }
    EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace ml
