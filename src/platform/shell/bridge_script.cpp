#include "platform/shell/bridge_script.h"

namespace zarnik::shell {

// Runs in the "zarnik" world. Kept tiny: it is on the path of every call.
const char* const kRelayScript = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zarnik;
  if (!handler) return;
  window.addEventListener('__zarnik_call__', function (e) {
    if (typeof e.detail === 'string') handler.postMessage(e.detail);
  }, true);
})();
)JS";

// Runs in the page's world. Every page load gets a fresh token, so an answer or a channel
// message meant for the previous page is never taken for one of this page.
const char* const kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__ZARNIK__) return;
  var CallEvent = window.CustomEvent;
  var dispatch = window.dispatchEvent.bind(window);
  var stringify = JSON.stringify;
  var pending = new Map();
  var channels = new Map();
  var listeners = new Map();
  var nextCall = 1;
  var nextChannel = 1;
  var token = Math.random().toString(36).slice(2) + Date.now().toString(36);

  function rethrowLater(err) { setTimeout(function () { throw err; }, 0); }

  function Channel(onmessage) {
    if (!(this instanceof Channel)) throw new TypeError('Channel must be created with new');
    Object.defineProperty(this, 'id', { value: token + '-' + nextChannel++, enumerable: true });
    this.onmessage = typeof onmessage === 'function' ? onmessage : null;
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return { __zarnik_channel: this.id }; };

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var text;
      try {
        text = stringify({ token: token, id: id, cmd: String(command),
                           args: args === undefined || args === null ? {} : args });
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch(new CallEvent('__zarnik_call__', { detail: text }));
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = { handler: handler };
    set.add(entry);
    return function () { set.delete(entry); };
  }

  function answer(forToken, id, ok, value) {
    if (forToken !== token) return;
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }

  function message(id, value) {
    var ch = channels.get(id);
    if (!ch || typeof ch.onmessage !== 'function') return;
    try { ch.onmessage(value); } catch (err) { rethrowLater(err); }
  }

  function emit(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry.handler(payload); } catch (err) { rethrowLater(err); }
    });
  }

  Object.defineProperty(window, '__ZARNIK__', {
    value: Object.freeze({ invoke: invoke, listen: listen, Channel: Channel,
                           __answer: answer, __message: message, __event: emit }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

}  // namespace zarnik::shell
