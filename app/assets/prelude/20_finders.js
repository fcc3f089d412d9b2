// qel script API: finders, screen reading, screenshots, text files, the file store and the AI.
(function (qel) {
  var domMethods = ['$', '$$', 'innerText', 'textContent', 'inputValue', 'isVisible', 'isChecked',
    'isEnabled', 'scrollIntoViewIfNeeded'];

  function noDomMethod(name, kind, match) {
    return function () {
      throw new Error(name + '() is a DOM method \u2014 this is ' + kind + ' match' +
        (match && match.scope === 'desktop' ? ' on the desktop' : '') + ', it has no DOM: use .text' +
        (kind === 'an OCR' ? ' (the recognised words)' : '') +
        ', .rect and .x/.y, or qel.ocr.read / qel.ai.ask to read what is there');
    };
  }

  qel.__visualFind = function (op, spec, kind) {
    var list = qel.__bridge(op, spec) || [];
    for (var i = 0; i < list.length; i++) {
      for (var d = 0; d < domMethods.length; d++) {
        list[i][domMethods[d]] = noDomMethod(domMethods[d], kind, list[i]);
      }
    }
    qel.__finds.push({ __visual: op, spec: spec });
    var id = qel.__finds.length - 1;
    for (var j = 0; j < list.length; j++) {
      if (list[j].scope === 'browser') {
        list[j].__f = id;
        list[j].__i = j;
      }
    }
    return list;
  };

  function bestOrFirst(list) {
    for (var i = 0; i < list.length; i++) if (list[i].best === true) return list[i];
    return qel.__first(list);
  }

  qel.findImages = function (image, options) {
    return qel.__visualFind('imageSearch', qel.__opts({ image: String(image) }, options), 'an image');
  };
  qel.findImage = function (image, options) {
    return bestOrFirst(qel.findImages(image, options));
  };
  qel.findColors = function (color, options) {
    return qel.__visualFind('colorSearch', qel.__opts({ color: String(color) }, options), 'a color');
  };
  qel.findColor = function (color, options) {
    return bestOrFirst(qel.findColors(color, options));
  };
  qel.ocr.findTexts = function (text, options) {
    // No text is the empty text, which the finder refuses, not a search for "undefined".
    var wanted = text === undefined || text === null ? '' : String(text);
    return qel.__visualFind('textSearch', qel.__opts({ text: wanted }, options), 'an OCR');
  };
  qel.ocr.findText = function (text, options) {
    return qel.__first(qel.ocr.findTexts(text, options));
  };
  qel.ocr.read = function (options) {
    return qel.__bridge('ocrRead', options === undefined || options === null ? {} : options);
  };

  qel.pixels = function (area, options) {
    return qel.__bridge('pixels', qel.__opts({ area: area }, options));
  };
  qel.pixel = function (x, y, options) {
    return qel.pixels({ x: x, y: y, width: 1, height: 1 }, options).colors[0];
  };
  qel.lastCapture = function () { return qel.__bridge('lastCapture', {}); };

  qel.offset = function (match, dx, dy) {
    if (match === null || typeof match !== 'object') {
      throw new Error("qel.offset: needs a match from a finder, e.g. qel.offset(qel.ocr.findText('Total'), 8, -14)");
    }
    if (typeof dx !== 'number' || typeof dy !== 'number' || !isFinite(dx) || !isFinite(dy)) {
      throw new Error('qel.offset: dx and dy must be numbers of pixels');
    }
    var copy = {};
    for (var k in match) copy[k] = match[k];
    copy.x = match.x + dx;
    copy.y = match.y + dy;
    copy.__dx = (match.__dx || 0) + dx;
    copy.__dy = (match.__dy || 0) + dy;
    if (match.rect) {
      var r = match.rect;
      var shifted = {};
      for (var rk in r) shifted[rk] = r[rk];
      if (typeof r.left === 'number') shifted.left = r.left + dx;
      if (typeof r.top === 'number') shifted.top = r.top + dy;
      if (typeof r.x === 'number') shifted.x = r.x + dx;
      if (typeof r.y === 'number') shifted.y = r.y + dy;
      copy.rect = shifted;
    }
    qel.__bridge('offsetTrace', { ax: match.x, ay: match.y, x: copy.x, y: copy.y, scope: match.scope || '' });
    return copy;
  };

  qel.__shotName = function (name) {
    var n = name === undefined || name === null || name === '' ? '__qel_shot' : String(name);
    return /\.png$/i.test(n) ? n : n + '.png';
  };
  qel.shot.desktop = function (name) {
    return qel.__bridge('shotDesktop', { name: qel.__shotName(name) });
  };
  qel.shot.area = function (target, name, options) {
    var opts = options || {};
    if (target === null || typeof target !== 'object') {
      throw new Error("qel.shot.area: needs a match or a rect - qel.shot.area(qel.ocr.findText('Total'), 'total.png')");
    }
    if (name === undefined || name === null || name === '') {
      throw new Error('qel.shot.area: a file name is required - the point of saving the crop is ' +
        'finding it again with qel.findImage(name)');
    }
    var r = target.rect ? target.rect : (typeof target.width === 'number' ? target : null);
    var w = opts.width !== undefined ? opts.width : (r ? r.width : undefined);
    var h = opts.height !== undefined ? opts.height : (r ? r.height : undefined);
    if (typeof w !== 'number' || typeof h !== 'number' || !isFinite(w) || !isFinite(h) || !(w > 0) ||
        !(h > 0)) {
      throw new Error('qel.shot.area: no crop size - matches from qel.$/qel.findImage/' +
        'qel.ocr.findText carry a rect, but a bare point (qel.ai.find) does not; pass {width, ' +
        'height} explicitly');
    }
    var x, y;
    if (r && opts.width === undefined && opts.height === undefined) {
      x = r.left !== undefined ? r.left : r.x;
      y = r.top !== undefined ? r.top : r.y;
    } else {
      var cx = typeof target.x === 'number' ? target.x
        : (r ? (r.left !== undefined ? r.left : r.x) + w / 2 : undefined);
      var cy = typeof target.y === 'number' ? target.y
        : (r ? (r.top !== undefined ? r.top : r.y) + h / 2 : undefined);
      x = cx - w / 2;
      y = cy - h / 2;
    }
    if (typeof x !== 'number' || typeof y !== 'number' || !isFinite(x) || !isFinite(y)) {
      throw new Error('qel.shot.area: cannot work out the crop position from that value');
    }
    return qel.__bridge('shotArea', {
      rect: { x: x, y: y, width: w, height: h }, scope: target.scope || '', name: String(name),
      store: opts.store || ''
    });
  };

  qel.text.read = function (file) {
    return qel.__bridge('textRead', { file: String(file) });
  };
  qel.text.write = function (file, text) {
    return qel.__bridge('textWrite',
      { file: String(file), text: text === undefined || text === null ? '' : String(text) });
  };
  qel.files.list = function (options) {
    return qel.__bridge('filesList', qel.__opts({}, options));
  };
  qel.files.exists = function (name, options) {
    return qel.__bridge('filesExists', qel.__opts({ name: String(name) }, options));
  };
  qel.files.remove = function (name, options) {
    return qel.__bridge('filesRemove', qel.__opts({ name: String(name) }, options));
  };

  qel.ai.ask = function (prompt, options) {
    return qel.__bridge('aiAsk', qel.__opts({ prompt: String(prompt) }, options));
  };
  qel.ai.find = function (question, options) {
    return qel.__bridge('aiFind', qel.__opts({ question: String(question) }, options));
  };
  qel.ai.computerUse = function (task, options) {
    return qel.__bridge('aiComputerUse', qel.__opts({ task: String(task) }, options));
  };
})(qel);
