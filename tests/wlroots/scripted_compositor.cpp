/*
 * Plays the compositor side of output management on a Unix socket. Binding the manager sends a
 * client the heads, their modes and a done with the current serial; the client then builds a
 * configuration whose requests collect in Pending entries, and its apply request runs
 * State::apply, which logs them and answers as scripted. An accepted configuration changes the
 * shared heads and is reported back to the bound clients. The event loop has its own thread, so
 * bind, apply and the test's accessors take State::mu.
 */
#include "tests/wlroots/scripted_compositor.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "wlr-output-management-unstable-v1-server.h"

namespace ml::testing::wlroots {

struct ScriptedCompositor::State {
    // Guards what the test thread reads or sets while the loop runs: heads, requests and answer.
    // The resource lists below are touched on the loop's thread, and by the destructor once that
    // thread has been joined.
    std::mutex mu;
    std::vector<ScriptedHead> heads;
    Answer answer = Answer::Apply;
    // Set by the first CancelOnce answer and not cleared again, so asking for CancelOnce a second
    // time does not cancel another configuration.
    bool cancelled = false;
    // Sent with each done event. A configuration has to carry the value that is current when it is
    // applied.
    std::uint32_t serial = 1;
    std::vector<std::string> requests;
    // Per bound manager: its head and mode resources.
    struct Client {
        wl_resource* manager = nullptr;
        // heads[i] belongs to State::heads[i], and modes[i][m] to mode m of that head.
        // bind_manager fills them in this order; send_head_state and head_name rely on the shared
        // index.
        std::vector<wl_resource*> heads;
        std::vector<std::vector<wl_resource*>> modes;
    };
    std::vector<std::unique_ptr<Client>> clients;
    // Per configuration: what each of its heads asked for.
    struct Pending {
        std::string head;
        bool enable = false;
        // Index into the head's mode list, or -1 as long as set_mode has not named a listed mode.
        int mode = -1;
        bool custom = false;
        std::int32_t w = 0, h = 0, r = 0;
    };
    struct Config {
        State* state = nullptr;
        Client* client = nullptr;
        std::uint32_t serial = 0;
        wl_resource* resource = nullptr;
        std::vector<Pending> heads;
    };
    // User data of a configuration head resource. It holds an index instead of a pointer to the
    // Pending, because the vector in Config may reallocate when a further head is added.
    struct ConfigHead {
        State* state = nullptr;
        Config* config = nullptr;
        std::size_t index = 0;
    };
    // Owned here, dropped when their resource goes.
    std::vector<std::unique_ptr<Config>> configs;
    std::vector<std::unique_ptr<ConfigHead>> configHeads;

    Client* client_of_manager(wl_resource* manager) {
        for (auto& c : clients) {
            if (c->manager == manager) return c.get();
        }
        return nullptr;
    }

    // Sends the changeable part of a head, at bind and again after an apply; the caller follows it
    // with a done. A disabled head gets just its enabled event, and a head on a custom mode
    // (current is -1) gets no current_mode, since there is no mode resource to point at.
    void send_head_state(Client& c, std::size_t i) {
        const ScriptedHead& h = heads[i];
        zwlr_output_head_v1_send_enabled(c.heads[i], h.enabled ? 1 : 0);
        if (h.enabled && h.current >= 0)
            zwlr_output_head_v1_send_current_mode(c.heads[i], c.modes[i][static_cast<std::size_t>(h.current)]);
        if (h.enabled) {
            zwlr_output_head_v1_send_position(c.heads[i], h.x, h.y);
            zwlr_output_head_v1_send_transform(c.heads[i], h.transform);
            zwlr_output_head_v1_send_scale(c.heads[i], wl_fixed_from_int(1));
        }
    }

    // The done closes a batch of events and hands out the serial, so a caller that changes the
    // outputs raises the serial first.
    void send_done_to_all() {
        for (auto& c : clients) zwlr_output_manager_v1_send_done(c->manager, serial);
    }

    // The refresh stays in millihertz: {1920, 1080, 59940} becomes 1920x1080@59940.
    std::string mode_line(const ScriptedMode& m) const {
        return std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.milliHertz);
    }

