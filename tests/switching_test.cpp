// Switching a display: the driver call, its answers as messages, and apply_mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lang.hpp"
#include "display/switching.hpp"

namespace ml {
namespace {

namespace pf = platform;

// A driver that answers every change with a set code and records the calls.
class ScriptedDriver final : public pf::DisplaySettings {
public:
    struct Call {
        std::string device;
        pf::DevModeRequest mode;
        std::uint32_t flags = 0;
    };
    std::int32_t answer = pf::DISP_CHANGE_SUCCESSFUL;
    std::vector<Call> calls;

    std::optional<pf::DisplayDevice> enum_display_devices(const std::string&, std::uint32_t) override {
        return std::nullopt;
    }
    std::optional<pf::DevMode> enum_display_settings(const std::string&, std::uint32_t) override {
        return std::nullopt;
    }
    std::int32_t change_display_settings_ex(const std::string& device, const pf::DevModeRequest& mode,
                                            std::uint32_t flags) override {
        calls.push_back({device, mode, flags});
        return answer;
    }
};

class LanguageGuard {
public:
    explicit LanguageGuard(const char* language) { set_language(language); }
    ~LanguageGuard() { reset_language_for_tests(); }
    LanguageGuard(const LanguageGuard&) = delete;
    LanguageGuard& operator=(const LanguageGuard&) = delete;
};

struct DriverAnswer {
    std::int32_t code;
    std::string english;
    std::string russian;
};

TEST(SetDisplayMode, EveryDriverAnswerBecomesItsMessageInBothLanguages) {
    const std::vector<DriverAnswer> cases = {
        {1, "Failed to change the display mode: the change takes effect only after a reboot (RESTART) (1)",
         "Не удалось изменить режим: изменение вступит в силу только после перезагрузки (RESTART) (1)"},
        {-1, "Failed to change the display mode: the driver failed to apply the mode (FAILED) (-1)",
         "Не удалось изменить режим: драйвер не смог применить режим (FAILED) (-1)"},
        {-2, "Failed to change the display mode: the driver rejected the mode (BADMODE) (-2)",
         "Не удалось изменить режим: драйвер отклонил этот режим (BADMODE) (-2)"},
        {-3, "Failed to change the display mode: failed to update the registry (NOTUPDATED) (-3)",
         "Не удалось изменить режим: не удалось обновить реестр (NOTUPDATED) (-3)"},
        {-4, "Failed to change the display mode: invalid flags (BADFLAGS) (-4)",
         "Не удалось изменить режим: некорректные флаги (BADFLAGS) (-4)"},
        {-5, "Failed to change the display mode: invalid parameters (BADPARAM) (-5)",
         "Не удалось изменить режим: некорректные параметры (BADPARAM) (-5)"},
        {-6, "Failed to change the display mode: the mode is not supported in DualView (BADDUALVIEW) (-6)",
         "Не удалось изменить режим: режим не поддерживается в DualView (BADDUALVIEW) (-6)"},
        {-7, "Failed to change the display mode: unknown driver error (-7)",
         "Не удалось изменить режим: неизвестная ошибка драйвера (-7)"},
        {2, "Failed to change the display mode: unknown driver error (2)",
         "Не удалось изменить режим: неизвестная ошибка драйвера (2)"},
        {-2147483647 - 1, "Failed to change the display mode: unknown driver error (-2147483648)",
         "Не удалось изменить режим: неизвестная ошибка драйвера (-2147483648)"},
    };
    for (const auto& c : cases) {
        for (const bool russian : {false, true}) {
            SCOPED_TRACE(std::to_string(c.code) + (russian ? " ru" : " en"));
            const LanguageGuard language(russian ? "ru" : "en");
            ScriptedDriver driver;
            driver.answer = c.code;
            const Status s = set_display_mode(driver, "\\\\.\\DISPLAY1", 1920, 1080, 60, true);
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), russian ? c.russian : c.english);
            EXPECT_EQ(driver.calls.size(), 1U);
        }
    }
}

TEST(SetDisplayMode, SuccessIsOnlyZero) {
    ScriptedDriver driver;
    EXPECT_TRUE(set_display_mode(driver, "\\\\.\\DISPLAY1", 1920, 1080, 60, true).ok());
}

struct SizeCase {
    std::uint32_t width;
    std::uint32_t height;
    bool reachesDriver;
};

