// The simulated machine: the display calls, EDID timings and the adapter restart.
#include <gtest/gtest.h>

#include "tests/support/sim_machine_support.hpp"

namespace ml::sim {
namespace {

using namespace simtest;

// ---------------------------------------------------------------- displays

TEST(SimDisplay, EnumeratesOutputsAndMonitorsByIndex) {
    // An empty device name lists the outputs and an output's name lists its monitors. The index
    // counts from zero, and an empty answer marks the end of either list.
    auto m = machine(kTwoOutputs);
    pf::DisplaySettings& d = *m->platform().display;
    const auto first = d.enum_display_devices("", 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->deviceName, "\\\\.\\DISPLAY1");
    EXPECT_EQ(first->deviceString, "Test Adapter");
    EXPECT_EQ(first->deviceId, kAdapterId);
    EXPECT_EQ(first->stateFlags, pf::kDisplayDeviceAttachedToDesktop | pf::kDisplayDevicePrimaryDevice);
    // The third output exists but is not part of the desktop, so it is listed with no flags set.
    // The list ends after it.
    EXPECT_EQ(d.enum_display_devices("", 2)->stateFlags, 0u);
    EXPECT_FALSE(d.enum_display_devices("", 3));

    const auto monitor = d.enum_display_devices("\\\\.\\display2", 0);  // letter case ignored
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->deviceName, "\\\\.\\DISPLAY2\\Monitor0");
    EXPECT_EQ(monitor->deviceString, "Right");
    EXPECT_EQ(monitor->deviceId, "MONITOR\\BBB0002\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002");
    EXPECT_EQ(monitor->stateFlags, 3u);
    // Index 1 is already past the end, since this output has a single monitor.
    EXPECT_FALSE(d.enum_display_devices("\\\\.\\DISPLAY2", 1));
    EXPECT_FALSE(d.enum_display_devices("\\\\.\\DISPLAY3", 0));  // nothing plugged in
    EXPECT_FALSE(d.enum_display_devices("\\\\.\\DISPLAY9", 0));
    // The name of a monitor is not the name of an output, so it cannot be used to look further
    // down.
    EXPECT_FALSE(d.enum_display_devices("\\\\.\\DISPLAY2\\Monitor0", 0));
}

TEST(SimDisplay, EnumeratesSettings) {
    auto m = machine(kTwoOutputs);
    pf::DisplaySettings& d = *m->platform().display;
    // The special index kEnumCurrentSettings reads the running mode in place of an entry of the
    // list. Here that mode has 16 bits per pixel, which the tests of mode changes rely on.
    const auto current = d.enum_display_settings("\\\\.\\DISPLAY2", pf::kEnumCurrentSettings);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->pelsWidth, 1280u);
    EXPECT_EQ(current->displayFrequency, 60u);
    EXPECT_EQ(current->bitsPerPel, 16u);
    const auto third = d.enum_display_settings("\\\\.\\DISPLAY2", 2);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->displayFrequency, 85u);
    EXPECT_EQ(third->bitsPerPel, 32u);
    EXPECT_FALSE(d.enum_display_settings("\\\\.\\DISPLAY2", 4));
    EXPECT_FALSE(d.enum_display_settings("\\\\.\\DISPLAY9", 0));
    EXPECT_FALSE(d.enum_display_settings("\\\\.\\DISPLAY3", pf::kEnumCurrentSettings));  // not attached
    // Reads the mode stored for the output. It equals the running one until a change touches just
    // one of the two.
    const auto stored = d.enum_display_settings("\\\\.\\DISPLAY1", ENUM_REGISTRY_SETTINGS_INDEX);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pelsWidth, 1920u);
    // An empty device name means the primary output.
    EXPECT_EQ(d.enum_display_settings("", pf::kEnumCurrentSettings)->pelsWidth, 1920u);

    // The switch affects reads of the running mode alone. Its return value tells whether an output
    // of that name exists, which is why the unknown name below gives false.
    EXPECT_TRUE(m->set_current_mode_read_fails("\\\\.\\DISPLAY1", true));
    EXPECT_FALSE(d.enum_display_settings("\\\\.\\DISPLAY1", pf::kEnumCurrentSettings));
    EXPECT_TRUE(d.enum_display_settings("\\\\.\\DISPLAY1", 0));  // the list still reads
    EXPECT_FALSE(m->set_current_mode_read_fails("\\\\.\\DISPLAY9", true));
}

