/*
 * Assembles the JavaScript that gives a page its `window.__QMX__` bridge and the `window.qmx`
 * interfaces on top of it. The bridge is one function expression in three pieces: the head opens
 * it, a transport fills the middle and the tail closes it, so the transport can use the head's
 * helpers without leaking names into the page. The interface scripts capture the bridge object
 * when they run, so the bridge must be injected first. Finished texts are held in function-local
 * statics, and callers get views of them.
 */
#include "shell/global_scripts.hpp"

#include <array>

namespace shell {

namespace {

// What every transport shares: the callback registry that events are delivered through, the
// settling rule of an answer, and `invoke`, which encodes the call and hands it to the transport.
// A transport defines `transport.envelope()` (fields every message of it carries) and
// `transport.send(message, envelope)` (a promise that settles with the answer).
constexpr std::string_view bridge_head = R"js(
(() => {
  if (window.__QMX__) return;
  const callbacks = new Map();
  let nextCallback = 1;
  function transformCallback(callback, once = false) {
    const id = nextCallback++;
    callbacks.set(id, (value) => {
      if (once) callbacks.delete(id);
      if (typeof callback === 'function') callback(value);
    });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function deliver(id, value) {
    const callback = callbacks.get(id);
    if (callback) callback(value);
  }
  // An answer {"ok": value} gives the value, {"err": text} fails with the text.
  function answerOf(answer) {
    if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
    return answer.ok;
  }
  // A failure of the transport itself, as the one-line text the page's callers expect.
  function failureText(e) {
    return String(e && e.message !== undefined ? e.message : e);
  }
)js";

// The envelope is spread first, so a transport field called `cmd` or `args` cannot displace the
// real one. With an empty envelope, invoke('x') sends {"cmd":"x","args":{}}, while a null `args`
// stays null. Arguments that cannot be serialised, such as a cyclic object, give a rejected
// promise, not an exception.
constexpr std::string_view bridge_tail = R"js(
  function invoke(cmd, args = {}) {
    const envelope = transport.envelope();
    let message;
    try {
      message = JSON.stringify({ ...envelope, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return transport.send(message, envelope);
  }
  Object.defineProperty(window, '__QMX__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, deliver }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)js";

// The window's transport: the script message handler with reply, which answers with the JSON text
// of the answer.
constexpr std::string_view window_transport = R"js(
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qmx;
  const transport = {
    envelope: () => ({}),
    send(message) {
      if (!channel) return Promise.reject('the launcher bridge is not available');
      return channel.postMessage(message).then((text) => answerOf(JSON.parse(text)), (e) => {
        throw failureText(e);
      });
    },
  };
)js";

// Every interface is one frozen member of `window.qmx` that calls the bridge's internals.
std::string interface_script(std::string_view member) {
    // The function wrapper keeps `qmx` and `internals` local, so several of these scripts can run
    // in one page without redeclaring a constant. Whichever runs first creates `window.qmx`, and
    // the others add to it.
    std::string script = R"js(
(() => {
  const qmx = window.qmx || (window.qmx = {});
  const internals = window.__QMX__;
)js";
    script.append(member).append("})();\n");
    return script;
}

}  // namespace

// The transport must be complete statements that leave `transport` in scope, since the tail's
// `invoke` refers to it by that name.
std::string bridge_script_with(std::string_view transport) {
    std::string script;
    script.reserve(bridge_head.size() + transport.size() + bridge_tail.size());
    script.append(bridge_head).append(transport).append(bridge_tail);
    return script;
}

std::string_view bridge_script() {
    // Built on the first call and kept for the life of the process, which keeps the returned view
    // valid.
    static const std::string script = bridge_script_with(window_transport);
    return script;
}

std::vector<std::string_view> global_interface_scripts() {
    // Static because the returned views point into these strings. In `listen`, two identifiers are
    // in play: the callback's, say 1, goes to the shell as `handler` and comes back in `deliver(1,
    // ...)`, while `eventId` names the shell's listener entry. Unlistening drops the callback
    // first, so an event still under way finds no callback and is ignored.
    static const std::array<std::string, 4> scripts = {
        interface_script(R"js(
  qmx.core = Object.freeze({
    invoke: (cmd, args) => internals.invoke(cmd, args),
    transformCallback: (callback, once) => internals.transformCallback(callback, once),
  });
  qmx.event = Object.freeze({
    listen: async (event, handler) => {
      const callback = internals.transformCallback(handler);
      const eventId = await internals.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callback });
      return async () => {
        internals.unregisterCallback(callback);
        await internals.invoke('plugin:event|unlisten', { event, eventId });
      };
    },
  });
)js"),
        interface_script(R"js(
  qmx.dialog = Object.freeze({
    open: (options = {}) => internals.invoke('plugin:dialog|open', { options }),
    save: (options = {}) => internals.invoke('plugin:dialog|save', { options }),
    message: (message, options = {}) => internals.invoke('plugin:dialog|message', { message, ...options }),
  });
)js"),
        interface_script(R"js(
  qmx.opener = Object.freeze({
    openUrl: (url, openWith) => internals.invoke('plugin:opener|open_url', { url, with: openWith }),
    revealItemInDir: (path) => internals.invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] }),
  });
)js"),
        interface_script(R"js(
  qmx.updater = Object.freeze({
    check: (options = {}) => internals.invoke('plugin:updater|check', { ...options }),
  });
)js"),
    };
    return {scripts.begin(), scripts.end()};
}

}  // namespace shell
