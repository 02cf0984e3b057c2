// The program's log: one line per message on standard error, whole lines even
// when several threads write at once. The text is written exactly as given
// (users and scripts read these lines); the level only decides whether a
// message is written at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ml::log {

enum class Level { Debug, Info, Warning, Error };

// Messages below this level are dropped; Info unless changed.
void set_level(Level lowest);
[[nodiscard]] Level level();

// Writes `message` and a newline (a message that already ends with a newline
// does not get a second one), flushing at once.
void write(Level level, std::string_view message);

inline void debug(std::string_view message) { write(Level::Debug, message); }
inline void info(std::string_view message) { write(Level::Info, message); }
inline void warning(std::string_view message) { write(Level::Warning, message); }
inline void error(std::string_view message) { write(Level::Error, message); }

// For tests: while an object lives, messages are kept in it instead of being
// written to standard error. One capture at a time.
class Capture {
public:
    struct Line {
        Level level;
        std::string text;  // without the newline
    };

    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The messages captured so far, in order.
    [[nodiscard]] std::vector<Line> lines() const;
    // The captured messages as they would have appeared on standard error.
    [[nodiscard]] std::string text() const;

private:
    std::vector<Line> lines_;
};

}  // namespace ml::log