// One call and its outcome. The request's fields mask says which of its members count; the others
// are filled in from the output's state.
struct ChangeCase {
    std::string name;
    std::string device;
    pf::DevModeRequest request;
    std::uint32_t flags;
    // 0 means that the request was accepted. As in Windows, -1 is a failed change, -2 a bad mode,
    // -4 bad flags and -5 a bad parameter.
    std::int32_t answer;
    std::optional<Mode> currentAfter;  // of the device, when it exists
};

TEST(SimDisplay, ChangeDisplaySettingsAnswersAsDocumented) {
    const std::string d1 = "\\\\.\\DISPLAY1";
    const std::string d2 = "\\\\.\\DISPLAY2";
    // Only the width is marked as given. The height is taken from the running 1280x1024, which
    // makes 1024x1024, a size that is not offered.
    pf::DevModeRequest widthOnly;
    widthOnly.fields = pf::kDmPelsWidth;
    widthOnly.pelsWidth = 1024;
    pf::DevModeRequest frequencyOnly;
    frequencyOnly.fields = pf::kDmDisplayFrequency;
    frequencyOnly.displayFrequency = 75;
    // Without a frequency the highest one at the running depth wins: DISPLAY2 runs at 16 bits and
    // gets 75 Hz, although 85 Hz exists at 32 bits. Asking for 85 Hz outright moves the output to
    // 32 bits. Flags add up: 0x9 is CDS_GLOBAL (0x8) with CDS_UPDATEREGISTRY (0x1), and 0x10000001
    // joins CDS_NORESET to the latter. Where a request is refused or just tested, the running mode
    // stays at its start value.
    const std::vector<ChangeCase> cases = {
        {"offered mode", d1, request(1920, 1080, 144), 1, 0, Mode{1920, 1080, 144, 32}},
        {"other letter case", "\\\\.\\display1", request(1920, 1080, 144), 1, 0, Mode{1920, 1080, 144, 32}},
        {"frequency not offered", d1, request(1920, 1080, 75), 1, -2, Mode{1920, 1080, 60, 32}},
        {"size not offered", d1, request(2560, 1440, 60), 1, -2, Mode{1920, 1080, 60, 32}},
        {"any frequency: highest at the current depth", d1, request(1920, 1080), 1, 0, Mode{1920, 1080, 144, 32}},
        {"any frequency, current depth 16", d2, request(1280, 1024), 0, 0, Mode{1280, 1024, 75, 16}},
        {"only at another depth", d2, request(1280, 1024, 85), 0, 0, Mode{1280, 1024, 85, 32}},
        {"width only keeps the height (1024x1024)", d2, widthOnly, 0, -2, Mode{1280, 1024, 60, 16}},
        {"frequency only keeps the size", d2, frequencyOnly, 0, 0, Mode{1280, 1024, 75, 16}},
        {"unknown device", "\\\\.\\DISPLAY9", request(1920, 1080, 60), 1, -5, std::nullopt},
        {"not attached", "\\\\.\\DISPLAY3", request(1920, 1080, 60), 1, -1, std::nullopt},
        {"unknown flag", d1, request(1920, 1080, 144), 0x800, -4, Mode{1920, 1080, 60, 32}},
        {"CDS_GLOBAL without CDS_UPDATEREGISTRY", d1, request(1920, 1080, 144), 0x8, -4, Mode{1920, 1080, 60, 32}},
        {"CDS_GLOBAL with CDS_UPDATEREGISTRY", d1, request(1920, 1080, 144), 0x9, 0, Mode{1920, 1080, 144, 32}},
        {"CDS_TEST only checks", d1, request(1920, 1080, 144), 0x2, 0, Mode{1920, 1080, 60, 32}},
        {"CDS_TEST of a bad mode", d1, request(1920, 1080, 75), 0x2, -2, Mode{1920, 1080, 60, 32}},
        {"CDS_NORESET stores only", d1, request(1280, 720, 60), 0x10000001, 0, Mode{1920, 1080, 60, 32}},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a machine of its own, so the start mode and the empty call record do not
        // depend on the cases before.
        auto m = machine(kTwoOutputs);
        EXPECT_EQ(m->platform().display->change_display_settings_ex(c.device, c.request, c.flags), c.answer);
        // No mode is expected for an output that is unknown or not attached, so there is nothing
        // to compare.
        if (c.currentAfter) {
            EXPECT_EQ(m->current_mode(c.device), c.currentAfter);
        }
        // Refused calls are recorded as well, with their answer.
        const auto calls = m->change_calls();
        ASSERT_EQ(calls.size(), 1u);
        // The record keeps the name as the caller wrote it: \\.\display1 stays in lower case
        // although DISPLAY1 was changed.
        EXPECT_EQ(calls[0].device, c.device);
        EXPECT_EQ(calls[0].flags, c.flags);
        EXPECT_EQ(calls[0].answer, c.answer);
        EXPECT_EQ(calls[0].request.pelsWidth, c.request.pelsWidth);
        EXPECT_EQ(calls[0].request.fields, c.request.fields);
    }
}

