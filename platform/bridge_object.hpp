// The page's bridge object, the same in every shell: the script of each shell wraps
// its own way of carrying calls, answers and events around these functions.
#pragma once

#include <string>
#include <string_view>

namespace ml::platform {

// `bridgeObject(call, listeners, shell)`: window.__MODELOOM_BRIDGE__'s invoke, listen
// and window operations over `call(message)` (a promise of the answer's value) and the
// event listeners by name; `deliverEvent(listeners, name, payload)` hands an event to
// its listeners.
inline constexpr std::string_view kBridgeObjectScript = R"JS(  function deliverEvent(listeners, name, payload) {
    var set = listeners.get(name);
    if (set) set.forEach(function (h) { try { h({ event: name, payload: payload }); } catch (err) { } });
  }
  function bridgeObject(call, listeners, shell) {
    return {
      invoke: function (name, args) { return call({ cmd: String(name), args: args || {} }); },
      listen: function (event, handler) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        var entry = function (e) { handler(e); };
        listeners.get(event).add(entry);
        return Promise.resolve(function () { var s = listeners.get(event); if (s) s.delete(entry); });
      },
      window: {
        minimize: function () { return call({ window: 'minimize' }); },
        toggleMaximize: function () { return call({ window: 'toggleMaximize' }); },
        close: function () { return call({ window: 'close' }); },
        startDragging: function () { return call({ window: 'startDragging' }); }
      },
      shell: shell
    };
  }
)JS";

// A shell's whole bridge script: its own `body` run in strict mode with the functions
// above at hand.
inline std::string bridge_script_around(std::string_view body) {
    std::string out = "(function () {\n  'use strict';\n";
    out.append(kBridgeObjectScript).append(body).append("})();\n");
    return out;
}

}  // namespace ml::platform
