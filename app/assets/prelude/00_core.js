// qel script API: the object, its namespaces, the bridge call and the calls that are not about the
// screen. Evaluated at the start of every run, before the macro. Plain older-style script: no API
// function uses `this`, so a function taken out of its namespace behaves the same.
(function (global) {
  var qel = {};
  global.qel = qel;

  qel.ocr = {};
  qel.tabs = {};
  qel.window = {};
  qel.page = {};
  qel.browser = {};
  qel.browser.mouse = {};
  qel.browser.keyboard = {};
  qel.desktop = {};
  qel.desktop.mouse = {};
  qel.desktop.keyboard = {};
  qel.shot = {};
  qel.ai = {};
  qel.csv = {};
  qel.text = {};
  qel.files = {};
  qel.clipboard = {};
  qel.app = qel.app || {};

  var callData = typeof __qel_call_data !== 'undefined' && __qel_call_data ? __qel_call_data : null;
  qel.main = true;
  qel.args = callData && callData.args !== undefined ? callData.args : {};
  qel.context = callData && callData.context !== undefined ? callData.context : {};
  qel.__finds = [];

  // --- internal functions ---

  qel.__bridge = function (op, args) {
    var r = __qel_bridge(String(op), JSON.stringify(args === undefined ? {} : args));
    if (!r.ok) throw new Error(r.error);
    if (r.value === undefined || r.value === null) return undefined;
    var value = JSON.parse(r.value);
    // A screen read's colours come as an array beside the text (its key is null there).
    if (r.colors) value.colors = r.colors;
    return value;
  };

  qel.__opts = function (base, options) {
    if (options) {
      for (var k in options) base[k] = options[k];
    }
    return base;
  };

  qel.__first = function (list) {
    return list && list.length ? list[0] : null;
  };

  function noMatchError(fn) {
    return new Error(fn + ': the finder found no match, so there is nothing to act on. ' +
      '{required: false} makes a miss return null INSTEAD of throwing, which means the result ' +
      "has to be CHECKED: var m = qel.findImage('file.png', {required: false, timeout: 2}); " +
      'if (m) { ' + fn + '(m); }');
  }

  qel.__xy = function (x, y, fn) {
    if (x === null || x === undefined) throw noMatchError(fn);
    var rec = {
      frameId: 0, frameLocal: false, scope: '', tag: '', elementId: null,
      elementSignature: null
    };
    var offscreen = false;
    var entry = null, index = 0, offset = null;
    if (typeof x === 'object') {
      var m = x;
      rec.frameId = m.frameId || 0;
      rec.frameLocal = !!m.frameLocal;
      rec.scope = m.scope || '';
      rec.tag = m.tag || '';
      rec.elementId = m.elementId || null;
      rec.elementSignature = m.elementSignature || null;
      offscreen = !!m.offscreen;
      if (typeof m.__f === 'number' && qel.__finds[m.__f] !== undefined) {
        entry = qel.__finds[m.__f];
        index = m.__i || 0;
        if (m.__dx || m.__dy) offset = { dx: m.__dx || 0, dy: m.__dy || 0 };
      }
      y = m.y;
      x = m.x;
    }
    if (typeof x !== 'number' || typeof y !== 'number' || !isFinite(x) || !isFinite(y)) {
      throw new Error(fn + ': need finite (x, y) numbers or a match object from a finder');
    }
    var point = {
      x: x, y: y, frameId: rec.frameId, frameLocal: rec.frameLocal, scope: rec.scope,
      tag: rec.tag, elementId: rec.elementId, elementSignature: rec.elementSignature
    };
    if (offscreen) point.offscreen = true;
    if (entry !== null) {
      point.find = entry;
      point.findIndex = index;
      if (offset) point.findOffset = offset;
    }
    return point;
  };

  qel.__requireScope = function (point, wanted, fn) {
    var scope = point && point.scope ? String(point.scope) : '';
    if (!scope || scope === wanted) return;
    var hint = wanted === 'desktop'
      ? "find it with qel.findImage(file, {scope: 'desktop'}) for desktop clicks"
      : 'use qel.desktop.* for desktop matches, or find it with a browser finder ' +
        '(qel.$ / qel.img / qel.ocr)';
    throw new Error(fn + ': that match is in ' + scope + ' coordinates, but ' + fn + ' needs ' +
      wanted + ' coordinates - ' + hint);
  };

  qel.__button = function (options, fn) {
    if (!options || options.button === undefined || options.button === null) return '';
    var b = String(options.button).toLowerCase();
    if (b === 'left') return '';
    if (b === 'middle' || b === 'right') return b;
    throw new Error(fn + ": {button: '" + options.button +
      "'} is not a mouse button - use 'left', 'middle' or 'right'");
  };

  qel.__callData = function (value) {
    var path = [];
    function walk(v, depth) {
      if (depth > 64) throw new Error('Macro data is nested too deeply');
      if (v === null || typeof v === 'string' || typeof v === 'boolean') return;
      if (typeof v === 'number' && isFinite(v)) return;
      if (typeof v !== 'object') {
        throw new Error('Macro data must contain only JSON values ' +
          '(no functions, undefined or non-finite numbers)');
      }
      if (path.indexOf(v) >= 0) throw new Error('Macro data cannot contain circular references');
      var isArray = Array.isArray(v);
      if (!isArray) {
        var proto = Object.getPrototypeOf(v);
        if (proto !== Object.prototype && proto !== null) {
          throw new Error('Macro data must use plain objects or arrays');
        }
      }
      path.push(v);
      if (isArray) {
        for (var i = 0; i < v.length; i++) walk(v[i], depth + 1);
      } else {
        var keys = Object.keys(v);
        for (var j = 0; j < keys.length; j++) walk(v[keys[j]], depth + 1);
      }
      path.pop();
    }
    walk(value, 0);
    var text = JSON.stringify(value);
    if (text.length > 1048576) throw new Error('Macro data exceeds 1 MB');
    return JSON.parse(text);
  };

  function isPlainObject(v) {
    return !!v && typeof v === 'object' && !Array.isArray(v);
  }

  qel.__macroCall = function (op, name, args, options) {
    if (args === undefined) args = {};
    if (options === undefined) options = {};
    if (!isPlainObject(args)) throw new Error('Macro arguments must be a plain object');
    if (!isPlainObject(options)) throw new Error('Macro call options must be a plain object');
    if (options.timeoutMs !== undefined) {
      var t = options.timeoutMs;
      if (typeof t !== 'number' || !isFinite(t) || Math.floor(t) !== t || t < 1 || t > 3600000) {
        throw new Error('timeoutMs must be an integer between 1 and 3600000');
      }
    }
    if (typeof name !== 'string') throw new Error('Macro name must be a string');
    return qel.__bridge(op, {
      name: name, args: qel.__callData(args), options: qel.__callData(options)
    });
  };

  // --- core calls ---

  qel.log = function (text, colour) {
    __qel_log(String(text), colour === undefined ? '' : String(colour));
    return undefined;
  };

  qel.sleep = function (ms) {
    var r = __qel_pause(ms === undefined ? 0 : ms);
    if (!r.ok) throw new Error(r.error);
    return undefined;
  };

  qel.exit = function (reason) {
    __qel_exit(reason === undefined || reason === null ? '' : String(reason));
    throw new Error('__qel_exit__');
  };

  qel.banner = function (html, options) {
    return qel.__bridge('banner',
      qel.__opts({ html: html === undefined || html === null ? '' : String(html) }, options));
  };

  qel.run = function (cmd, target, value) {
    return qel.__bridge('run', {
      cmd: String(cmd),
      target: target === undefined ? '' : String(target),
      value: value === undefined ? '' : String(value)
    });
  };

  qel.goto = function (url) {
    return qel.__bridge('open', { url: String(url) });
  };

  function varIs(name, wanted) {
    return String(name).trim().toUpperCase() === wanted;
  }

  qel.getVar = function (name, fallback) {
    var hasFallback = arguments.length >= 2;
    if (varIs(name, '!NALVOR_VERSION')) {
      try {
        return qel.__bridge('appVersion', {});
      } catch (e) {
        if (hasFallback) return fallback;
        throw e;
      }
    }
    if (varIs(name, '!CLIPBOARD')) {
      try {
        return qel.__bridge('clipboardRead', {});
      } catch (e) {
        if (hasFallback) return fallback;
        throw e;
      }
    }
    var r = __qel_get(String(name), hasFallback);
    if (!r.ok) throw new Error(r.error);
    if (r.unset) return fallback;
    return r.value;
  };

  // The clipboard takes text: undefined and null are the empty text, numbers and flags their
  // text; an object (an image, a match, an array) would arrive as "[object Object]" and is refused.
  qel.__clipboardText = function (value, fn) {
    if (value === undefined || value === null) return '';
    if (typeof value === 'object' || typeof value === 'function') {
      throw new Error(fn + ': the clipboard takes text only - pass a string, not ' +
        (Array.isArray(value) ? 'an array' : 'an object') +
        ' (images cannot be put on the clipboard from a macro)');
    }
    return String(value);
  };

  qel.setVar = function (name, value) {
    if (varIs(name, '!CLIPBOARD')) {
      qel.__bridge('clipboardWrite', { text: qel.__clipboardText(value, "qel.setVar('!CLIPBOARD')") });
      return undefined;
    }
    var r = __qel_set(String(name), value);
    if (!r.ok) throw new Error(r.error);
    return undefined;
  };

  qel.clipboard.read = function () {
    return qel.__bridge('clipboardRead', {});
  };

  qel.clipboard.write = function (text) {
    qel.__bridge('clipboardWrite', { text: qel.__clipboardText(text, 'qel.clipboard.write') });
    return undefined;
  };

  qel.requireAppVersion = function (minimum) {
    var min = String(minimum);
    var mm = /^(\d+)\.(\d+)\.(\d+)$/.exec(min);
    if (!mm) throw new Error('qel.requireAppVersion: use a minimum version such as 2.1.10');
    var actual = String(qel.getVar('!NALVOR_VERSION', ''));
    var am = /^(\d+)\.(\d+)\.(\d+)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$/.exec(actual);
    var fails = !am;
    if (am) {
      var decided = false;
      for (var i = 1; i <= 3 && !decided; i++) {
        var a = parseInt(am[i], 10), b = parseInt(mm[i], 10);
        if (a !== b) {
          decided = true;
          fails = a < b;
        }
      }
      if (!decided && am[4]) fails = true;
    }
    if (fails) {
      throw new Error('This macro requires Qelvane Desktop ' + min + ' or newer; running ' +
        (actual === '' ? 'an unknown version' : actual) +
        '. Update Qelvane for Desktop and restart it.');
    }
    return actual;
  };

  qel.result = function (value) {
    return qel.__bridge('macroResult', { value: qel.__callData(value) });
  };

  qel.app.run = function (name, args, options) {
    return qel.__macroCall('appRun', name, args, options);
  };

  qel.browser.run = function (name, args, options) {
    return qel.__macroCall('browserRun', name, args, options);
  };

  // --- names that do not exist (bracket syntax keeps them out of name collectors) ---

  function missing(message) {
    return function () { throw new Error(message); };
  }
  qel['findText'] = missing('qel.findText does not exist - OCR text search is ' +
    'qel.ocr.findText(text, opts) (first match) / qel.ocr.findTexts (all matches); a DOM ' +
    'element is found with qel.$(locator)');
  qel['findTexts'] = missing('qel.findTexts does not exist - it is qel.ocr.findTexts(text, ' +
    'opts) (all OCR matches; singular qel.ocr.findText returns the first)');
  qel['refresh'] = missing('qel.refresh does not exist - reload the page through the classic ' +
    "bridge: qel.run('refresh') (the reload is waited for automatically)");
  qel['runMacro'] = missing('qel.runMacro does not exist - a JS script reuses code via ' +
    'include: put the shared functions in a .js macro and splice it in with a comment line ' +
    '// @include Folder/Name.js (resolved before compile; qel.main stays true only in the ' +
    'started file)');
  qel.text['exists'] = missing('qel.text.exists does not exist - file existence lives once in ' +
    'the STORE api: qel.files.exists(name). qel.text.read/write only decode a stored file as ' +
    'raw text');
  qel.page['executeScript'] = missing('qel.page.executeScript does not exist - page JavaScript ' +
    'is qel.evaluate(code): the code STRING runs in the page and its return value comes back, ' +
    "e.g. qel.evaluate('return document.title')");
  qel.browser['executeScript'] = missing('qel.browser.executeScript does not exist - page ' +
    'JavaScript is qel.evaluate(code); qel.browser.* only carries CDP input (click/type/move)');

  // --- the sandbox has no page ---

  var noDom = {};
  var domMethods = ['querySelector', 'querySelectorAll', 'getElementById',
    'getElementsByClassName', 'getElementsByTagName', 'getElementsByName', 'createElement',
    'addEventListener', 'evaluate', 'write'];
  for (var d = 0; d < domMethods.length; d++) {
    noDom[domMethods[d]] = missing('document.' + domMethods[d] + ': the macro sandbox has NO ' +
      'DOM. Find elements with qel.$(locator) / qel.$$(locator) (each match carries ' +
      '.text/.value/.rect), or run real page JS with qel.evaluate(code) - the code string ' +
      "executes in the page: qel.evaluate('return document.title')");
  }
  global.document = noDom;
  global.prompt = missing('prompt() dialogs do not exist in the sandbox - ask through the ' +
    "classic command: qel.run('prompt', 'Your question@default value', 'answer'); var answer = " +
    "qel.getVar('answer');");
  global.confirm = missing('confirm() dialogs do not exist in the sandbox - use ' +
    "qel.run('prompt', 'Type y to continue@y', 'ok') and test qel.getVar('ok')");
  global.alert = missing('alert() dialogs do not exist in the sandbox - qel.log(text) writes ' +
    "to the log; qel.run('echo', text, '#shownotification') shows a browser notification");
})(this);