TEST(SimDisplay, RegistryFlagDecidesWhatIsStored) {
    auto m = machine(kTwoOutputs);
    pf::DisplaySettings& d = *m->platform().display;
    const std::string d1 = "\\\\.\\DISPLAY1";
    // Flags of 0 change the running mode and leave the stored one, so the two differ from here
    // until the next call.
    ASSERT_EQ(d.change_display_settings_ex(d1, request(1280, 720, 60), 0), 0);
    EXPECT_EQ(m->current_mode(d1), (Mode{1280, 720, 60, 32}));
    EXPECT_EQ(m->registry_mode(d1), (Mode{1920, 1080, 60, 32}));  // dynamic: not stored
    ASSERT_EQ(d.change_display_settings_ex(d1, request(1920, 1080, 144), pf::kCdsUpdateRegistry), 0);
    EXPECT_EQ(m->registry_mode(d1), (Mode{1920, 1080, 144, 32}));
    // The stored mode is read once more through the display interface, which has to agree with
    // what the machine itself reports.
    EXPECT_EQ(d.enum_display_settings(d1, ENUM_REGISTRY_SETTINGS_INDEX)->displayFrequency, 144u);
}

TEST(SimDisplay, DriverAnswersWinAndCanRunOut) {
    // An answer applies when each field it names matches, in any letter case; the second names no
    // height and so takes any. "times" limits how often an answer is given. A refresh of 0 matches
    // a request without a frequency, not one for 60 Hz, which is why the second call below gets
    // past both 1280 entries.
    const std::string json = R"({"adapters": [{"outputs": [
        {"deviceName": "\\\\.\\DISPLAY1", "current": "1920x1080@60", "modes": ["1920x1080@60", "1280x720@60"]}]}],
      "driverAnswers": [
        {"device": "\\\\.\\display1", "width": 1280, "height": 720, "refresh": 60, "result": -1, "times": 1},
        {"device": "\\\\.\\DISPLAY1", "width": 1280, "refresh": 0, "result": 1},
        {"device": "\\\\.\\DISPLAY1", "width": 3000, "height": 2000, "result": 0}]})";
    auto m = machine(json);
    pf::DisplaySettings& d = *m->platform().display;
    const std::string d1 = "\\\\.\\DISPLAY1";
    EXPECT_EQ(d.change_display_settings_ex(d1, request(1280, 720, 60), 1), -1);
    EXPECT_EQ(d.change_display_settings_ex(d1, request(1280, 720, 60), 1), 0);  // used up: the driver decides
    EXPECT_EQ(d.change_display_settings_ex(d1, request(1280, 720), 1), 1);      // no frequency: refresh 0 matches
    // An answer of 0 takes the request as it is, offered or not.
    EXPECT_EQ(d.change_display_settings_ex(d1, request(3000, 2000, 50), 1), 0);
    // The request gave no depth, so the running 32 bits are kept.
    EXPECT_EQ(m->current_mode(d1), (Mode{3000, 2000, 50, 32}));
    // An injected answer comes before the description's.
    m->inject_driver_answer(DriverAnswer{"\\\\.\\DISPLAY1", 3000, std::nullopt, std::nullopt, std::nullopt, -6, 1});
    // The description still has an answer of 0 for 3000x2000, so -6 can come only from the
    // injected one. Its empty fields match any value.
    EXPECT_EQ(d.change_display_settings_ex(d1, request(3000, 2000, 50), 1), -6);
    m->clear_driver_answers();
    // The description's own answers are gone too. The driver's list decides again and refuses
    // 3000x2000, although the output is running that very mode.
    EXPECT_EQ(d.change_display_settings_ex(d1, request(3000, 2000, 50), 1), -2);
    // Clearing the answers leaves the call record alone: the six calls made so far are all in it.
    EXPECT_EQ(m->change_calls().size(), 6u);
    m->clear_change_calls();
    EXPECT_TRUE(m->change_calls().empty());
}

