// Finders: looks for this app's red Stop button by its colour (it is live while a macro runs)
// and moves the mouse onto it, then reads the status line with text recognition. The pattern
// 'Running *' has two words, so it is matched against whole lines, and '*' stands for the rest
// of the line ("Running Finder Demo.d.js — 1.2s").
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

var stop = qel.findColor('#CF1322', { scope: 'desktop', area: area, minWidth: 40, minHeight: 20, timeout: 3, required: false });
if (stop) {
  qel.log('Stop button found at ' + stop.x + ',' + stop.y + ' (' + stop.rect.width + ' x ' + stop.rect.height + ')');
  qel.desktop.mouse.move(stop);
} else {
  qel.log('no Stop button colour on screen');
}

var status = qel.ocr.findText('Running *', { scope: 'desktop', area: area, timeout: 5, required: false });
qel.log(status ? 'the status line reads "' + status.text + '"' : 'the status text was not read');
qel.result({ stop: stop ? { x: stop.x, y: stop.y } : null, status: status ? status.text : null });
