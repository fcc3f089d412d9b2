// Plays the browser's built-in dinosaur game from screen pixels and key presses only.
// Arguments: durationSeconds (default 180, above 0 and at most 3600), scoreReadRetries (0..40, 8).
"use desktop-app";

var args = qel.args || {};
var duration = Number(args.durationSeconds || 180);
if (!(duration > 0 && duration <= 3600)) throw new Error('durationSeconds must be above 0 and at most 3600');
var retries = Math.max(0, Math.min(40, Number(args.scoreReadRetries === undefined ? 8 : args.scoreReadRetries)));

qel.goto('chrome://dino');
qel.sleep(1500);
var win = qel.window.rect();
var ground = { x: win.x + win.width * 0.1, y: win.y + win.height * 0.45, width: win.width * 0.25, height: 40 };
qel.desktop.keyboard.press('space');
var end = qel.now() + duration * 1000;
while (qel.now() < end) {
  // An obstacle: dark pixels ahead of the runner in the ground band.
  var hit = qel.findColor('#535353', { area: ground, timeout: 0, required: false, tolerance: 30 });
  if (hit) qel.desktop.keyboard.press('space');
  qel.sleep(15);
}
var score = null;
for (var i = 0; i <= retries && score === null; i++) {
  var t = qel.ocr.read({ area: { x: win.x + win.width * 0.7, y: win.y + win.height * 0.1, width: win.width * 0.3, height: 60 } });
  var m = /(\d{3,6})/.exec(t && t.text || '');
  if (m) score = Number(m[1]);
}
qel.log('score: ' + score);
qel.result = { score: score, passed: score !== null && score >= 2000 };
