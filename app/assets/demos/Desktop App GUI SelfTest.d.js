// GUI self-test: drives this app's own window the way a user does. It finds the window by its
// title, switches tabs by clicking their labels found by text recognition, opens the test-target
// strip from the Settings tab, clicks the five red targets found by colour search and types into
// the strip's text box, checking every step against the run variable !TEST_TARGETS.
// Play it from the app (Files > Demo and QA Test Scripts) or start the app with --run <this file>.
"use desktop-app";

var TOLERANCE_PX = 4;
var TITLE = 'Qelvane for Desktop';
var TABS = ['Files', 'Macro', 'Logs', 'Settings'];
var TARGET_RED = '#E11D48';
var SIZES = [48, 32, 24, 16, 12];
var TYPED = 'qel self-test 42';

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
    if (Date.now() > end && looks >= 3) throw new Error('self-test: ' + what + ' (waited ' + seconds + ' s)');
    qel.sleep(100);
  }
}

function targetsVar() { return qel.getVar('!TEST_TARGETS', null); }

// 1. The window. At a --run start the macro starts while the window is still coming up, so the
// app is asked to the front until it answers and the window has published its rectangle.
var win = waitFor('the app window did not come to the front', function () {
  try { qel.app.focus(); } catch (e) { return null; }
  return qel.getVar('!APP_WINDOW', null);
}, 20);
var area = { x: win.x, y: win.y, width: win.width, height: win.height };

// Its title: the first line of text that starts with the app's name (the title bar or the header),
// both in the window's top part; reading only that part is quicker. A busy machine can take
// seconds for each reading of the screen: the wait is a generous bound, not a delay.
var titleArea = { x: area.x, y: area.y, width: area.width, height: Math.round(area.height * 0.25) };
var titles = qel.ocr.findTexts(TITLE + '*', opts({ area: titleArea, timeout: 30 }));
var title = titles[0];
qel.log('window "' + title.text + '" at ' + win.x + ',' + win.y + ' (' + win.width + ' x ' + win.height + ')');

// 2. The tab bar: the first row below the title that holds all four labels.
function findTabRow() {
  var below = { x: area.x, y: title.rect.top + title.rect.height, width: area.width, height: 160 };
  var words = readWords(below);
  for (var i = 0; i < words.length; i++) {
    if (plain(words[i].text) !== 'files') continue;
    var row = { Files: words[i] };
    for (var j = 0; j < words.length; j++) {
      var name = plain(words[j].text);
      for (var t = 1; t < TABS.length; t++) {
        if (name === TABS[t].toLowerCase() && !row[TABS[t]] && Math.abs(words[j].y - words[i].y) <= 6) row[TABS[t]] = words[j];
      }
    }
    if (row.Macro && row.Logs && row.Settings) return row;
  }
  return null;
}
var tabs = waitFor('no row of tab labels ' + TABS.join(', ') + ' below the title', findTabRow, 10);

// A selected tab is a white pill; the others are drawn on the tab bar's blue-grey.
function tabSelected(label) {
  var c = qel.pixel(label.rect.left - 6, label.y, { scope: 'desktop' });
  return String(c).toLowerCase() === '#ffffff';
}
function openTab(name) {
  var label = tabs[name];
  // A click that arrives while the window is still busy with the previous tab is clicked again.
  for (var attempt = 1; attempt <= 3; attempt++) {
    qel.desktop.mouse.click(label);
    var end = Date.now() + 1500;
    while (Date.now() < end) {
      if (tabSelected(label)) {
        qel.log('tab ' + name + ' selected');
        return;
      }
      qel.sleep(50);
    }
  }
  throw new Error('self-test: the ' + name + ' tab did not open after three clicks on its label');
}
['Macro', 'Logs', 'Settings', 'Files'].forEach(openTab);

// Shows a fresh test-target strip: "Show test targets" when the strip is off, its "Reset" button
// when it is up (or Hide and Show again when Reset cannot be read).
function freshStrip() {
  var toggle = waitFor('no "Show test targets" button on the Settings tab', function () {
    var words = readWords(area);
    var show = findLabel(words, 'Show test targets');
    if (show) return { show: show };
    var hide = findLabel(words, 'Hide test targets');
    if (hide) return { hide: hide, reset: findLabel(words, 'Reset') };
    return null;
  }, 15);
  if (toggle.show) {
    qel.desktop.mouse.click(toggle.show);
  } else if (toggle.reset) {
    qel.desktop.mouse.click(toggle.reset);
  } else {
    qel.desktop.mouse.click(toggle.hide);
    waitFor('the strip did not go', function () { return !targetsVar(); }, 5);
    qel.desktop.mouse.click(toggle.hide);
  }
  return waitFor('!TEST_TARGETS did not show five fresh targets', function () {
    var s = targetsVar();
    if (!s || !s.targets || s.targets.length !== 5 || s.text !== '') return null;
    for (var i = 0; i < 5; i++) if (s.targets[i].hit !== null) return null;
    return s;
  }, 5);
}

// 3. The test-target strip, from the Settings tab.
openTab('Settings');
var fresh = freshStrip();
fresh.targets.forEach(function (t, i) {
  if (t.size !== SIZES[i]) throw new Error('self-test: target ' + i + ' has size ' + t.size + ', not ' + SIZES[i]);
});
qel.log('test targets shown: ' + SIZES.join(', ') + ' px, none hit');

// 4. The five red squares, by colour, largest first.
var red = waitFor('five red targets were not found', function () {
  var found = qel.findColors(TARGET_RED, opts({ area: area, timeout: 0, required: false }));
  return found.length === 5 ? found : null;
}, 10);
red.sort(function (a, b) { return a.x - b.x; });
var worst = 0;
red.forEach(function (m, i) {
  qel.desktop.mouse.click(m);
  var hit = waitFor('target ' + SIZES[i] + ' did not record the click', function () {
    var s = targetsVar();
    return s && s.targets[i] && s.targets[i].hit;
  }, 5);
  var off = Math.max(Math.abs(hit[0]), Math.abs(hit[1]));
  worst = Math.max(worst, off);
  if (off > TOLERANCE_PX) {
    throw new Error('self-test: target ' + SIZES[i] + ' hit at ' + hit[0] + ',' + hit[1] + ' from its centre (tolerance ' + TOLERANCE_PX + ' px)');
  }
  qel.log('target ' + SIZES[i] + ': ' + hit[0] + ',' + hit[1]);
});

// 5. The text box: its hint sits inside it.
var box = waitFor('no text box with the hint "type here"', function () {
  // The grey hint is faint; the finder's own search reads it again closely when a quick read
  // of all words misses it.
  return findLabel(readWords(area), 'type here') ||
    qel.ocr.findText('type here', opts({ area: area, timeout: 2, required: false }));
}, 10);
qel.desktop.mouse.click(box);
qel.sleep(200);
qel.desktop.keyboard.type(TYPED);
waitFor('the text box does not hold "' + TYPED + '"', function () {
  var s = targetsVar();
  return s && s.text === TYPED;
}, 5);
qel.log('typed "' + TYPED + '" into the strip');

qel.log('GUI self-test passed (worst click offset ' + worst + ' px)', 'green');
qel.result({ passed: true, worstOffsetPx: worst, typed: TYPED });
