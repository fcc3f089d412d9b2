// Click accuracy on this app's test-target strip: the five targets from 48 px down to 12 px are
// found by colour and clicked at the centre the colour search reports, three passes over all
// five. The landing offsets the strip records in the run variable !TEST_TARGETS decide
// (tolerance 3 px). The macro opens the strip itself (Settings > Show test targets).
"use desktop-app";

var TOLERANCE_PX = 3;
var PASSES = 3;
var TARGET_RED = '#E11D48';
var SIZES = [48, 32, 24, 16, 12];

// Finder options: this app searches the screen, so every finder gets scope 'desktop'.
function opts(extra) {
  var o = { scope: 'desktop' };
  for (var k in extra) o[k] = extra[k];
  return o;
}

// Every word that text recognition reads in an area ('*' matches any one word), with its rectangle.
function readWords(where) {
  return qel.ocr.findTexts('*', opts({ area: where, timeout: 0, required: false }));
}
function plain(text) { return String(text).replace(/[^A-Za-z]/g, '').toLowerCase(); }
// A label of one or more words, read left to right on one row: answers the point between its
// first and last word, or null.
function findLabel(words, label) {
  var parts = label.toLowerCase().split(' ');
  for (var i = 0; i < words.length; i++) {
    if (plain(words[i].text) !== parts[0]) continue;
    var last = words[i];
    for (var p = 1; p < parts.length && last; p++) {
      var next = null;
      for (var j = 0; j < words.length; j++) {
        var w = words[j];
        if (plain(w.text) !== parts[p] || Math.abs(w.y - last.y) > 6) continue;
        var gap = w.rect.left - (last.rect.left + last.rect.width);
        if (gap >= -2 && gap < 40) { next = w; break; }
      }
      last = next;
    }
    if (last) return { x: Math.round((words[i].rect.left + last.rect.left + last.rect.width) / 2), y: words[i].y, text: label };
  }
  return null;
}

// Polls check() until it answers something truthy; throws `what` after `seconds`, and not
// before check() has had three looks: on a busy machine one look (a text read of the window) can
// take seconds, and the wait is for what the window shows, not for how fast it is read.
function waitFor(what, check, seconds) {
  var end = Date.now() + seconds * 1000;
  for (var looks = 1; ; looks++) {
    var v = check();
    if (v) return v;
    if (Date.now() > end && looks >= 3) throw new Error('accuracy test: ' + what + ' (waited ' + seconds + ' s)');
    qel.sleep(100);
  }
}

function targetsVar() { return qel.getVar('!TEST_TARGETS', null); }

var win = waitFor('the app window did not come to the front', function () {
  try { qel.app.focus(); } catch (e) { return null; }
  return qel.getVar('!APP_WINDOW', null);
}, 20);
var area = { x: win.x, y: win.y, width: win.width, height: win.height };

// Shows a fresh test-target strip: "Show test targets" when the strip is off, its "Reset" button
// when it is up (when Reset cannot be read, "Hide test targets" and then Show again). As waitFor,
// it gives up after its time only once it has had a few looks: one read of the window can take
// seconds on a busy machine.
function freshStrip() {
  var end = Date.now() + 20000;
  for (var looks = 1; Date.now() < end || looks <= 5; looks++) {
    var words = readWords(area);
    var show = findLabel(words, 'Show test targets');
    var hide = show ? null : findLabel(words, 'Hide test targets');
    var reset = hide ? findLabel(words, 'Reset') : null;
    if (!show && !hide) {
      // Not on the Settings tab: its label is the last one of the tab bar.
      var tab = findLabel(words, 'Settings');
      if (tab) qel.desktop.mouse.click(tab);
      continue;
    }
    qel.desktop.mouse.click(show || reset || hide);
    if (hide && !reset) {
      waitFor('the strip did not go', function () { return !targetsVar(); }, 5);
      continue;
    }
    var s = waitFor('!TEST_TARGETS did not appear', targetsVar, 5);
    var fresh = s.targets && s.targets.length === 5 && s.text === '';
    for (var i = 0; fresh && i < 5; i++) fresh = s.targets[i].hit === null;
    if (fresh) return s;
  }
  throw new Error('accuracy test: no fresh test-target strip (Settings > Show test targets)');
}

var worst = 0;
var offsets = [];
for (var pass = 1; pass <= PASSES; pass++) {
  freshStrip();
  var red = waitFor('pass ' + pass + ': five red targets were not found', function () {
    var found = qel.findColors(TARGET_RED, opts({ area: area, timeout: 0, required: false }));
    return found.length === 5 ? found : null;
  }, 10);
  red.sort(function (a, b) { return a.x - b.x; });
  // One click per target; the next click waits until the strip has recorded this one.
  var state = null;
  red.forEach(function (m, i) {
    qel.desktop.mouse.click(m);
    state = waitFor('pass ' + pass + ': target ' + SIZES[i] + ' did not record its click', function () {
      var s = targetsVar();
      return s && s.targets && s.targets[i].hit ? s : null;
    }, 5);
  });
  var row = [];
  state.targets.forEach(function (t, j) {
    var off = Math.max(Math.abs(t.hit[0]), Math.abs(t.hit[1]));
    worst = Math.max(worst, off);
    row.push(t.size + ': ' + t.hit[0] + ',' + t.hit[1]);
    if (t.size !== SIZES[j] || off > TOLERANCE_PX) {
      throw new Error('accuracy test: pass ' + pass + ', target ' + t.size + ' px hit at ' + t.hit[0] + ',' + t.hit[1] + ' from its centre (tolerance ' + TOLERANCE_PX + ' px)');
    }
  });
  offsets.push(row);
  qel.log('pass ' + pass + ' ok — ' + row.join(' · '));
}
qel.log('accuracy test passed: 15 clicks, worst offset ' + worst + ' px', 'green');
qel.result({ passed: true, passes: PASSES, worstOffsetPx: worst, offsets: offsets });
