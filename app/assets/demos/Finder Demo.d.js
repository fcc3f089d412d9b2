// Finders: looks for this app's blue Play button by its colour and moves the mouse onto it,
// then reads the status line with text recognition.
"use desktop-app";

qel.app.focus();
qel.sleep(300);

var win = qel.getVar('!APP_WINDOW', null);
var area = win ? { x: win.x, y: win.y, width: win.width, height: win.height } : undefined;

var play = qel.findColor('#1A6CE0', { area: area, timeout: 3, required: false });
if (play) {
  qel.log('Play button found at ' + play.x + ',' + play.y);
  qel.desktop.mouse.move(play.x, play.y);
} else {
  qel.log('no Play button colour on screen');
}

var idle = qel.ocr.findText('Running', { area: area, timeout: 3, required: false });
qel.log(idle ? 'the status line says the demo is running' : 'the status text was not read');
qel.result = { play: play ? { x: play.x, y: play.y } : null, statusRead: !!idle };
