// Finders: looks for this app's blue Play button by its colour and moves the mouse onto it, then
// reads the status line with text recognition, using a wildcard ('Running*' matches the line
// "Running Finder Demo.d.js — 1.2s").
"use desktop-app";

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
var area = { x: win.x, y: win.y, width: win.width, height: win.height };

// Play is disabled (faded) while this macro runs; the faded blue is still its own colour.
var play = qel.findColor('#1A6CE0', { scope: 'desktop', area: area, tolerance: 60, minWidth: 40, minHeight: 20, timeout: 3, required: false });
if (play) {
  qel.log('Play button found at ' + play.x + ',' + play.y + ' (' + play.rect.width + ' x ' + play.rect.height + ')');
  qel.desktop.mouse.move(play);
} else {
  qel.log('no Play button colour on screen');
}

var status = qel.ocr.findText('Running*', { scope: 'desktop', area: area, timeout: 5, required: false });
qel.log(status ? 'the status line reads "' + status.text + '"' : 'the status text was not read');
qel.result({ play: play ? { x: play.x, y: play.y } : null, status: status ? status.text : null });