TEST(SimDisplay, DetachedOutputCannotBeRead) {
    auto m = machine(kTwoOutputs);
    pf::DisplaySettings& d = *m->platform().display;
    // Detaching keeps the output in the list, without flags, but its running mode can no longer be
    // read or changed.
    ASSERT_TRUE(m->set_output_attached("\\\\.\\DISPLAY2", false));
    EXPECT_EQ(d.enum_display_devices("", 1)->stateFlags, 0u);
    EXPECT_FALSE(d.enum_display_settings("\\\\.\\DISPLAY2", pf::kEnumCurrentSettings));
    EXPECT_EQ(d.change_display_settings_ex("\\\\.\\DISPLAY2", request(1280, 1024, 75), 1), pf::kDispChangeFailed);
    ASSERT_TRUE(m->set_output_attached("\\\\.\\DISPLAY2", true));
    // Attaching the output again makes a running mode readable once more.
    EXPECT_TRUE(d.enum_display_settings("\\\\.\\DISPLAY2", pf::kEnumCurrentSettings));
}

// ---------------------------------------------------------------- EDID timings and the adapter restart

TEST(SimEdid, TimingsOfTheDemoMonitors) {
    auto m = controlled(demo_machine(test_options()));
    const auto qhd = demo_edid(*m, kDemoQhd);
    const auto fhd = demo_edid(*m, kDemoFhd);
    // An EDID consists of blocks of 128 bytes. This one has a base block and one extension; the
    // other monitor has a base block alone.
    ASSERT_EQ(qhd.size(), 256u);
    ASSERT_EQ(fhd.size(), 128u);
    EXPECT_EQ(
        edid_timing_modes(qhd),
        (std::vector<Mode>{{2560, 1440, 144, 32}, {2560, 1440, 60, 32}, {1920, 1080, 144, 32}, {2560, 1440, 120, 32}}));
    EXPECT_EQ(edid_timing_modes(fhd), (std::vector<Mode>{{1920, 1080, 60, 32}}));
    // Every timing the EDIDs give is already in the driver's list: nothing extra.
    EXPECT_EQ(m->offered_modes("\\\\.\\DISPLAY1").size(), 3u * 22u + 1u);
    EXPECT_EQ(m->offered_modes("\\\\.\\DISPLAY2").size(), 3u * 23u);
}

