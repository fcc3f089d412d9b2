// Click and type: brings this app to the front, finds the Files tab's filter field by its hint
// text, clicks into it and types a filter, then clears it again. Watch the macro list narrow
// down while it types.
"use desktop-app";

// Finder options: this app searches the screen, so every finder gets scope 'desktop'.
function opts(extra) {
  var o = { scope: 'desktop' };
  for (var k in extra) o[k] = extra[k];
  return o;
}

// At a --run start the macro starts while the window is still coming up: ask until it answers.
var win = null;
for (var i = 0; i < 100 && !win; i++) {
  try {
    qel.app.focus();
    win = qel.getVar('!APP_WINDOW', null);
  } catch (e) {
    win = null;
  }
  if (!win) qel.sleep(200);
}
if (!win) throw new Error('the app window did not come to the front');
qel.log('app window at ' + win.x + ',' + win.y + ' (' + win.width + ' x ' + win.height + ')');
// The tabs and the filter field are in the window's top part: reading only that part is quicker,
// and the macro text in the Macro tab (which may name the filter too) stays out of it.
var area = { x: win.x, y: win.y, width: win.width, height: Math.round(win.height * 0.4) };

// The filter field shows its hint while it is empty; it is on the Files tab. A busy machine can
// take seconds for each reading of the screen: the waits are generous bounds, not delays.
var field = qel.ocr.findText('Filter*', opts({ area: area, timeout: 2, required: false }));
if (!field) {
  qel.desktop.mouse.click(qel.ocr.findText('Files', opts({ area: area, timeout: 30 })));
  field = qel.ocr.findText('Filter*', opts({ area: area, timeout: 30 }));
}
qel.desktop.mouse.click(field);
qel.sleep(200);
qel.desktop.keyboard.type('demo');
qel.sleep(800);
qel.desktop.keyboard.press('Control+A');
qel.desktop.keyboard.press('Backspace');
qel.log('typed and cleared the filter');
qel.result({ clicked: { x: field.x, y: field.y }, typed: 'demo' });