    // The caller holds mu. The lines are logged before an answer is chosen, so requests() also
    // shows configurations that end up cancelled, failed or unanswered.
    void apply(Config& config) {
        requests.push_back("apply");
        for (const Pending& p : config.heads) {
            if (!p.enable) {
                requests.push_back(p.head + " disabled");
            } else if (p.mode >= 0) {
                const auto it =
                    std::find_if(heads.begin(), heads.end(), [&](const auto& h) { return h.name == p.head; });
                requests.push_back(p.head + " mode " + mode_line(it->modes[static_cast<std::size_t>(p.mode)]));
            } else if (p.custom) {
                requests.push_back(p.head + " custom " + mode_line({p.w, p.h, p.r, false}));
            } else {
                requests.push_back(p.head + " enabled");
            }
        }
        // An outdated serial is cancelled whatever answer is scripted. If two configurations are
        // created with serial 1, applying the first raises it to 2 and the second is then
        // cancelled.
        if (config.serial != serial) return answer_cancelled(config);
        if (answer == Answer::Never) return;
        if (answer == Answer::ProtocolError) {
            wl_resource_post_error(config.resource, ZWLR_OUTPUT_CONFIGURATION_V1_ERROR_UNCONFIGURED_HEAD,
                                   "head has not been configured");
            return;
        }
        if (answer == Answer::Fail) return answer_failed(config);
        if (answer == Answer::CancelOnce && !cancelled) {
            // The done with the new serial goes out ahead of the cancelled event, so the client
            // has it when it tries again. Serial 1 becomes 2 here; a new configuration made with 2
            // passes the check above and, with cancelled now set, is applied.
            cancelled = true;
            ++serial;  // the outputs "changed": the client asks again
            send_done_to_all();
            return answer_cancelled(config);
        }
        // Heads are matched by name, and those the configuration leaves out keep their state. A
        // head enabled without a mode keeps its current index.
        for (const Pending& p : config.heads) {
            for (std::size_t i = 0; i < heads.size(); ++i) {
                if (heads[i].name != p.head) continue;
                heads[i].enabled = p.enable;
                if (p.mode >= 0) heads[i].current = p.mode;
                // No listed mode matches a custom one, so -1 is stored; its size and refresh
                // survive just in the request line.
                if (p.custom) heads[i].current = -1;
            }
        }
        // State events and done precede the succeeded event, so a client acting on succeeded has
        // already been sent the new state and serial.
        ++serial;
        for (auto& c : clients) {
            for (std::size_t i = 0; i < heads.size(); ++i) send_head_state(*c, i);
        }
        send_done_to_all();
        zwlr_output_configuration_v1_send_succeeded(config.resource);
    }
    static void answer_failed(Config& config) { zwlr_output_configuration_v1_send_failed(config.resource); }
    static void answer_cancelled(Config& config) { zwlr_output_configuration_v1_send_cancelled(config.resource); }
};

