// Plays an online Flappy Bird demo page by pixel-only predictive control with native key input,
// aiming for 300 s. Started by "Play Flappy Bird from Browser.js", which opens the page, starts
// the game and hands over the game canvas as qel.context.area (screen points); played on its own
// it opens the page in the browser and plays in the browser window (click the game to start it).
// Argument: durationSeconds (default 300, above 0 and at most 3600).
"use desktop-app";

var PAGE = 'https://flappybird.io/';
var BIRD = '#F8B733', PIPE = '#73BF2E';

var args = qel.args || {};
var ctx = qel.context || {};
var duration = args.durationSeconds === undefined ? 300 : Number(args.durationSeconds);
if (!(duration > 0 && duration <= 3600)) {
  throw new Error('durationSeconds must be above 0 and at most 3600 (got ' + args.durationSeconds + ')');
}

var canvas = ctx.area || ctx.canvas;
if (!canvas) {
  qel.goto(PAGE);
  qel.sleep(1500);
  canvas = qel.window.rect();
}
var desk = { scope: 'desktop', timeout: 0, required: false, tolerance: 40 };
function opts(area) {
  var o = { area: area };
  for (var k in desk) o[k] = desk[k];
  return o;
}
// The bird stays in one column; the pipes are watched from that column to well ahead, so a pipe
// still under the bird keeps steering until it has passed.
var birdBand = { x: canvas.x + canvas.width * 0.2, y: canvas.y, width: canvas.width * 0.15, height: canvas.height };
var lane = { x: birdBand.x, y: canvas.y, width: canvas.width * 0.5, height: canvas.height };

// The middle of the gap of the nearest pipe pair the bird has not passed yet (the top pipe hangs
// from the canvas's top edge, the bottom one stands below the gap); null with no pipe in view.
function gapMiddle(birdLeft) {
  var pipes = qel.findColors(PIPE, opts(lane));
  var front = null;
  pipes.forEach(function (m) {
    if (m.rect.left + m.rect.width >= birdLeft && (front === null || m.rect.left < front)) front = m.rect.left;
  });
  if (front === null) return null;
  var top = canvas.y, bottom = canvas.y + canvas.height;
  pipes.forEach(function (m) {
    if (Math.abs(m.rect.left - front) > 8) return;
    if (m.rect.top <= canvas.y + 4) top = Math.max(top, m.rect.top + m.rect.height);
    else bottom = Math.min(bottom, m.rect.top);
  });
  return (top + bottom) / 2;
}

// A flap lifts the bird by about `rise` before it falls again; it is measured from the bird's
// highest point after each flap. Flapping as the bird is about to drop below the gap's middle
// plus half a rise keeps it swinging around the middle.
var rise = canvas.height * 0.1;
var start = Date.now();
var end = start + duration * 1000;
// The fall speed is taken over the looks of the last 60 ms or more, not from the last two: a busy
// machine paints and captures the game unevenly, and two looks a few ms apart can show frames
// painted 50 ms apart (a fall of 5 px in 7 ms read as a plunge that needs a flap at once).
var VY_SPAN_MS = 60;
var flaps = 0, lastT = 0, vy = 0, seen = [];
var flapAt = null;   // {y, t, top}: where the bird was at the last flap, and its highest point since
while (Date.now() < end) {
  var bird = qel.findColor(BIRD, opts(birdBand));
  if (!bird) { qel.sleep(16); continue; }
  var now = bird.captureTimeMs || Date.now();
  if (now > lastT) {
    // A new frame (a frame seen again keeps its time).
    seen.push({ y: bird.y, t: now });
    while (seen.length > 2 && now - seen[1].t >= VY_SPAN_MS) seen.shift();
    if (seen.length > 1 && now - seen[0].t > 0) vy = (bird.y - seen[0].y) / (now - seen[0].t);
  }
  lastT = now;
  if (flapAt) {
    flapAt.top = Math.min(flapAt.top, bird.y);
    if (vy > 0 && flapAt.top < flapAt.y) {
      rise = rise * 0.7 + (flapAt.y - flapAt.top) * 0.3;
      flapAt.done = true;
    }
  }
  // A flap shows on the screen only after the screen read and the key press: until the bird is
  // seen rising (or a quarter second has passed) it is not repeated.
  var waiting = flapAt && !flapAt.done && vy >= 0 && now - flapAt.t < 250;
  var gap = gapMiddle(bird.rect.left);
  var aim = (gap === null ? canvas.y + canvas.height * 0.5 : gap) + rise / 2;
  // Predict where the bird will be when a flap takes effect, from its measured fall speed.
  if (!waiting && bird.y + vy * 80 > aim) {
    qel.desktop.keyboard.press('Space');
    flaps++;
    flapAt = { y: bird.y, t: now, top: bird.y, done: false };
  }
}
qel.result({ seconds: (Date.now() - start) / 1000, flaps: flaps });