// Timings whose refresh rate no monitor can mean are never offered: a clock of
// 10 kHz over a 4095+4095 by 4095+4095 total is 0 Hz, 655.35 MHz over one pixel
// 655,350,000 Hz. The bounds themselves (1 and 1000 Hz) are offered.
TEST(SimEdid, TimingsOutsideWhatAMonitorCanMeanAreNotOffered) {
    auto m = controlled(demo_machine(test_options()));
    const auto fhd = demo_edid(*m, kDemoFhd);
    // Slot 54 holds 1920x1080@60; the case's timing goes to it.
    const auto with_timing = [&](std::uint32_t clock10kHz, std::uint32_t h, std::uint32_t hBlank, std::uint32_t v,
                                 std::uint32_t vBlank) {
        // Each case starts from an intact copy, so one timing cannot leak into the next.
        auto image = fhd;
        std::uint8_t* d = image.data() + 54;
        // The pixel clock is a 16-bit number in units of 10 kHz, lowest byte first: 14850 is
        // 0x3A02 and is stored as 02 3A, for 148.5 MHz.
        d[0] = static_cast<std::uint8_t>(clock10kHz & 0xFF);
        d[1] = static_cast<std::uint8_t>(clock10kHz >> 8);
        d[2] = static_cast<std::uint8_t>(h & 0xFF);
        d[3] = static_cast<std::uint8_t>(hBlank & 0xFF);
        // Sizes have 12 bits: the low eight stand in bytes of their own, and this byte holds the
        // upper four of both. With 1920 (0x780) and 280 (0x118) it becomes 0x71. Values above 4095
        // do not fit.
        d[4] = static_cast<std::uint8_t>(((h >> 8) << 4) | (hBlank >> 8));
        d[5] = static_cast<std::uint8_t>(v & 0xFF);
        d[6] = static_cast<std::uint8_t>(vBlank & 0xFF);
        d[7] = static_cast<std::uint8_t>(((v >> 8) << 4) | (vBlank >> 8));
        // The checksum has to match the changed bytes. Otherwise the whole image would be refused
        // and the empty results below would prove nothing about the rates.
        seal(image, 0);
        return edid_timing_modes(image);
    };
    // The clock is in units of 10 kHz. An empty list in offered means that the timing is left out.
    struct Case {
        const char* name;
        std::uint32_t clock, h, hBlank, v, vBlank;
        std::vector<Mode> offered;
    };
    // The rate is the clock divided by the total size, blanking included: 148,500,000 / (2200 ×
    // 1125) is 60 Hz, and 10,000,000 / (100 × 100) is 1000 Hz. The rate alone is judged at this
    // point: 100x100 passes, although a description may not list that size.
    const std::vector<Case> cases = {
        {"0 Hz", 1, 4095, 4095, 4095, 4095, {}},
        {"655,350,000 Hz", 65535, 1, 0, 1, 0, {}},
        {"1001 Hz", 1001, 100, 0, 100, 0, {}},
        {"1000 Hz", 1000, 100, 0, 100, 0, {{100, 100, 1000, 32}}},
        {"1 Hz", 1, 100, 0, 100, 0, {{100, 100, 1, 32}}},
        {"1920x1080@60", 14850, 1920, 280, 1080, 45, {{1920, 1080, 60, 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_timing(c.clock, c.h, c.hBlank, c.v, c.vBlank), c.offered);
    }
}

TEST(SimEdid, DamagedImagesGiveWhatIsSound) {
    auto m = controlled(demo_machine(test_options()));
    const auto qhd = demo_edid(*m, kDemoQhd);
    // The two timings of the base block. The other two of this monitor come from the extension, so
    // a result equal to this list means that the extension was ignored and the base block still
    // counted.
    const std::vector<Mode> base = {{2560, 1440, 144, 32}, {2560, 1440, 60, 32}};

    auto badBase = qhd;
    // The checksum is left unrepaired on purpose. A broken base block makes the whole image
    // worthless, sound extension or not.
    badBase[20] ^= 1;
    EXPECT_TRUE(edid_timing_modes(badBase).empty());
    auto badHeader = qhd;
    badHeader[0] = 1;
    // With the checksum repaired, the header is the one thing left to refuse.
    seal(badHeader, 0);
    EXPECT_TRUE(edid_timing_modes(badHeader).empty());
    auto badExtension = qhd;
    // Byte 200 lies in the second block, so the first keeps a valid checksum and its timings.
    badExtension[200] ^= 1;
    EXPECT_EQ(edid_timing_modes(badExtension), base);
    auto noCount = qhd;
    noCount[126] = 0;  // the base block says there is no extension
    seal(noCount, 0);
    EXPECT_EQ(edid_timing_modes(noCount), base);
    auto truncated = qhd;
    // One full block and 72 bytes of the next remain; the incomplete block is not read.
    truncated.resize(200);
    EXPECT_EQ(edid_timing_modes(truncated), base);
    EXPECT_TRUE(edid_timing_modes({}).empty());
    // One byte short of a block, so there is not even a base block to look at.
    EXPECT_TRUE(edid_timing_modes(std::vector<std::uint8_t>(127, 0)).empty());
    auto offsetPastEnd = qhd;
    // Byte 2 of the extension tells where its detailed timings start. 255 points beyond the 128
    // bytes of the block, so no timing may be read from there. Its checksum is repaired to let the
    // offset be what is tested.
    offsetPastEnd[128 + 2] = 0xFF;
    seal(offsetPastEnd, 1);
    EXPECT_EQ(edid_timing_modes(offsetPastEnd), base);
    auto interlaced = qhd;
    // The top bit in the last byte of an 18-byte timing marks it as interlaced. That timing is
    // left out, and the second one moves to the front.
    interlaced[54 + 17] |= 0x80;
    seal(interlaced, 0);
    EXPECT_EQ(edid_timing_modes(interlaced).front(), (Mode{2560, 1440, 60, 32}));

    // Random images never break the reader.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // One to four blocks, 128 to 512 bytes.
        std::vector<std::uint8_t> image(128u * (1 + rng() % 4));
        for (auto& b : image) b = static_cast<std::uint8_t>(rng());
        // Random bytes hardly ever pass the header and checksum tests. Every second image
        // therefore gets a real header and sealed blocks, so that the code behind those tests sees
        // random data too.
        if (i % 2 == 0) {
            std::copy(qhd.begin(), qhd.begin() + 8, image.begin());
            for (std::size_t b = 0; b < image.size() / 128; ++b) seal(image, b);
        }
        for (const Mode& mode : edid_timing_modes(image)) EXPECT_GT(mode.width, 0u);
    }
}

// Each test gets a fresh demo machine and an override that is prepared but not yet written. The
// usual order is write_blocks, restart, offers: the driver's list changes at a restart, not when
// the registry is written.
class SimRestart : public ::testing::Test {
protected:
    void SetUp() override {
        m = controlled(demo_machine(test_options()));
        qhdKey = *monitor_key_path(kDemoQhd);
        // The override: the monitor's EDID with a 2560×1440 165 Hz timing in
        // place of the range limits, as one value per block.
        override = demo_edid(*m, kDemoQhd);
        const auto d = test_dtd(2560, 1440, 165);
        // Byte 90 is the third of the 18-byte slots that begin at byte 54: 54 + 2 × 18. The first
        // two timings of the monitor stay in place.
        std::copy(d.begin(), d.end(), override.begin() + 90);
        seal(override, 0);
    }

    pf::CapturedRun restart(const std::string& id, pf::SysError* errorOut = nullptr) {
        pf::SysError error;
        auto run = m->platform().processes->run_captured(m->platform().shell->system_directory() + "\\pnputil.exe",
                                                         {"/restart-device", id}, error);
        if (errorOut) *errorOut = error;
        EXPECT_TRUE(run);
        // A program that did not start gives an empty run, so the caller can go on after the
        // failure noted above. ASSERT_TRUE could not be used there, as it returns without a value.
        return run.value_or(pf::CapturedRun{});
    }

    void write_blocks(const std::vector<std::uint8_t>& image) {
        // Values are named "0", "1" and so on, one for each whole block. A shorter image does not
        // remove blocks written earlier: 128 bytes replace "0" and leave an old "1" where it is.
        for (std::size_t b = 0; b < image.size() / 128; ++b) {
            m->set_registry_value(pf::Hive::LocalMachine, qhdKey + "\\EDID_OVERRIDE", std::to_string(b),
                                  pf::RegValue{pf::kRegBinary, std::vector<std::uint8_t>(
                                                                   image.begin() + static_cast<long>(b * 128),
                                                                   image.begin() + static_cast<long>(b * 128 + 128))});
        }
    }

    // Answers from the machine's own list, after checking that the display interface gives the
    // same modes in the same order.
    bool offers(const Mode& mode) {
        const auto modes = m->offered_modes("\\\\.\\DISPLAY1");
        // The driver lists the same modes one index at a time.
        std::vector<Mode> listed;
        for (std::uint32_t i = 0;; ++i) {
            const auto d = m->platform().display->enum_display_settings("\\\\.\\DISPLAY1", i);
            // The first index without a mode is the end of the list.
            if (!d) break;
            listed.push_back(
                Mode{d->pelsWidth, d->pelsHeight, d->displayFrequency, d->bitsPerPel, d->displayFrequencyMilli});
        }
        EXPECT_EQ(listed, modes);
        return std::find(modes.begin(), modes.end(), mode) != modes.end();
    }

    std::unique_ptr<ControlledMachine> m;
    // Registry path of the monitor's key; the override blocks go into its EDID_OVERRIDE subkey.
    std::string qhdKey;
    // The word is special to C++ only behind a member function's declarator or a class name, so a
    // field may bear it.
    std::vector<std::uint8_t> override;
    // This mode comes from the override alone, so whether it is offered tells which EDID the
    // driver is using.
    const Mode k165{2560, 1440, 165, 32};
};

TEST_F(SimRestart, OverrideBlocksBecomeModesAfterARestart) {
    write_blocks(override);
    EXPECT_FALSE(offers(k165));  // not before the adapter restarts
    const auto run = restart(kAdapterId);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.standardOutput.find("Device restarted successfully."), std::string::npos);
    EXPECT_TRUE(offers(k165));
    // A mode gained from an EDID timing is added behind the driver's own list.
    EXPECT_EQ(m->offered_modes("\\\\.\\DISPLAY1").back(), k165);
    // Flag 1 also stores the mode. Running and stored mode are now both 165 Hz, so neither can be
    // kept once the override is gone.
    EXPECT_EQ(m->platform().display->change_display_settings_ex("\\\\.\\DISPLAY1", request(2560, 1440, 165), 1), 0);

    // The reset: the override goes, the mode goes, the display falls back to the stored mode… which was 165 Hz,
    // so to the monitor's preferred timing (its first detailed timing), never to the smallest mode.
    std::uint32_t status = 0;
    auto key = m->platform().registry->open_key(pf::Hive::LocalMachine, qhdKey, pf::kKeyReadWrite, false, status);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->delete_subkey_tree("EDID_OVERRIDE"), 0u);
    EXPECT_EQ(restart(kAdapterId).exitCode, 0);
    EXPECT_FALSE(offers(k165));
    const auto current = m->current_mode("\\\\.\\DISPLAY1");
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, (Mode{2560, 1440, 144, 32}));
    // Both restarts are recorded as program starts, with their arguments.
    EXPECT_EQ(m->program_starts().size(), 2u);
    EXPECT_EQ(m->program_starts()[0].args, (std::vector<std::string>{"/restart-device", kAdapterId}));
}