namespace {

using State = ScriptedCompositor::State;

State::ConfigHead& config_head_of(wl_resource* r) {
    return *static_cast<State::ConfigHead*>(wl_resource_get_user_data(r));
}
State::Config& config_of(wl_resource* r) { return *static_cast<State::Config*>(wl_resource_get_user_data(r)); }

// The entries are positional and have to stay in the order of the protocol's requests.
const struct zwlr_output_configuration_head_v1_interface kConfigHeadImpl = {
    // set_mode
    [](wl_client*, wl_resource* resource, wl_resource* mode) {
        State::ConfigHead& ch = config_head_of(resource);
        State::Pending& p = ch.config->heads[ch.index];
        // The mode arrives as a resource, so the client's lists are searched and its position is
        // stored. The third mode of a head gives 2; a resource found in no list leaves p.mode as
        // it was.
        const auto& modes = ch.config->client->modes;
        for (const auto& list : modes) {
            for (std::size_t m = 0; m < list.size(); ++m) {
                if (list[m] == mode) p.mode = static_cast<int>(m);
            }
        }
    },
    // set_custom_mode
    [](wl_client*, wl_resource* resource, std::int32_t w, std::int32_t h, std::int32_t r) {
        State::ConfigHead& ch = config_head_of(resource);
        State::Pending& p = ch.config->heads[ch.index];
        p.custom = true;
        p.w = w;
        p.h = h;
        p.r = r;
    },
    [](wl_client*, wl_resource*, std::int32_t, std::int32_t) {},  // set_position
    [](wl_client*, wl_resource*, std::int32_t) {},                // set_transform
    [](wl_client*, wl_resource*, wl_fixed_t) {},                  // set_scale
};

// Turns a client's head resource back into its scripted name through the index both lists share. A
// resource that is not among the client's heads gives a question mark.
std::string head_name(State::Config& config, wl_resource* head) {
    for (std::size_t i = 0; i < config.client->heads.size(); ++i) {
        if (config.client->heads[i] == head) return config.state->heads[i].name;
    }
    return "?";
}

const struct zwlr_output_configuration_v1_interface kConfigImpl = {
    // enable_head
    [](wl_client* client, wl_resource* resource, std::uint32_t id, wl_resource* head) {
        State::Config& config = config_of(resource);
        State::Pending p;
        p.head = head_name(config, head);
        p.enable = true;
        config.heads.push_back(p);
        wl_resource* ch = wl_resource_create(client, &zwlr_output_configuration_head_v1_interface,
                                             wl_resource_get_version(resource), id);
        State& state = *config.state;
        // The index is that of the Pending just pushed. If the configuration first disabled one
        // head and now enables another, it is 1, because disabled heads take a place too.
        state.configHeads.push_back(
            std::make_unique<State::ConfigHead>(State::ConfigHead{&state, &config, config.heads.size() - 1}));
        // libwayland runs this callback when the resource is destroyed, also when the client
        // disconnects. The ConfigHead has to live until then, as the resource's user data points
        // at it.
        wl_resource_set_implementation(ch, &kConfigHeadImpl, state.configHeads.back().get(), [](wl_resource* r) {
            auto* data = static_cast<State::ConfigHead*>(wl_resource_get_user_data(r));
            std::erase_if(data->state->configHeads, [&](const auto& owned) { return owned.get() == data; });
        });
    },
    // disable_head
    [](wl_client*, wl_resource* resource, wl_resource* head) {
        State::Config& config = config_of(resource);
        // enable stays false, which is what apply reads as a request to disable. Unlike
        // enable_head, this creates no object for further settings.
        State::Pending p;
        p.head = head_name(config, head);
        config.heads.push_back(p);
    },
    // apply
    [](wl_client*, wl_resource* resource) {
        State::Config& config = config_of(resource);
        // Held for the whole apply, so the test thread cannot read half of a configuration's lines
        // or head changes.
        const std::lock_guard lock(config.state->mu);
        config.state->apply(config);
    },
    // test
    [](wl_client*, wl_resource* resource) { zwlr_output_configuration_v1_send_succeeded(resource); },
    // destroy
    [](wl_client*, wl_resource* resource) { wl_resource_destroy(resource); },
};

const struct zwlr_output_manager_v1_interface kManagerImpl = {
    // create_configuration
    [](wl_client* client, wl_resource* resource, std::uint32_t id, std::uint32_t serial) {
        State& state = *static_cast<State*>(wl_resource_get_user_data(resource));
        State::Client* c = state.client_of_manager(resource);
        wl_resource* config =
            wl_resource_create(client, &zwlr_output_configuration_v1_interface, wl_resource_get_version(resource), id);
        // The serial is the one the client names; it is stored unchecked here and compared in
        // apply.
        state.configs.push_back(std::make_unique<State::Config>(State::Config{&state, c, serial, config, {}}));
        // Because a unique_ptr owns the Config, its address stays the same while configs grows,
        // and the raw pointer in the user data holds until this callback erases it.
        wl_resource_set_implementation(config, &kConfigImpl, state.configs.back().get(), [](wl_resource* r) {
            auto* data = static_cast<State::Config*>(wl_resource_get_user_data(r));
            std::erase_if(data->state->configs, [&](const auto& p) { return p.get() == data; });
        });
    },
    // stop
    [](wl_client*, wl_resource* resource) { zwlr_output_manager_v1_send_finished(resource); },
};

// Runs on the loop's thread when a client binds the global. Each head is announced before its
// properties, modes and state, and a single done at the end tells the client that the picture is
// complete.
void bind_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    State& state = *static_cast<State*>(data);
    const std::lock_guard lock(state.mu);
    wl_resource* manager = wl_resource_create(client, &zwlr_output_manager_v1_interface, static_cast<int>(version), id);
    auto c = std::make_unique<State::Client>();
    c->manager = manager;
    State::Client* raw = c.get();
    state.clients.push_back(std::move(c));
    wl_resource_set_implementation(manager, &kManagerImpl, &state, [](wl_resource* r) {
        State& s = *static_cast<State*>(wl_resource_get_user_data(r));
        std::erase_if(s.clients, [&](const auto& cl) { return cl->manager == r; });
    });
    for (std::size_t i = 0; i < state.heads.size(); ++i) {
        const ScriptedHead& h = state.heads[i];
        // Id 0 makes libwayland pick a server-side id, since heads and modes are introduced by
        // events and not by a client's request.
        wl_resource* head = wl_resource_create(client, &zwlr_output_head_v1_interface, static_cast<int>(version), 0);
        raw->heads.push_back(head);
        raw->modes.emplace_back();
        zwlr_output_manager_v1_send_head(manager, head);
        zwlr_output_head_v1_send_name(head, h.name.c_str());
        zwlr_output_head_v1_send_description(head, h.description.c_str());
        // These three events exist from version 2 of the protocol, so a client bound at version 1
        // must not get them. Empty strings count as unknown and are not sent.
        if (version >= 2) {
            if (!h.make.empty()) zwlr_output_head_v1_send_make(head, h.make.c_str());
            if (!h.model.empty()) zwlr_output_head_v1_send_model(head, h.model.c_str());
            if (!h.serial.empty()) zwlr_output_head_v1_send_serial_number(head, h.serial.c_str());
        }
        for (const ScriptedMode& m : h.modes) {
            wl_resource* mode =
                wl_resource_create(client, &zwlr_output_mode_v1_interface, static_cast<int>(version), 0);
            raw->modes.back().push_back(mode);
            zwlr_output_head_v1_send_mode(head, mode);
            zwlr_output_mode_v1_send_size(mode, m.width, m.height);
            zwlr_output_mode_v1_send_refresh(mode, m.milliHertz);
            if (m.preferred) zwlr_output_mode_v1_send_preferred(mode);
        }
        // Comes after the modes, because current_mode refers to a mode resource the client must
        // already know.
        state.send_head_state(*raw, i);
    }
    zwlr_output_manager_v1_send_done(manager, state.serial);
}

}  // namespace