TEST(SetDisplayMode, SizeGuardRefusesBeforeTheDriver) {
    const std::vector<SizeCase> cases = {
        {319, 200, false},  {320, 199, false},  {0, 0, false},
        {319, 4000, false}, {4000, 199, false}, {320, 200, true},
        {321, 201, true},   {7680, 4320, true}, {0xFFFFFFFFu, 0xFFFFFFFFu, true},
    };
    for (const auto& c : cases) {
        for (const bool russian : {false, true}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (russian ? " ru" : " en"));
            const LanguageGuard language(russian ? "ru" : "en");
            ScriptedDriver driver;
            const Status s = set_display_mode(driver, "\\\\.\\DISPLAY1", c.width, c.height, 60, true);
            EXPECT_EQ(driver.calls.size(), c.reachesDriver ? 1U : 0U);
            if (c.reachesDriver) {
                EXPECT_TRUE(s.ok());
            } else {
                ASSERT_FALSE(s.ok());
                EXPECT_EQ(s.error(), russian ? "Некорректный размер разрешения" : "Invalid resolution size");
            }
        }
    }
}

struct RequestCase {
    std::uint32_t refresh;
    bool updateRegistry;
    std::uint32_t fields;
    std::uint32_t frequency;
    std::uint32_t flags;
};

TEST(SetDisplayMode, BuildsTheRequestAndFlags) {
    const std::uint32_t size = pf::DM_PELSWIDTH | pf::DM_PELSHEIGHT;
    const std::vector<RequestCase> cases = {
        {0, true, size, 0, pf::CDS_UPDATEREGISTRY},
        {0, false, size, 0, 0},
        {144, true, size | pf::DM_DISPLAYFREQUENCY, 144, pf::CDS_UPDATEREGISTRY},
        {59, false, size | pf::DM_DISPLAYFREQUENCY, 59, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.refresh) + (c.updateRegistry ? " registry" : " dynamic"));
        ScriptedDriver driver;
        ASSERT_TRUE(set_display_mode(driver, "\\\\.\\DISPLAY2", 2560, 1440, c.refresh, c.updateRegistry).ok());
        ASSERT_EQ(driver.calls.size(), 1U);
        const auto& call = driver.calls[0];
        EXPECT_EQ(call.device, "\\\\.\\DISPLAY2");
        EXPECT_EQ(call.mode.fields, c.fields);
        EXPECT_EQ(call.mode.pelsWidth, 2560U);
        EXPECT_EQ(call.mode.pelsHeight, 1440U);
        EXPECT_EQ(call.mode.displayFrequency, c.frequency);
        EXPECT_EQ(call.flags, c.flags);
    }
}

TEST(SetDisplayMode, ReasonIsTheMessageWithoutItsPrefix) {
    ScriptedDriver driver;
    driver.answer = pf::DISP_CHANGE_BADMODE;
    const auto error = change_display_mode(driver, "\\\\.\\DISPLAY1", 1920, 1080, 60, true);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->reason, "the driver rejected the mode (BADMODE) (-2)");
    EXPECT_EQ(error->message, "Failed to change the display mode: " + error->reason);
}

TEST(ApplyResultJson, KeysInOrderAndNulls) {
    ApplyResult r;
    EXPECT_EQ(dump_compact(to_json(r)),
              R"({"applied":true,"needsConfirmation":false,"pendingId":null,"previous":null,"seconds":0,"mode":null})");
    r.needsConfirmation = true;
    r.pendingId = 7;
    r.previous = DesktopMode{"\\\\.\\DISPLAY1", std::nullopt, 1920, 1080, 60};
    r.seconds = 10;
    r.mode = AppliedMode{"\\\\.\\DISPLAY1", "Dell", 1280, 720, 0};
    EXPECT_EQ(dump_compact(to_json(r)),
              R"({"applied":true,"needsConfirmation":true,"pendingId":7,)"
              R"("previous":{"displayId":"\\\\.\\DISPLAY1","monitorId":null,"width":1920,"height":1080,"refresh":60},)"
              R"("seconds":10,"mode":{"displayId":"\\\\.\\DISPLAY1","displayName":"Dell","width":1280,"height":720,)"
              R"("refresh":0}})");
}

}  // namespace
}  // namespace ml