TEST_F(SimRestart, StoredModeComesBackWhenTheCustomModeGoes) {
    write_blocks(override);
    restart(kAdapterId);
    // Flags of 0 leave the stored mode as it was, so after the reset the output can return to it.
    // Had flag 1 been used, the stored mode would vanish along with the override.
    EXPECT_EQ(m->platform().display->change_display_settings_ex("\\\\.\\DISPLAY1", request(2560, 1440, 165), 0), 0);
    std::uint32_t status = 0;
    auto key = m->platform().registry->open_key(pf::Hive::LocalMachine, qhdKey, pf::kKeyReadWrite, false, status);
    ASSERT_EQ(key->delete_subkey_tree("EDID_OVERRIDE"), 0u);
    restart(kAdapterId);
    EXPECT_EQ(m->current_mode("\\\\.\\DISPLAY1"), (Mode{2560, 1440, 144, 32}));
}

TEST_F(SimRestart, FlatOverrideValueIsNotRead) {
    // Here EDID_OVERRIDE is a value in the monitor's key that holds the whole image, not a subkey
    // with one value per block. The restart succeeds and disregards it.
    m->set_registry_value(pf::Hive::LocalMachine, qhdKey, "EDID_OVERRIDE", pf::RegValue{pf::kRegBinary, override});
    EXPECT_EQ(restart(kAdapterId).exitCode, 0);
    EXPECT_FALSE(offers(k165));
}

