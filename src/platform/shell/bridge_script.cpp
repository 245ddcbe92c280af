#include "platform/shell/bridge_script.h"

#include "platform/json/json.h"

namespace zarnik::shell {
namespace {

// Runs in the "zarnik" world. Kept tiny: it is on the path of every call. Each message starts
// with the address of the document that sent it, read here where the page cannot change it:
// while the window is on its way to another page the old document still runs, and the window's
// own address may already name the new one.
//
// New windows: the native side hears of every one WebKit is asked for, from any frame, and asks
// this relay (__zarnikClaim) whether the top frame's document asked for that address a moment
// ago, by a click on a link (a middle-click fires auxclick instead of click), by sending a form
// with GET, or through window.open (whose wrapper in the page's world says so with a DOM event,
// which sub-frames of other origins cannot send here). A form's address is known only without
// its query, which the browser fills from the form's fields: reading them here would run the
// page's formdata handlers a second time. A form sent with POST is not claimed: the desktop's
// handler would get its address without its body.
const char* const RELAY_TEMPLATE = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zarnik;
  if (!handler) return;
  var here = window.location;
  var origins = [];
  __TRUSTED_BASES__.forEach(function (b) { try { origins.push(new URL(b).origin); } catch (e) {} });
  function trusted() { return origins.indexOf(here.origin) >= 0; }
  window.addEventListener('__zarnik_call__', function (e) {
    if (typeof e.detail !== 'string') return;
    handler.postMessage(here.href + '\n' + e.detail).then(function (answer) {
      window.dispatchEvent(new CustomEvent('__zarnik_answer__', { detail: answer }));
    }, function () {});
  }, true);
  window.__zarnikDeliver = function (text) {
    if (trusted()) window.dispatchEvent(new CustomEvent('__zarnik_deliver__', { detail: text }));
  };
  var asked = [];
  function ask(url, anyQuery) {
    if (typeof url !== 'string' || !url) return;
    asked.push({ url: url, at: Date.now(), anyQuery: anyQuery });
    if (asked.length > 32) asked.shift();
  }
  function withoutQuery(url) {
    try { var u = new URL(url); u.search = ''; return u.href; } catch (e) { return ''; }
  }
  function clicked(e) {
    var path = e.composedPath();
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n.tagName === 'A' || n.tagName === 'AREA') { ask(n.href, false); return; }
    }
  }
  window.addEventListener('click', clicked, true);
  window.addEventListener('auxclick', function (e) { if (e.button === 1) clicked(e); }, true);
  window.addEventListener('submit', function (e) {
    var form = e.target, by = e.submitter;
    if (!form || form.tagName !== 'FORM') return;
    var method = by && by.hasAttribute('formmethod') ? by.formMethod : form.method;
    if (method !== 'get') return;
    ask(withoutQuery(by && by.hasAttribute('formaction') ? by.formAction : form.action), true);
  }, true);
  window.addEventListener('__zarnik_open__', function (e) { ask(e.detail, false); }, true);
  window.__zarnikClaim = function (url) {
    var now = Date.now();
    asked = asked.filter(function (a) { return now - a.at < 2000; });
    for (var i = 0; i < asked.length; i++) {
      var a = asked[i];
      if (a.anyQuery ? withoutQuery(url) === a.url : a.url === url) { asked.splice(i, 1); return trusted(); }
    }
    return false;
  };
})();
)JS";

}  // namespace

std::string relay_script(const std::vector<std::string>& trusted_bases) {
    json::Value bases = json::Value::array();
    for (const auto& b : trusted_bases) bases.push_back(b);
    std::string s = RELAY_TEMPLATE;
    const std::string_view mark = "__TRUSTED_BASES__";
    s.replace(s.find(mark), mark.size(), json::dump(bases));
    return s;
}

// Runs in the page's world. Answers come back through the relay as "[id, ok, value]" texts,
// events and channel messages as "["e", name, payload]" and "["m", channel, message]".
// Channel ids carry a token fresh at every page load, so a message meant for the previous page
// is never taken for one of this page.
const char* const BRIDGE_SCRIPT = R"JS((function () {
  'use strict';
  if (window.__ZARNIK__) return;
  var CallEvent = window.CustomEvent;
  var dispatch = window.dispatchEvent.bind(window);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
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
        text = stringify([id, String(command)]) + '\n' +
               stringify(args === undefined || args === null ? {} : args);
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
    try { a = parse(e.detail); } catch (err) { return; }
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

  window.addEventListener('__zarnik_deliver__', function (e) {
    if (typeof e.detail !== 'string') return;
    var d;
    try { d = parse(e.detail); } catch (err) { return; }
    if (d[0] === 'e') emit(d[1], d[2]); else if (d[0] === 'm') message(d[1], d[2]);
  }, true);

  // The relay hears of each address the page opens, so that the new window is known to come
  // from this frame.
  var nativeOpen = window.open;
  window.open = function (url) {
    try {
      if (url !== undefined && url !== null && String(url) !== '')
        dispatch(new CallEvent('__zarnik_open__', { detail: new URL(String(url), document.baseURI).href }));
    } catch (e) {}
    return nativeOpen.apply(window, arguments);
  };

  Object.defineProperty(window, '__ZARNIK__', {
    value: Object.freeze({ invoke: invoke, listen: listen, Channel: Channel }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

}  // namespace zarnik::shell
