/*
 * Each message is checked against an atomic level, then, under one mutex, either appended to the
 * live Capture's own vector or written to standard error. The Capture constructor points the
 * shared sink at that vector and the destructor detaches it, so a test reads back what would have
 * been printed.
 */
#include "base/log.hpp"

#include <atomic>
#include <iostream>
#include <mutex>

namespace ml::log {
namespace {

std::atomic<Level> g_lowest{Level::Info};

struct Sink {
    std::mutex mutex;
    std::vector<Capture::Line>* capture = nullptr;  // set while a Capture lives
};

// A function-local static is built on first use, so logging works even during the start-up of
// other globals.
Sink& sink() {
    static Sink s;
    return s;
}

}  // namespace

void set_level(Level lowest) { g_lowest.store(lowest); }

Level level() { return g_lowest.load(); }

void write(Level at, std::string_view message) {
    if (at < g_lowest.load()) return;
    if (message.ends_with('\n')) message.remove_suffix(1);
    Sink& s = sink();
    const std::lock_guard lock(s.mutex);
    if (s.capture != nullptr) {
        s.capture->push_back(Capture::Line{at, std::string(message)});
        return;
    }
    // One write of the whole line, so lines from several threads never mix.
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

Capture::Capture() {
    Sink& s = sink();
    const std::lock_guard lock(s.mutex);
    s.capture = &lines_;
}

Capture::~Capture() {
    Sink& s = sink();
    const std::lock_guard lock(s.mutex);
    // A later Capture may have taken over the sink; an older one must not detach it.
    if (s.capture == &lines_) s.capture = nullptr;
}

std::vector<Capture::Line> Capture::lines() const {
    Sink& s = sink();
    const std::lock_guard lock(s.mutex);
    return lines_;
}

std::string Capture::text() const {
    std::string out;
    for (const Line& line : lines()) out += line.text + "\n";
    return out;
}

}  // namespace ml::log
