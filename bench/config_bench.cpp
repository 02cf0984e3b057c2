// Configuration load and save on the real file system, for a realistic
// configuration: 50 profiles, 20 bindings, 10 hotkeys, 4 desktop modes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/portable/real_clock.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/shell.hpp"

namespace fs = std::filesystem;

namespace {

// Builds the same configuration on every call, so runs can be compared. Profiles come first
// because the bindings, the hotkeys and the default all take their ids from them.
ml::AppConfig realistic_config() {
    ml::AppConfig c;
    for (std::uint32_t i = 0; i < 50; ++i) {
        // Adding i to a twelve-digit number keeps the last group at twelve digits without padding:
        // 7 gives 100000000007.
        const std::string id = "6f1c2d3e-4b5a-4c6d-8e7f-" + std::to_string(100000000000ull + i);
        c.profiles.push_back(
            ml::Profile{id,
                        "Профиль " + std::to_string(i) + " 144 Гц",
                        "\\\\.\\DISPLAY" + std::to_string(1 + i % 4),
                        "MONITOR\\GSM5B7F\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\000" + std::to_string(i % 4),
                        1920 + 64 * (i % 10),
                        1080 + 36 * (i % 10),
                        60 + i,
                        i % 7 == 0,
                        1714000000 + i,
                        {}});
    }
    // This count must not exceed the number of profiles, since binding i points at profile i. Even
    // bindings come from Steam and carry an app id, odd ones are manual and have none; every
    // third, starting with 0, gets false as its last field.
    for (std::uint32_t i = 0; i < 20; ++i) {
        c.bindings.push_back(ml::GameBinding{
            "0a1b2c3d-4e5f-4a6b-8c7d-" + std::to_string(200000000000ull + i), "Game " + std::to_string(i),
            "game" + std::to_string(i) + ".exe",
            "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Game " + std::to_string(i) + "\\game.exe",
            i % 2 == 0 ? ml::BindingSource::Steam : ml::BindingSource::Manual,
            i % 2 == 0 ? std::optional<std::uint32_t>(730 + i) : std::nullopt, c.profiles[i].id, i % 3 != 0});
    }
    for (std::uint32_t i = 0; i < 10; ++i) {
        c.settings.hotkeys.push_back(
            ml::HotkeyBinding{"hk-" + std::to_string(i), "Ctrl+Alt+F" + std::to_string(i + 1), c.profiles[i].id, true});
    }
    // These keys are the same four monitor strings that the profiles cycle through with i % 4.
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::string key = "MONITOR\\GSM5B7F\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\000" + std::to_string(i);
        c.desktopModes[key] = ml::DesktopMode{"\\\\.\\DISPLAY" + std::to_string(i + 1), key, 2560, 1440, 144};
    }
    c.defaultProfileId = c.profiles[0].id;
    return c;
}

class Shell final : public ml::platform::Shell {
public:
    explicit Shell(std::string roaming) : roaming_(std::move(roaming)) {}
    bool is_user_an_admin() override { return true; }
    std::optional<std::string> current_exe_path(ml::platform::SysError&) override { return std::nullopt; }
    std::intptr_t shell_execute_runas(const std::string&) override { return 0; }
    std::optional<std::string> roaming_app_data(ml::platform::SysError&) override { return roaming_; }
    std::string system_directory() override { return {}; }
    std::string windows_directory() override { return {}; }
    bool open_address(const std::string&) override { return false; }
    std::optional<ml::platform::SysError> open_folder(const std::string&) override { return std::nullopt; }
    void exit_process(int) override {}

private:
    std::string roaming_;
};

// A platform with real files and a real clock, working in a temporary folder of its own that is
// deleted at the end. Only files, shell and clock are set here.
struct Machine {
    Machine() {
        std::string pattern = (fs::temp_directory_path() / "modeloom-bench-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so pattern holds the real folder name
        // only after the call succeeds.
        if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
        shell = std::make_unique<Shell>(dir.string());
        platform.files = &files;
        platform.shell = shell.get();
        platform.clock = &clock;
    }
    // The platform holds pointers to this object's own members, which a copy would leave pointing
    // at the source.
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    ~Machine() {
        std::error_code ec;
        // The error_code form reports a failed removal without throwing, which matters in a
        // destructor.
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    ml::platform::posix::PosixFiles files;
    ml::platform::posix::RealClock clock;
    std::unique_ptr<Shell> shell;
    ml::platform::Platform platform;
};

// Start-up's pair: load (read, parse, repair) and save (write, flush, replace).
void BM_ConfigLoadSave(benchmark::State& state) {
    Machine m;
    const std::string path = (m.dir / ml::kAppIdentifier / "config.json").string();
    // The first save gives the first load a file to read. It lies before the loop and so outside
    // the timing; after SkipWithError the loop runs no iterations.
    if (!ml::save_config(m.platform, path, realistic_config())) state.SkipWithError("first save failed");
    for (auto _ : state) {
        auto loaded = ml::load_config(m.platform);
        // The profile count shows that the load returned the saved configuration and not some
        // other, which would make the timing meaningless.
        if (!loaded || loaded->config.profiles.size() != 50) state.SkipWithError("load failed");
        auto saved = ml::save_config(m.platform, loaded->path, loaded->config);
        if (!saved) state.SkipWithError("save failed");
    }
}
// Wall time is used because waiting for the disk would not show up in CPU time.
BENCHMARK(BM_ConfigLoadSave)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The parts without the file system.
void BM_ConfigParseNormalize(benchmark::State& state) {
    const std::string text = ml::serialize_config(realistic_config());
    for (auto _ : state) {
        // Parsing afresh each time gives normalize_config the same input in every iteration.
        auto parsed = ml::parse_config(text);
        if (!parsed) state.SkipWithError("parse failed");
        ml::normalize_config(parsed.value());
        benchmark::DoNotOptimize(parsed);
    }
    // Lets the report show throughput, counted in bytes of the JSON text parsed.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ConfigParseNormalize)->Unit(benchmark::kMicrosecond);

void BM_ConfigSerialize(benchmark::State& state) {
    const ml::AppConfig config = realistic_config();
    // The configuration is built once beforehand, so only serialising is timed; DoNotOptimize
    // keeps the unused result from being optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(ml::serialize_config(config));
}
BENCHMARK(BM_ConfigSerialize)->Unit(benchmark::kMicrosecond);

}  // namespace