TEST_F(SimRestart, DamagedOrPartialBlocksFallBack) {
    auto damaged = override;
    // One byte is inverted and the block is not sealed again.
    damaged[10] ^= 0xFF;  // base block checksum broken: the override is unusable
    write_blocks(damaged);
    restart(kAdapterId);
    EXPECT_FALSE(offers(k165));
    // Block "0" as kRegSz: no override, the EDID counts.
    m->set_registry_value(
        pf::Hive::LocalMachine, qhdKey + "\\EDID_OVERRIDE", "0",
        pf::RegValue{pf::kRegSz, std::vector<std::uint8_t>(override.begin(), override.begin() + 128)});
    restart(kAdapterId);
    EXPECT_FALSE(offers(k165));
    // The base block alone (no block "1"): its own timings count.
    write_blocks(std::vector<std::uint8_t>(override.begin(), override.begin() + 128));
    std::uint32_t status = 0;
    auto key = m->platform().registry->open_key(pf::Hive::LocalMachine, qhdKey + "\\EDID_OVERRIDE", pf::kKeyReadWrite,
                                                false, status);
    ASSERT_TRUE(key);
    // Block "1" is still there from the first write, as the shorter image replaced "0" alone. It
    // has to go for the base block to stand by itself.
    EXPECT_EQ(key->delete_value("1"), 0u);
    restart(kAdapterId);
    EXPECT_TRUE(offers(k165));
}