ScriptedCompositor::ScriptedCompositor(std::string socketPath, std::vector<ScriptedHead> heads)
    : path_(std::move(socketPath)), state_(std::make_unique<State>()) {
    // Filled before the global exists and the thread starts, so no lock is needed here.
    state_->heads = std::move(heads);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit. With the 108 bytes sun_path has on Linux,
    // 107 characters pass and 108 are refused.
    if (path_.size() >= sizeof address.sun_path) {
        ::close(fd);
        return;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    display_ = wl_display_create();
    // Once added, the descriptor belongs to the display, which closes it when destroyed.
    if (display_ == nullptr || wl_display_add_socket_fd(display_, fd) != 0) {
        ::close(fd);
        if (display_ != nullptr) wl_display_destroy(display_);
        display_ = nullptr;
        return;
    }
    // Created before the thread starts, so the first client served already finds it. Version 2 is
    // the highest a client can bind.
    global_ = wl_global_create(display_, &zwlr_output_manager_v1_interface, 2, state_.get(), bind_manager);
    thread_ = std::thread([this] {
        wl_event_loop* loop = wl_display_get_event_loop(display_);
        while (!stop_) {
            // The handlers queue their events in per-client buffers; flushing before the next wait
            // sends them out.
            wl_display_flush_clients(display_);
            wl_event_loop_dispatch(loop, 20);
        }
    });
}

ScriptedCompositor::~ScriptedCompositor() {
    stop_ = true;
    // The join comes first, because the display must not be used by two threads at once.
    // Destroying the clients then runs the resource callbacks, which erase from state_, so state_
    // has to be alive still.
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) {
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
    }
    ::unlink(path_.c_str());
}

// Counts from the next apply request on; a configuration already left without an answer does not
// get one.
void ScriptedCompositor::answer(Answer a) {
    const std::lock_guard lock(state_->mu);
    state_->answer = a;
}

// Returns a copy. The log is not emptied by reading, so it covers the compositor's whole life.
std::vector<std::string> ScriptedCompositor::requests() {
    const std::lock_guard lock(state_->mu);
    return state_->requests;
}

std::vector<ScriptedHead> ScriptedCompositor::heads() {
    const std::lock_guard lock(state_->mu);
    return state_->heads;
}

}  // namespace ml::testing::wlroots
