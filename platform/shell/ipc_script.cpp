#include "platform/shell/ipc_script.hpp"

namespace tolm::shell {

namespace {

// Replies arrive as JSON text {ok, value | error}; a listener is kept here under the id the page chose and
// the shell records the (event, id) pair, so that it only calls into the page for events someone hears.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__TOLM_IPC__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.tolm) {
    return;
  }
  var handler = window.webkit.messageHandlers.tolm;
  var listeners = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('invalid arguments for ' + String(cmd) + ': ' + e);
    }
    if (cmd === 'plugin:event|unlisten' && args && args.eventId !== undefined) {
      listeners.delete(args.eventId);
    }
    return handler.postMessage(message).then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  function listen(event, cb) {
    var id = nextId++;
    listeners.set(id, { event: String(event), cb: cb });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(
      function () { return id; },
      function (e) { listeners.delete(id); throw e; });
  }
  function deliver(event, payload) {
    listeners.forEach(function (l, id) {
      if (l.event !== event) return;
      try {
        l.cb({ event: event, id: id, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    });
  }
  Object.defineProperty(window, '__TOLM_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__TOLM_IPC_EVENT__', {
    value: deliver, writable: false, configurable: false, enumerable: false });
})();
)JS";

constexpr std::string_view kDelivery =
    "if (typeof window.__TOLM_IPC_EVENT__ === 'function') window.__TOLM_IPC_EVENT__(event, "
    "JSON.parse(payload));";

}  // namespace

std::string_view ipc_script() {
    return kScript;
}
std::string_view event_delivery_body() {
    return kDelivery;
}

}  // namespace tolm::shell
