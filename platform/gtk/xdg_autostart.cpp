/*
 * Turns start at sign-in on and off by writing or deleting one desktop entry in the user's
 * autostart folder. The factory picks the folder once and the object keeps it; an empty folder
 * means none could be determined. The file on disk is the only record of the setting, so both
 * operations look there on each call. Command text is escaped in two layers, first per argument
 * and then as a value of the file format.
 */
#include "platform/gtk/xdg_autostart.hpp"

#include "base/atomic_file.hpp"
#include "base/lang.hpp"

namespace ml::gtk {

namespace {

// One argument of an Exec line: quoted when it holds a reserved character, with
// '"', '`', '$' and '\' escaped inside the quotes; '%' doubled (field codes).
std::string exec_argument(const std::string& arg) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    // An empty argument is quoted as well and becomes "", since it would otherwise vanish between
    // two spaces.
    const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
    if (quote) out.push_back('"');
    for (const char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
        // '%' alone does not cause quoting: 100% becomes 100%% with no quotes around it.
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    if (quote) out.push_back('"');
    return out;
}

// A string value of a desktop entry: backslashes and line breaks escaped.
std::string entry_value(const std::string& text) {
    std::string out;
    // One pass over the input, so the backslashes added here are not escaped a second time.
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

class XdgAutostart final : public platform::Autostart {
public:
    XdgAutostart(platform::Files& files, std::string folder, std::string executable)
        : files_(files), folder_(std::move(folder)), executable_(std::move(executable)) {}

    std::optional<std::string> set_enabled(bool enabled, const std::vector<std::string>& args) override {
        if (folder_.empty()) {
            return tr("the per-user configuration folder is unknown ($XDG_CONFIG_HOME and $HOME are not set)",
                      "папка настроек пользователя неизвестна ($XDG_CONFIG_HOME и $HOME не заданы)");
        }
        const std::string path = folder_ + "/" + kAutostartFileName;
        if (!enabled) {
            // Turning off an entry that does not exist counts as success, so the call can be
            // repeated.
            if (!files_.file_status(path).exists) return std::nullopt;
            if (auto error = files_.remove_file(path)) return error->format();
            return std::nullopt;
        }
        if (auto error = files_.create_directories(folder_)) return error->format();
        // The Exec value gets its second escaping here: the argument a$b leaves desktop_exec_line
        // as "a\$b" and is stored as "a\\$b". A reader undoes the two layers in the opposite
        // order.
        const std::string entry =
            "[Desktop Entry]\nType=Application\nName=Modeloom\nComment=" +
            tr("Display modes, profiles and game bindings", "Режимы дисплеев, профили и привязка игр") +
            "\nExec=" + entry_value(desktop_exec_line(executable_, args)) +
            "\nIcon=dev.modeloom.app\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
        if (auto written = write_file_atomically(files_, path, entry); !written) return written.error();
        return std::nullopt;
    }

    bool is_enabled() override {
        if (folder_.empty()) return false;
        // A directory of that name does not count as enabled.
        const platform::FileStatus status = files_.file_status(folder_ + "/" + kAutostartFileName);
        return status.exists && status.kind == platform::FileKind::File;
    }

private:
    platform::Files& files_;
    std::string folder_;
    std::string executable_;
};

}  // namespace

std::string desktop_exec_line(const std::string& executable, const std::vector<std::string>& args) {
    std::string line = exec_argument(executable);
    for (const std::string& a : args) line += " " + exec_argument(a);
    return line;
}

std::unique_ptr<platform::Autostart> make_xdg_autostart(platform::Files& files, const std::string& configHome,
                                                        const std::string& home, const std::string& executable) {
    std::string folder;
    // A relative configHome is ignored: "conf" with home "/home/u" gives
    // "/home/u/.config/autostart". With neither usable the folder stays empty, which set_enabled
    // reports as an error and is_enabled as off.
    if (!configHome.empty() && configHome.front() == '/') {
        folder = configHome + "/autostart";
    } else if (!home.empty()) {
        folder = home + "/.config/autostart";
    }
    return std::make_unique<XdgAutostart>(files, std::move(folder), executable);
}

}  // namespace ml::gtk
