#include "platform/shell/bridge_script.h"

namespace zarnik::shell {

// Runs in the "zarnik" world. Kept tiny: it is on the path of every call. Each message starts
// with the address of the document that sent it, read here where the page cannot change it:
// while the window is on its way to another page the old document still runs, and the window's
// own address may already name the new one.
const char* const kRelayScript = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zarnik;
  if (!handler) return;
  var here = window.location;
  window.addEventListener('__zarnik_call__', function (e) {
    if (typeof e.detail !== 'string') return;
    handler.postMessage(here.href + '\n' + e.detail).then(function (answer) {
      window.dispatchEvent(new CustomEvent('__zarnik_answer__', { detail: answer }));
    }, function () {});
  }, true);
})();
)JS";

// Runs in the page's world. Answers come back through the relay as "[id, ok, value]" texts.
// Channel ids carry a token fresh at every page load, so a message meant for the previous page
// is never taken for one of this page.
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
        text = stringify({ id: id, cmd: String(command),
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

  window.addEventListener('__zarnik_answer__', function (e) {
    if (typeof e.detail !== 'string') return;
    var a;
    try { a = JSON.parse(e.detail); } catch (err) { return; }
    var p = pending.get(a[0]);
    if (!p) return;
    pending.delete(a[0]);
    if (a[1]) p.resolve(a[2]); else p.reject(a[2]);
  }, true);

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
                           __message: message, __event: emit }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

}  // namespace zarnik::shell
