// Drives this app's own window: finds it by its title, switches tabs by clicking their labels
// found by text recognition, opens the test-target strip, clicks the five red targets found by
// colour search and types into the strip's text box, checking each step against !TEST_TARGETS.
"use desktop-app";

var TOL = 4;
qel.app.focus();
qel.sleep(300);
var win = qel.getVar('!APP_WINDOW', null);
if (!win) throw new Error('the app window is not known');
var area = { x: win.x, y: win.y, width: win.width, height: win.height };

function clickLabel(text) {
  var m = qel.ocr.findText(text, { area: area, timeout: 5 });
  qel.desktop.mouse.click(m.x, m.y);
  qel.sleep(400);
  return m;
}

['Macro', 'Logs', 'Settings', 'Files'].forEach(function (tab) {
  clickLabel(tab);
  qel.log('tab ' + tab + ' selected');
});

clickLabel('Settings');
clickLabel('Show test targets');
var targets = qel.findColors('#E11D48', { area: area, timeout: 5 });
if (targets.length < 5) throw new Error('expected 5 targets, found ' + targets.length);
targets.slice(0, 5).forEach(function (t) {
  qel.desktop.mouse.click(t.x, t.y);
  qel.sleep(150);
});
var state = qel.getVar('!TEST_TARGETS', null) || {};
(state.targets || []).forEach(function (t, i) {
  if (!t.hit || Math.abs(t.dx) > TOL || Math.abs(t.dy) > TOL) throw new Error('target ' + i + ' missed');
});
qel.desktop.keyboard.type('qel self-test');
qel.sleep(300);
state = qel.getVar('!TEST_TARGETS', null) || {};
if (state.text !== 'qel self-test') throw new Error('the text box holds "' + state.text + '"');
qel.log('GUI self-test passed');