TEST_F(SimRestart, AnswersOfTheTool) {
    // A device id in other letter case is the same device.
    EXPECT_EQ(restart(text::ascii_lower(kAdapterId)).exitCode, 0);

    const auto missing = restart("PCI\\VEN_FFFF&DEV_0000");
    // The 32-bit code 0xE000020B read as a signed number.
    EXPECT_EQ(missing.exitCode, -536870389);
    EXPECT_NE(missing.standardOutput.find("PCI\\VEN_FFFF&DEV_0000"), std::string::npos);

    m->set_admin(false);
    // The blocks are put into the machine directly, so this works without administrator rights.
    // They wait in the registry until a restart succeeds.
    write_blocks(override);
    const auto denied = restart(kAdapterId);
    EXPECT_EQ(denied.exitCode, 5);
    EXPECT_NE(denied.standardOutput.find("Access is denied."), std::string::npos);
    EXPECT_FALSE(offers(k165));
    // The remaining steps need the rights back, or each restart would end with code 5.
    m->set_admin(true);

    pf::SysError error;
    // The tool is found by its bare name too. Arguments it does not support give exit code 87, and
    // the program still counts as started.
    auto usage = m->platform().processes->run_captured("pnputil.exe", {"/enum-devices"}, error);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->exitCode, 87);

    // From here on the set answer replaces what the tool would say. Its exit code also decides
    // whether the adapter restarts.
    m->set_pnputil_answer(PnputilAnswer{1, "", "broken"});
    const auto injected = restart(kAdapterId);
    EXPECT_EQ(injected.exitCode, 1);
    EXPECT_EQ(injected.standardError, "broken");
    EXPECT_FALSE(offers(k165));  // a failed restart changes nothing
    m->set_pnputil_answer(PnputilAnswer{0, "done", ""});
    EXPECT_EQ(restart(kAdapterId).standardOutput, "done");
    // The override written before the denied attempt takes effect now: an injected code of 0
    // restarts the adapter, even with other output text.
    EXPECT_TRUE(offers(k165));

    auto other = m->platform().processes->run_captured("C:\\Windows\\System32\\notepad.exe", {}, error);
    // A program the machine does not know gives no run at all, unlike a tool that starts and
    // fails. The reason is in error.
    EXPECT_FALSE(other);
    EXPECT_EQ(error.code, pf::kErrorFileNotFound);
    EXPECT_EQ(error.format(), "The system cannot find the file specified. (os error 2)");
}

}  // namespace
}  // namespace ml::sim
