#include "shell/global_scripts.hpp"

namespace shell {

std::string_view bridge_script() {
    // An answer arrives as JSON text: {"ok": value} resolves, {"err": text} rejects with the text.
    static constexpr std::string_view script = R"js(
(() => {
  if (window.__QMX__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qmx;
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
  function invoke(cmd, args = {}) {
    if (!channel) return Promise.reject('the launcher bridge is not available');
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
      return answer.ok;
    }, (e) => {
      throw String(e && e.message !== undefined ? e.message : e);
    });
  }
  function deliver(id, value) {
    const callback = callbacks.get(id);
    if (callback) callback(value);
  }
  Object.defineProperty(window, '__QMX__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, deliver }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)js";
    return script;
}

std::vector<std::string_view> global_interface_scripts() {
    static constexpr std::string_view core = R"js(
(() => {
  const qmx = window.qmx || (window.qmx = {});
  const internals = window.__QMX__;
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
})();
)js";
    static constexpr std::string_view dialog = R"js(
(() => {
  const qmx = window.qmx || (window.qmx = {});
  const internals = window.__QMX__;
  qmx.dialog = Object.freeze({
    open: (options = {}) => internals.invoke('plugin:dialog|open', { options }),
    save: (options = {}) => internals.invoke('plugin:dialog|save', { options }),
    message: (message, options = {}) => internals.invoke('plugin:dialog|message', { message, ...options }),
  });
})();
)js";
    static constexpr std::string_view opener = R"js(
(() => {
  const qmx = window.qmx || (window.qmx = {});
  const internals = window.__QMX__;
  qmx.opener = Object.freeze({
    openUrl: (url, openWith) => internals.invoke('plugin:opener|open_url', { url, with: openWith }),
    revealItemInDir: (path) => internals.invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] }),
  });
})();
)js";
    static constexpr std::string_view updater = R"js(
(() => {
  const qmx = window.qmx || (window.qmx = {});
  const internals = window.__QMX__;
  qmx.updater = Object.freeze({
    check: (options = {}) => internals.invoke('plugin:updater|check', { ...options }),
  });
})();
)js";
    return {core, dialog, opener, updater};
}

}  // namespace shell
