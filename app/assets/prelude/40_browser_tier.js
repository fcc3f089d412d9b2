// qel script API: the calls a browser page serves. They keep their names and their own argument
// checks here; whatever passes the checks is refused by the op dispatcher.
(function (qel) {
  qel.__locator = function (locator) {
    if (typeof locator !== 'string' || locator.trim() === '') {
      throw new Error("Qelvane DOM locators must be nonempty strings, e.g. qel.$('css=button'). " +
        'A finder match is not a locator string; use match.$(\'css=button\') to search inside ' +
        'it. required:false only allows valid searches with no match.');
    }
    return locator;
  };

  qel.__domTarget = function (target, fn) {
    if (/\.png\s*$/i.test(target) || /^\s*(img|image|ocr|text)\s*=/i.test(target)) {
      throw new Error(fn + ": '" + target + "' looks like a VISUAL target - locator strings are " +
        'DOM only (css= id= name= link= xpath=); use ' + fn + "(qel.findImage('file.png')) or " +
        fn + "(qel.ocr.findText('word')) for visual targets");
    }
    return qel.$(target);
  };

  var specials = '\\^$.*+?()[]{}|';
  qel.__finderText = function (value, fn) {
    if (value && typeof value === 'object' && typeof value.source === 'string' &&
        typeof value.test === 'function') {
      var src = value.source;
      if (src.charAt(0) === '^') src = src.slice(1);
      if (src.length && src.charAt(src.length - 1) === '$') src = src.slice(0, -1);
      var out = '';
      for (var i = 0; i < src.length; i++) {
        var ch = src.charAt(i);
        if (ch === '\\' && i + 1 < src.length && !/[A-Za-z0-9]/.test(src.charAt(i + 1))) {
          out += src.charAt(++i);
        } else if (specials.indexOf(ch) >= 0) {
          throw new Error(fn + ': only a plain-text RegExp (/Save/i) can be used here; for a ' +
            'pattern with wildcards pass a string that is a unique substring of the name, or ' +
            '{exact: true} with the whole name.');
        } else {
          out += ch;
        }
      }
      return out;
    }
    if (typeof value !== 'string') {
      throw new Error(fn + ': this Qelvane runtime accepts a string. Use a literal string with ' +
        '{exact:true} for an exact name; RegExp and object arguments are not supported here.');
    }
    return value;
  };

  qel.findElements = function (locator, options) {
    var spec = {};
    for (var k in (options || {})) spec[k] = options[k];
    spec.locator = qel.__locator(locator);
    var tm = spec.textMatches;
    if (tm && typeof tm === 'object' && typeof tm.source === 'string') {
      spec.textMatches = {
        source: tm.source,
        flags: typeof tm.flags === 'string' ? tm.flags : (tm.ignoreCase ? 'i' : '') + (tm.multiline ? 'm' : '')
      };
    }
    return qel.__bridge('elementSearch', spec);
  };
  qel.$$ = function (locator, options) { return qel.findElements(locator, options); };
  qel.$ = function (locator, options) { return qel.__first(qel.findElements(locator, options)); };
  qel.findElement = function (locator, options) { return qel.$(locator, options); };

  qel.by = function (kind, spec) {
    var o = { kind: kind };
    for (var k in (spec || {})) o[k] = spec[k];
    return 'by=' + JSON.stringify(o);
  };

  function byFinder(kind, field, fn, exactDefault) {
    return function (value, options) {
      var opts = options || {};
      var spec = {};
      spec[field] = qel.__finderText(value, fn);
      var exact = opts.exact === undefined ? !!exactDefault : !!opts.exact;
      spec.exact = exact;
      var rest = {};
      for (var k in opts) if (k !== 'exact' && k !== 'all' && k !== 'name') rest[k] = opts[k];
      var list = qel.findElements(qel.by(kind, spec), rest);
      return opts.all ? list : qel.__first(list);
    };
  }
  qel.getByLabel = byFinder('label', 'text', 'getByLabel');
  qel.getByText = byFinder('text', 'text', 'getByText');
  qel.getByPlaceholder = byFinder('placeholder', 'text', 'getByPlaceholder');
  qel.getByTitle = byFinder('title', 'text', 'getByTitle');
  qel.getByAltText = byFinder('alt', 'text', 'getByAltText');
  qel.getByTestId = byFinder('testid', 'text', 'getByTestId', true);
  qel.getByRole = function (role, options) {
    var opts = options || {};
    var spec = { role: qel.__locator(role), exact: !!opts.exact };
    if (opts.name !== undefined) spec.name = qel.__finderText(opts.name, 'getByRole name');
    var rest = {};
    for (var k in opts) if (k !== 'exact' && k !== 'all' && k !== 'name') rest[k] = opts[k];
    var list = qel.findElements(qel.by('role', spec), rest);
    return opts.all ? list : qel.__first(list);
  };

  function browserPoint(x, y, fn) {
    var p = qel.__xy(x, y, fn);
    qel.__requireScope(p, 'browser', fn);
    return p;
  }

  qel.page.click = function (target, options) {
    var opts = options || {};
    if (opts.button !== undefined && String(opts.button).toLowerCase() !== 'left') {
      throw new Error('qel.page.click: synthetic DOM clicks are left-button only - a synthetic ' +
        'right-click reaches almost nothing (no native menu, most pages ignore it). Use ' +
        "qel.browser.click(target, {button: '" + opts.button + "'}) for a trusted click");
    }
    if (typeof target === 'string') {
      return qel.__bridge('domClickLocator', { locator: target, force: !!opts.force });
    }
    var p = browserPoint(target, undefined, 'qel.page.click');
    if (opts.force) p.force = true;
    return qel.__bridge('domClickAt', p);
  };
  qel.page.fill = function (target, text, options) {
    if (arguments.length < 2) {
      throw new Error("qel.page.fill: needs the field AND the text - qel.page.fill('id=email', " +
        "'ada@example.com'). To send keystrokes to whatever has focus, use qel.browser.type(text)");
    }
    var opts = options || {};
    if (target !== null && typeof target === 'object') {
      var p = browserPoint(target, undefined, 'qel.page.fill');
      p.text = String(text);
      if (opts.force) p.force = true;
      return qel.__bridge('domTypeAt', p);
    }
    return qel.__bridge('domType', qel.__opts({ locator: qel.__locator(target), text: String(text) }, opts));
  };
  qel.page.type = function () { return qel.page.fill.apply(null, arguments); };
  qel.page.selectOption = function (locator, option, options) {
    if (arguments.length < 2) {
      throw new Error("qel.page.selectOption: needs the dropdown AND the option - " +
        "qel.page.selectOption('id=sort', 'Most recent'). The option is matched by its visible " +
        "label OR its value (Playwright's rule); 'label=xyz', 'value=xyz' or 'index=2' pin one of them");
    }
    var opt = option;
    if (opt !== null && typeof opt === 'object') {
      if (opt.value !== undefined) opt = 'value=' + opt.value;
      else if (opt.label !== undefined) opt = 'label=' + opt.label;
      else if (opt.index !== undefined) opt = 'index=' + opt.index;
      else {
        throw new Error("qel.page.selectOption: the option must be a string ('Sell', or 'label=' " +
          "/ 'value=' / 'index=N') or one of Playwright's {value}, {label}, {index} objects - got " +
          JSON.stringify(option));
      }
    }
    var loc = locator;
    if (loc !== null && typeof loc === 'object') {
      var p = qel.__xy(loc, undefined, 'qel.page.selectOption');
      loc = 'point=' + p.x + ',' + p.y;
    }
    return qel.__bridge('domSelect', qel.__opts({ locator: loc, option: String(opt) }, options));
  };
  qel.page.select = function () { return qel.page.selectOption.apply(null, arguments); };
  qel.page.setChecked = function (target, checked, options) {
    if (arguments.length < 2) {
      throw new Error("qel.page.setChecked: needs the checkbox AND true/false - " +
        "qel.page.setChecked('id=agree', true); qel.page.check(target) / " +
        'qel.page.uncheck(target) are the short forms');
    }
    var t = typeof target === 'string' ? qel.$(target) : target;
    var p = qel.__xy(t, undefined, 'qel.page.setChecked');
    return qel.__bridge('domCheck', qel.__opts({
      locator: 'point=' + p.x + ',' + p.y, checked: !!checked, what: 'the match at ' + p.x + ',' + p.y
    }, options));
  };
  qel.page.check = function (target, options) { return qel.page.setChecked(target, true, options); };
  qel.page.uncheck = function (target, options) { return qel.page.setChecked(target, false, options); };
  qel.page.scrollIntoViewIfNeeded = function (target, options) {
    if (typeof target !== 'string') {
      throw new Error('scrollIntoViewIfNeeded: pass a DOM locator or a DOM finder match; ' +
        'image/OCR matches have no DOM element');
    }
    var spec = { locator: target, index: 0 };
    if (options && options.timeout !== undefined) {
      if (typeof options.timeout !== 'number' || !isFinite(options.timeout) || options.timeout < 0) {
        throw new Error('scrollIntoViewIfNeeded: timeout must be a non-negative number of milliseconds');
      }
      spec.timeout = options.timeout;
    }
    return qel.__bridge('domScrollIntoView', spec);
  };

  function trustedPoint(x, y, fn) {
    if (typeof x === 'string') return qel.__domTarget(x, fn);
    return browserPoint(x, y, fn);
  }
  qel.browser.click = function (x, y, options) {
    var opts = options;
    if (typeof y === 'object' && y !== null && opts === undefined) {
      opts = y;
      y = undefined;
    }
    var p = trustedPoint(x, y, 'qel.browser.click');
    var button = qel.__button(opts, 'qel.browser.click');
    if (button) p.button = button;
    return qel.__bridge('bClick', p);
  };
  qel.browser.mouse.click = function () { return qel.browser.click.apply(null, arguments); };
  qel.browser.hover = function (x, y) {
    return qel.__bridge('bMove', trustedPoint(x, y, 'qel.browser.hover'));
  };
  qel.browser.move = function () { return qel.browser.hover.apply(null, arguments); };
  qel.browser.mouse.move = function () { return qel.browser.hover.apply(null, arguments); };
  qel.browser.down = function (x, y) {
    return qel.__bridge('bDown', trustedPoint(x, y, 'qel.browser.down'));
  };
  qel.browser.up = function (x, y) {
    return qel.__bridge('bUp', trustedPoint(x, y, 'qel.browser.up'));
  };
  qel.browser.type = function (text, options) {
    return qel.__bridge('bType', qel.__opts({ text: String(text) }, options));
  };
  qel.browser.press = function (combo, options) {
    return qel.browser.type(qel.__pressKeys(combo), options);
  };
  qel.browser.mouse.wheel = function (deltaX, deltaY) {
    if (typeof deltaX !== 'number' || typeof deltaY !== 'number' || !isFinite(deltaX) ||
        !isFinite(deltaY)) {
      throw new Error('qel.browser.mouse.wheel: needs finite numeric (deltaX, deltaY), ' +
        'horizontal first; positive is right/down');
    }
    return qel.__bridge('bWheel', { deltaX: deltaX, deltaY: deltaY });
  };
  function browserKey(down) {
    return function (key) {
      if (typeof key !== 'string' || key === '') {
        throw new Error('keyboard.down/up: key must be a nonempty string');
      }
      return qel.__bridge('bKey', { key: key, down: down });
    };
  }
  qel.browser.keyboard.down = browserKey(true);
  qel.browser.keyboard.up = browserKey(false);

  qel.tabs.__which = function (which, fn, optional) {
    if (typeof which === 'number' && isFinite(which)) return { index: which };
    if (which !== null && typeof which === 'object') {
      if (typeof which.index === 'number') return { index: which.index, window: which.window };
      if (typeof which.url === 'string') return { url: which.url };
      if (typeof which.title === 'string') return { title: which.title };
      if (which.newest) return { newest: true };
    }
    if ((which === null || which === undefined) && optional) return {};
    throw new Error(fn + ": pass a tab number (1-based, qel.tabs.list() shows them), an entry " +
      "from qel.tabs.list(), or a matcher: {url: 'example.com'} / {title: 'Invoice'} (substring, " +
      'any window) / {newest: true} for the tab opened last (a click\'s target=_blank link, a popup)');
  };
  qel.tabs.list = function (options) {
    return qel.__bridge('tabsList', { all: !!(options && options.all) });
  };
  qel.tabs.select = function (which) {
    return qel.__bridge('tabsSelect', qel.tabs.__which(which, 'qel.tabs.select', false));
  };
  qel.tabs.open = function (url) { return qel.__bridge('tabsOpen', { url: String(url) }); };
  qel.tabs.close = function (which) {
    return qel.__bridge('tabsClose', qel.tabs.__which(which, 'qel.tabs.close', true));
  };

  qel.evaluate = function (code, arg) {
    if (arguments.length > 2 || (typeof code !== 'function' && typeof code !== 'string')) {
      throw new Error('qel.evaluate in this macro runtime accepts a script string or a page ' +
        'function with one optional data argument: qel.evaluate(selector => ' +
        "document.querySelector(selector).textContent, '#title'). Pass multiple values in one " +
        'object or array. Macro calls remain sequential; do not add async/await.');
    }
    if (typeof code === 'function') {
      return __qel_evaluate_source(String(code), arg);
    }
    if (arguments.length === 2) {
      throw new Error('qel.evaluate script strings do not accept a second argument. Use ' +
        'qel.evaluate(data => document.querySelector(data.selector).textContent, {selector: ' +
        "'#title'}) to pass data, or qel.evaluate('return document.title') without an argument.");
    }
    return qel.__bridge('eval', { code: code });
  };

  qel.download = function (what, options) {
    var opts = options || {};
    var base = { as: opts.as ? String(opts.as) : '', wait: opts.wait !== false };
    if (opts.timeout !== undefined) base.timeout = Number(opts.timeout);
    if (opts.blob && typeof what !== 'function') {
      throw new Error('qel.download: {blob: true} goes with the TRIGGER form \u2014 ' +
        "qel.download(function () { qel.browser.click(btn); }, {as: 'x.pdf', blob: true})");
    }
    if (typeof what === 'function') {
      if (opts.blob) qel.evaluate('window.__qelBlobHook = true');
      return qel.__bridge('downloadArm', base);
    }
    if (what !== null && typeof what === 'object') {
      throw new Error('qel.download takes a locator STRING, a URL, or a trigger function - not a ' +
        'finder match. To download an element picked by position, pass the position AS a ' +
        "locator: qel.download('xpath=(//img)[4]')");
    }
    var s = String(what);
    if (/^blob:/i.test(s)) {
      throw new Error('qel.download: a blob: URL can only be saved by the page that created it ' +
        '\u2014 use the trigger form with {blob: true}: qel.download(function () { ' +
        "qel.browser.click(btn); }, {as: 'x.pdf', blob: true})");
    }
    if (/^(https?|file|data):/i.test(s)) base.url = s;
    else base.locator = s;
    return qel.__bridge('download', base);
  };

  qel.shot.viewport = function (name) {
    return qel.__bridge('shotViewport', { name: qel.__shotName(name) });
  };
  qel.shot.page = function (name) {
    return qel.__bridge('shotPage', { name: qel.__shotName(name) });
  };
  qel.shot.element = function (locator, name) {
    if (locator === null || typeof locator === 'object') {
      throw new Error('qel.shot.element: needs a LOCATOR string, not a match \u2014 the ' +
        'screenshot is taken by the classic storeImage command, which resolves the element itself');
    }
    return qel.__bridge('shotElement', { locator: qel.__locator(locator), name: qel.__shotName(name) });
  };
  qel.files.exportToDownloads = function (name, options) {
    return qel.__bridge('exportToDownloads', qel.__opts({ name: String(name) }, options));
  };

  qel.csv.read = function (file) { return qel.__bridge('csvRead', { file: String(file) }); };
  qel.csv.write = function (file, rows) { return qel.__bridge('csvWrite', { file: file, rows: rows }); };
  qel.csv.append = function (file, rows) {
    var list = rows;
    if (Array.isArray(rows) && rows.length && !Array.isArray(rows[0])) list = [rows];
    return qel.__bridge('csvAppend', { file: file, rows: list });
  };
  qel.csv.exists = function (file) { return qel.__bridge('csvExists', { file: file }); };
  qel.csv.list = function () { return qel.__bridge('csvList', {}); };
  qel.notify = function (text, options) {
    return qel.__bridge('notify',
      qel.__opts({ text: text === undefined || text === null ? '' : String(text) }, options));
  };
  qel.beep = function (options) { return qel.__bridge('beep', qel.__opts({}, options)); };
})(qel);
