// Click and type: brings this app to the front, clicks into the Files tab's filter field and
// types a filter, then clears it again. Watch the macro list narrow down while it types.
"use desktop-app";

try {
  qel.app.focus();
} catch (e) {
  qel.log('bringing the app to the front is not available: ' + e.message);
}

// The window publishes its rectangle once it has drawn its first frame.
var win = null;
for (var i = 0; i < 50 && !win; i++) {
  win = qel.getVar('!APP_WINDOW', null);
  if (!win) qel.sleep(100);
}
if (!win) throw new Error('the app window is not known');
qel.log('app window at ' + win.x + ',' + win.y + ' (' + win.width + ' x ' + win.height + ')');

// The filter field lies under the header and the tab bar, across the card's width.
var x = win.x + win.width / 2;
var y = win.y + 130;
qel.desktop.mouse.click(x, y);
qel.sleep(200);
qel.desktop.keyboard.type('demo');
qel.sleep(800);
qel.desktop.keyboard.press('ctrl+a');
qel.desktop.keyboard.press('backspace');
qel.log('typed and cleared the filter');
qel.result = { clicked: { x: x, y: y }, typed: 'demo' };
