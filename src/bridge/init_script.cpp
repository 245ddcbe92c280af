/*
 * Holds the script that turns uncaught page errors and unhandled promise rejections into text,
 * which one function records in an array before trying to send it over the bridge.
 */
#include "bridge/init_script.h"

namespace zarnik::bridge {

// The logger must not raise errors itself: a rejected invoke left uncaught would fire the
// unhandledrejection listener again. The bridge is looked up at each error, so errors raised
// before it exists stay in the array.
const char* const INIT_SCRIPT = R"JS((function () {
  window.__DESKTOP_SHELL__ = true;
  window.__ZARNIK_ERRORS__ = [];
  window._zarnikLogErr = function (msg) {
    window.__ZARNIK_ERRORS__.push(msg);
    try {
      if (window.__ZARNIK__ && typeof window.__ZARNIK__.invoke === 'function') {
        var p = window.__ZARNIK__.invoke('jan_debug_log', { msg: '[CRASH] ' + msg });
        if (p && typeof p.catch === 'function') p.catch(function () {});
      }
    } catch (e) {}
  };
  window.onerror = function (message, source, line, column, error) {
    window._zarnikLogErr('onerror: ' + message + ' @ ' + source + ':' + line + ':' + column +
                         ' | stack: ' + (error && error.stack ? error.stack : 'none'));
    return false;
  };
  window.addEventListener('unhandledrejection', function (event) {
    var r = event.reason;
    var detail;
    if (!r) detail = 'unknown';
    else if (r.message) detail = r.message + ' stack:' + (r.stack || '');
    else detail = String(r);
    window._zarnikLogErr('unhandledrejection: ' + detail);
  });
  console.log('[Zarnik Desktop] v0.1.10 error-logger active');
})();
)JS";

}  // namespace zarnik::bridge
