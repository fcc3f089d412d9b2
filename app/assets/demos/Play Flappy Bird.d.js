// Plays an online Flappy Bird demo page by pixel-only predictive control with native key input,
// aiming for 300 s. Started by "Play Flappy Bird from Browser.js", which opens the page and hands
// over the game canvas as qel.context.canvas (screen points); on its own it uses the browser
// window. Argument: durationSeconds (default 300, above 0 and at most 3600).
"use desktop-app";

var args = qel.args || {};
var ctx = qel.context || {};
var duration = args.durationSeconds === undefined ? 300 : Number(args.durationSeconds);
if (!(duration > 0 && duration <= 3600)) {
  throw new Error('durationSeconds must be above 0 and at most 3600 (got ' + args.durationSeconds + ')');
}
// The caller's area arrives in screen points (qel.context.area).
var canvas = ctx.area || ctx.canvas || qel.window.rect();
var desk = { scope: 'desktop', timeout: 0, required: false, tolerance: 40 };
function opts(area) {
  var o = { area: area };
  for (var k in desk) o[k] = desk[k];
  return o;
}
var birdBand = { x: canvas.x + canvas.width * 0.2, y: canvas.y, width: canvas.width * 0.15, height: canvas.height };
var ahead = { x: birdBand.x + birdBand.width, y: canvas.y, width: canvas.width * 0.35, height: canvas.height };
var start = Date.now();
var end = start + duration * 1000;
var flaps = 0, lastY = null, lastT = 0, vy = 0;
while (Date.now() < end) {
  var bird = qel.findColor('#F8B733', opts(birdBand));
  var now = Date.now();
  if (!bird) { qel.sleep(16); continue; }
  // Predict where the bird will be when a flap takes effect, from its measured fall speed.
  if (lastY !== null && now > lastT) vy = (bird.y - lastY) / (now - lastT);
  lastY = bird.y;
  lastT = now;
  var pipes = qel.findColors('#73BF2E', opts(ahead));
  // The gap: between the lowest top-pipe part and the highest bottom-pipe part ahead.
  var gapY = canvas.y + canvas.height * 0.5;
  if (pipes.length) {
    var top = canvas.y, bottom = canvas.y + canvas.height;
    pipes.forEach(function (m) {
      if (m.rect.top <= canvas.y + 4) top = Math.max(top, m.rect.top + m.rect.height);
      else bottom = Math.min(bottom, m.rect.top);
    });
    gapY = (top + bottom) / 2 + 10;
  }
  if (bird.y + vy * 80 > gapY) {
    qel.desktop.keyboard.press('Space');
    flaps++;
  }
}
qel.result({ seconds: (Date.now() - start) / 1000, flaps: flaps });
