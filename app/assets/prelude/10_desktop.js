// qel script API: desktop input, key names, the browser window and the screen waits.
(function (qel) {
  var modifierNames = {
    control: 'KEY_CTRL', controlleft: 'KEY_CTRL', controlright: 'KEY_CTRL', ctrl: 'KEY_CTRL',
    shift: 'KEY_SHIFT', shiftleft: 'KEY_SHIFT', shiftright: 'KEY_SHIFT',
    alt: 'KEY_ALT', altleft: 'KEY_ALT', altright: 'KEY_ALT', option: 'KEY_ALT',
    meta: 'KEY_META', metaleft: 'KEY_META', metaright: 'KEY_META', command: 'KEY_META',
    cmd: 'KEY_META', win: 'KEY_META', windows: 'KEY_META', 'super': 'KEY_META'
  };
  var keyNames = {
    enter: 'KEY_ENTER', 'return': 'KEY_ENTER', tab: 'KEY_TAB', escape: 'KEY_ESC', esc: 'KEY_ESC',
    backspace: 'KEY_BACKSPACE', 'delete': 'KEY_DELETE', del: 'KEY_DELETE',
    arrowup: 'KEY_UP', up: 'KEY_UP', arrowdown: 'KEY_DOWN', down: 'KEY_DOWN',
    arrowleft: 'KEY_LEFT', left: 'KEY_LEFT', arrowright: 'KEY_RIGHT', right: 'KEY_RIGHT',
    home: 'KEY_HOME', end: 'KEY_END', pageup: 'KEY_PAGE_UP', pagedown: 'KEY_PAGE_DOWN',
    space: 'KEY_SPACE'
  };
  function own(table, key) {
    return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  }

  qel.__pressKeys = function (combo) {
    var parts = String(combo).split('+');
    var key = parts[parts.length - 1];
    if (parts.length > 1 && key === '') {
      key = '+';
      parts.pop();
    }
    var mods = [];
    for (var i = 0; i < parts.length - 1; i++) {
      mods.push(own(modifierNames, parts[i].toLowerCase()) || 'KEY_' + parts[i].toUpperCase());
    }
    var lower = key.toLowerCase();
    var name = own(keyNames, lower) || own(modifierNames, lower);
    if (!name) {
      var fm = /^f([1-9]|1[0-5])$/.exec(lower);
      if (fm) name = 'KEY_F' + fm[1];
    }
    if (name) return '${' + mods.concat([name]).join('+') + '}';
    if (key.length === 1) {
      if (!mods.length) return key;
      return '${' + mods.concat([key.toLowerCase()]).join('+') + '}';
    }
    throw new Error("press: unknown key '" + key + "' - Playwright key names (Enter, Tab, " +
      'Escape, ArrowDown, Control+S, Meta+R, F5) or a single character');
  };

  // Sends the key text of a combination. A modifier that is none of press's names goes on as a
  // KEY_ name of the key grammar; when the grammar refuses the text, its ${KEY_...} names mean
  // nothing to a caller of press, so the refusal names the modifier and the names press takes.
  function sendCombo(op, params, combo) {
    try {
      return qel.__bridge(op, params);
    } catch (e) {
      var message = String(e && e.message);
      if (message.indexOf('bad_key: ') !== 0) throw e;
      var parts = String(combo).split('+');
      if (parts.length > 1 && parts[parts.length - 1] === '') parts.pop();
      for (var i = 0; i < parts.length - 1; i++) {
        if (!own(modifierNames, parts[i].toLowerCase())) {
          throw new Error("press: unknown modifier '" + parts[i] + "' in '" + String(combo) +
            "' - modifiers are Control (Ctrl), Shift, Alt (Option), Meta (Command, Cmd, Win), " +
            'joined to the key with +, as in Control+S');
        }
      }
      throw e;
    }
  }

  var holdAlone = {
    shift: 'KEY_SHIFT', control: 'KEY_CTRL', ctrl: 'KEY_CTRL', alt: 'KEY_ALT', option: 'KEY_ALT',
    meta: 'KEY_META', command: 'KEY_META', cmd: 'KEY_META'
  };
  qel.__holdKeys = function (combo) {
    var alone = own(holdAlone, String(combo).toLowerCase());
    return alone ? '${' + alone + '}' : qel.__pressKeys(combo);
  };

  qel.__desktopPoint = function (x, y, opts, fn) {
    if (typeof x === 'string') {
      throw new Error(fn + ": locator strings are DOM only - pass a match (qel.findImage(" +
        "'file.png', {scope: 'desktop'}), or any browser finder for a viewport-space click) or " +
        'coordinates');
    }
    if (typeof x === 'number' && typeof y === 'object' && y !== null) {
      throw new Error(fn + ': needs (x, y[, opts]) - the second argument must be the y coordinate');
    }
    var point = qel.__xy(x, y, fn);
    if (point.frameLocal) {
      throw new Error(fn + ': matches inside cross-origin frames carry frame-local coordinates, ' +
        'which cannot be mapped to the screen - use qel.findImage/qel.ocr.findText (they see the ' +
        'frame as pixels)');
    }
    if (opts && opts.scope !== undefined && opts.scope !== null) {
      var s = String(opts.scope).toLowerCase();
      if (s !== 'browser' && s !== 'desktop') {
        throw new Error(fn + ": {scope: '" + opts.scope + "'} - use 'browser' (viewport px) or " +
          "'desktop' (screen px)");
      }
      if (point.scope && point.scope !== s) {
        throw new Error(fn + ': that match already carries ' + point.scope + " coordinates - " +
          "{scope: '" + s + "'} contradicts it; drop the option");
      }
      point.scope = s;
    }
    if (!point.scope) point.scope = 'desktop';
    return point;
  };

  // (x, y, opts) or (match, opts): an object second argument without a third is the options.
  function pointArgs(x, y, opts) {
    if (typeof x === 'object' && x !== null && typeof y === 'object' && y !== null &&
        opts === undefined) {
      return { x: x, y: undefined, opts: y };
    }
    return { x: x, y: y, opts: opts };
  }

  // A call without any argument names no point at all; the finder-miss text is for a match that
  // came back empty (null or undefined passed on).
  function requirePoint(count, fn) {
    if (count === 0) throw new Error(fn + ': need finite (x, y) numbers or a match object from a finder');
  }

  qel.desktop.mouse.click = function (x, y, options) {
    requirePoint(arguments.length, 'qel.desktop.mouse.click');
    var a = pointArgs(x, y, options);
    var p = qel.__desktopPoint(a.x, a.y, a.opts, 'qel.desktop.mouse.click');
    var button = qel.__button(a.opts, 'qel.desktop.mouse.click');
    if (button) p.button = button;
    return qel.__bridge('zClick', p);
  };
  qel.desktop.mouse.move = function (x, y, options) {
    requirePoint(arguments.length, 'qel.desktop.mouse.move');
    var a = pointArgs(x, y, options);
    return qel.__bridge('zMove', qel.__desktopPoint(a.x, a.y, a.opts, 'qel.desktop.mouse.move'));
  };
  qel.desktop.mouse.down = function (x, y, options) {
    requirePoint(arguments.length, 'qel.desktop.down');
    var a = pointArgs(x, y, options);
    return qel.__bridge('zDown', qel.__desktopPoint(a.x, a.y, a.opts, 'qel.desktop.down'));
  };
  qel.desktop.mouse.up = function (x, y, options) {
    requirePoint(arguments.length, 'qel.desktop.up');
    var a = pointArgs(x, y, options);
    return qel.__bridge('zUp', qel.__desktopPoint(a.x, a.y, a.opts, 'qel.desktop.up'));
  };
  qel.desktop.mouse.wheel = function (deltaX, deltaY) {
    if (typeof deltaX !== 'number' || typeof deltaY !== 'number' || !isFinite(deltaX) ||
        !isFinite(deltaY)) {
      throw new Error('qel.desktop.mouse.wheel: needs finite numeric (deltaX, deltaY), ' +
        'horizontal first; positive is right/down');
    }
    return qel.__bridge('zWheel', { deltaX: deltaX, deltaY: deltaY });
  };

  qel.desktop.keyboard.type = function (text) {
    return qel.__bridge('zType', { text: String(text) });
  };
  qel.desktop.keyboard.down = function (combo) {
    return sendCombo('keyDown', { text: qel.__holdKeys(combo) }, combo);
  };
  qel.desktop.keyboard.up = function (combo) {
    return sendCombo('keyUp', { text: qel.__holdKeys(combo) }, combo);
  };
  qel.desktop.keyboard.press = function (combo, options) {
    var delay = options && typeof options.delay === 'number' ? options.delay : 0;
    if (!(delay > 0)) return sendCombo('zType', { text: qel.__pressKeys(combo) }, combo);
    qel.desktop.keyboard.down(combo);
    try {
      qel.sleep(delay);
    } finally {
      qel.desktop.keyboard.up(combo);
    }
    return undefined;
  };
  qel.desktop.keyboard.insertText = function (text, options) {
    var opts = options || {};
    var chord = opts.chord || (qel.getVar('!OS', '') === 'mac' ? 'Meta+V' : 'Control+V');
    var settle = opts.settle === undefined ? 1000 : Number(opts.settle);
    qel.clipboard.write(qel.__clipboardText(text, 'qel.desktop.keyboard.insertText'));
    if (settle > 0) qel.sleep(settle);
    if (opts.focus !== undefined && opts.focus !== null) {
      if (Array.isArray(opts.focus)) qel.desktop.mouse.click(opts.focus[0], opts.focus[1]);
      else qel.desktop.mouse.click(opts.focus);
      qel.sleep(opts.focusPause === undefined ? 300 : Number(opts.focusPause));
    }
    return qel.desktop.keyboard.press(chord);
  };

  function alias(target) {
    return function () { return target.apply(null, arguments); };
  }
  qel.desktop.click = alias(qel.desktop.mouse.click);
  qel.desktop.move = alias(qel.desktop.mouse.move);
  qel.desktop.down = alias(qel.desktop.mouse.down);
  qel.desktop.up = alias(qel.desktop.mouse.up);
  qel.desktop.type = alias(qel.desktop.keyboard.type);
  qel.desktop.press = alias(qel.desktop.keyboard.press);

  // Nearest integer, halves going up.
  function roundUpHalf(v) { return Math.floor(v + 0.5); }
  qel.window.resize = function (width, height) {
    if (typeof width !== 'number' || typeof height !== 'number' || !isFinite(width) ||
        !isFinite(height) || width < 100 || height < 100) {
      throw new Error('qel.window.resize: needs the viewport width and height in CSS pixels, ' +
        'both >= 100 \u2014 e.g. qel.window.resize(1280, 900)');
    }
    return qel.__bridge('windowResize', { width: roundUpHalf(width), height: roundUpHalf(height) });
  };
  qel.window.focus = function () { return qel.__bridge('windowFocus', {}); };
  qel.window.minimize = function () { return qel.__bridge('windowMinimize', {}); };
  qel.window.rect = function () { return qel.__bridge('windowRect', {}); };
  qel.window.move = function (x, y) {
    return qel.__bridge('windowMove', { x: Number(x), y: Number(y) });
  };

  qel.desktop.waitStill = function (area, options) {
    return qel.__bridge('waitStill', qel.__opts({ area: area, until: 'still' }, options));
  };
  qel.desktop.waitChange = function (area, options) {
    return qel.__bridge('waitStill', qel.__opts({ area: area, until: 'change' }, options));
  };
})(qel);
