// Plays an online Flappy Bird demo page by pixel-only predictive control with native key input,
// aiming for 300 s (argument durationSeconds, above 0 and at most 3600).
"use desktop-app";

var args = qel.args || {};
var ctx = qel.context || {};
var duration = Number(args.durationSeconds || 300);
if (!(duration > 0 && duration <= 3600)) throw new Error('durationSeconds must be above 0 and at most 3600');
var canvas = ctx.canvas || qel.window.rect();
var bird = { x: canvas.x + canvas.width * 0.25, y: canvas.y, width: canvas.width * 0.1, height: canvas.height };
var end = qel.now() + duration * 1000;
var flaps = 0;
while (qel.now() < end) {
  var b = qel.findColor('#F8B733', { area: bird, timeout: 0, required: false, tolerance: 40 });
  var gap = qel.findColor('#73BF2E', { area: { x: bird.x + bird.width, y: canvas.y, width: canvas.width * 0.3, height: canvas.height }, timeout: 0, required: false, tolerance: 40 });
  var target = gap ? gap.y + 40 : canvas.y + canvas.height * 0.5;
  if (b && b.y > target) {
    qel.desktop.keyboard.press('space');
    flaps++;
  }
  qel.sleep(20);
}
qel.result = { seconds: duration, flaps: flaps };
