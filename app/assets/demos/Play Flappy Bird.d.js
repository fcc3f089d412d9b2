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

// The gap of the nearest pipe pair the bird has not passed yet, as {top, bottom} (the top pipe
// hangs from the canvas's top edge, the bottom one stands below the gap); null with no pipe in
// view. When only one pipe of the pair is seen, the gap is as tall as the last whole pair's. Also
// the pipe's right edge (`right`), and how fast the pipes come (`pipeSpeed`, px per ms, from two
// looks at the same pipe), which say when it has passed the bird and the next gap counts.
var gapHeight = null, pipeSpeed = 0, lastFront = null;
function frontGap(birdLeft) {
  var pipes = qel.findColors(PIPE, opts(lane));
  var front = null;
  pipes.forEach(function (m) {
    if (m.rect.left + m.rect.width >= birdLeft && (front === null || m.rect.left < front)) front = m.rect.left;
  });
  if (front === null) return null;
  var top = null, bottom = null, right = front, at = Date.now();
  pipes.forEach(function (m) {
    if (Math.abs(m.rect.left - front) > 8) return;
    right = Math.max(right, m.rect.left + m.rect.width);
    if (m.rect.top <= canvas.y + 4) top = Math.max(top === null ? canvas.y : top, m.rect.top + m.rect.height);
    else bottom = Math.min(bottom === null ? canvas.y + canvas.height : bottom, m.rect.top);
  });
  if (top !== null && bottom !== null) {
    gapHeight = bottom - top;
  } else {
    if (gapHeight === null) return null;
    if (top === null) top = bottom - gapHeight;
    else bottom = top + gapHeight;
  }
  if (lastFront && front < lastFront.left && lastFront.left - front < canvas.width / 4) {
    var speed = (lastFront.left - front) / Math.max(1, at - lastFront.at);
    pipeSpeed = pipeSpeed ? pipeSpeed * 0.7 + speed * 0.3 : speed;
  }
  lastFront = { left: front, at: at };
  return { top: top, bottom: bottom, right: right, at: at };
}

// The pipes move slowly and keep their gap, so they are looked at only every PIPE_LOOK_MS, and
// not while a flap may come due before that look and the bird's next one are done: on a busy
// machine a colour search can take a few hundred ms, and the bird must not go unwatched then. A
// gap older than PIPE_STALE_MS is looked at all the same.
var PIPE_LOOK_MS = 200;
var PIPE_STALE_MS = 1000;
// The bird falls ever faster between flaps. Its fall is fitted to the looks since its highest
// point with a constant pull, learnt from the falls themselves (screen px per ms squared; the
// first guess is two canvas heights a second squared).
var pull = canvas.height * 2 / 1e6;
// A flap shows in the game only after the key press has reached it and the game has drawn a
// frame; this is the part of that delay the macro cannot see on its own clock. The press itself
// takes its time too, more on a busy machine: that part is measured (pressMs, leaning late), and
// a flap is planned for where the bird will be when its key lands.
var PRESS_MS = 25;
var pressMs = 5;
// A flap lifts the bird by about `rise` before it falls again, measured from where each flap
// caught it to its highest point after.
var rise = canvas.height * 0.1;
var MARGIN = 0.1;   // of the gap's free height, kept on both sides of the swing

// Where a fit of the looks in `fall` puts the bird at time t (ms): the looks are the bird's
// centre since its highest point, with the learnt pull; one look alone is the top of the swing.
function predict(fall, t) {
  var last = fall[fall.length - 1];
  var n = fall.length, st = 0, sz = 0, stt = 0, stz = 0;
  fall.forEach(function (s) {
    var tau = s.t - last.t, z = s.y - pull / 2 * tau * tau;
    st += tau; sz += z; stt += tau * tau; stz += tau * z;
  });
  var v = 0, a = last.y;
  var d = n * stt - st * st;
  if (n > 1 && d > 0) {
    v = (n * stz - st * sz) / d;
    a = (sz - v * st) / n;
  }
  var tau = t - last.t;
  return a + v * tau + pull / 2 * tau * tau;
}

// Learns the pull from a whole fall (at least four looks over 120 ms): a least-squares parabola.
function learnPull(fall) {
  if (fall.length < 4 || fall[fall.length - 1].t - fall[0].t < 120) return;
  var t0 = fall[0].t, n = fall.length;
  var s = [0, 0, 0, 0, 0], r = [0, 0, 0];
  fall.forEach(function (p) {
    var x = p.t - t0, xk = 1;
    for (var k = 0; k < 5; k++) { s[k] += xk; if (k < 3) r[k] += xk * p.y; xk *= x; }
  });
  // Normal equations for y = c0 + c1 x + c2 x^2, solved by Cramer's rule.
  var m = [[s[0], s[1], s[2]], [s[1], s[2], s[3]], [s[2], s[3], s[4]]];
  function det(q) {
    return q[0][0] * (q[1][1] * q[2][2] - q[1][2] * q[2][1]) - q[0][1] * (q[1][0] * q[2][2] - q[1][2] * q[2][0]) +
      q[0][2] * (q[1][0] * q[2][1] - q[1][1] * q[2][0]);
  }
  var dm = det(m);
  if (!(Math.abs(dm) > 0)) return;
  var m2 = m.map(function (row, i) { return [row[0], row[1], r[i]]; });
  var g = 2 * det(m2) / dm;
  var lo = canvas.height * 0.5 / 1e6, hi = canvas.height * 8 / 1e6;
  if (g > lo && g < hi) pull = pull * 0.6 + g * 0.4;
}

var start = Date.now();
var end = start + duration * 1000;
var flaps = 0, lastT = 0;
var fall = [];          // looks at the bird's centre {y, t} since its highest point
var rising = false;     // the last new look showed the bird higher than the one before
var lowest = null;      // where the last flap caught the bird, until the top of its swing is seen
var flapAt = null;      // when the last flap was decided; cleared once the bird is seen rising
var gap = null, gapAt = -1e9;
var lastLook = Date.now(), lookMs = 50;   // how far apart the bird's looks come, leaning late
var searchMs = 20;                        // what one colour search takes, leaning late
var looks = 0;
// A busy machine spaces its answers unevenly: a late one weighs at once, early ones only slowly.
function leanLate(avg, sample) { return Math.max(avg * 0.8 + sample * 0.2, sample * 0.75); }
// How long until the bird, falling as the looks in `fall` say, passes `y` (ms from now; a
// second or more when it does not within one).
function msUntil(fall, now, y) {
  for (var dt = 0; dt < 1000; dt += 5) if (predict(fall, now + dt) > y) return dt;
  return 1000;
}
// The aim for a flap in a gap: the lowest and highest centre a flap may start from so that
// neither end of the swing comes nearer a pipe than the margin, and the middle of the two. With
// no pipe in view, the canvas's upper part stands for a gap (its bottom holds the ground).
function aimIn(gap, bird) {
  var g = gap || { top: canvas.y, bottom: canvas.y + canvas.height * 0.85 };
  var half = bird.rect.height / 2;
  var free = g.bottom - g.top - 2 * half;
  var low = g.bottom - half - free * MARGIN, high = g.top + half + rise + free * MARGIN;
  return (low + high) / 2;
}
// A flap is not repeated until it is seen (or it was surely lost), nor while the bird rises.
function waitingAt(now) { return rising || (flapAt !== null && now - flapAt < 300 + 2 * lookMs); }
while (Date.now() < end) {
  var askedAt = Date.now();
  var bird = qel.findColor(BIRD, opts(birdBand));
  var seenAt = Date.now();
  looks++;
  searchMs = leanLate(searchMs, Math.min(seenAt - askedAt, 400));
  lookMs = leanLate(lookMs, Math.min(seenAt - lastLook, 400));
  lastLook = seenAt;
  if (!bird) { qel.sleep(16); continue; }
  // The time the look shows (a frame seen again keeps its time). Without the capture's own stamp,
  // the middle of the search: a slow search's answer is that much older than its arrival.
  var t = bird.captureTimeMs || (askedAt + seenAt) / 2;
  var y = bird.rect.top + bird.rect.height / 2;
  if (t > lastT) {
    var prev = fall.length ? fall[fall.length - 1] : null;
    if (prev && y < prev.y) {
      // Rising: the fall before it is over, and a flap decided in it has reached the game. The
      // bird fell on after its last look until the flap: the fit says how far.
      if (flapAt !== null) {
        var seenLowest = fall.reduce(function (m, s) { return Math.max(m, s.y); }, prev.y);
        lowest = Math.max(seenLowest, Math.min(predict(fall, flapAt + pressMs + PRESS_MS), seenLowest + rise / 2));
        flapAt = null;
      }
      learnPull(fall);
      fall = [];
      rising = true;
    } else {
      if (rising && lowest !== null && fall.length) {
        // Falling again: the look before this one was the top of the swing.
        var r = lowest - fall[0].y;
        if (r > 0) rise = rise * 0.6 + r * 0.4;
        lowest = null;
      }
      rising = false;
    }
    fall.push({ y: y, t: t });
    lastT = t;
  }
  // A pipe look and the bird's next look take two searches; a flap due sooner waits for none,
  // unless the pipe of the gap has passed the bird by now: then the next pipe's gap counts.
  var pipeAge = seenAt - gapAt;
  var busyMs = 2 * searchMs + pressMs + PRESS_MS;
  var passed = gap !== null && pipeSpeed > 0 && gap.right - pipeSpeed * (seenAt - gap.at) < bird.rect.left;
  if (gap === null || passed || pipeAge >= PIPE_STALE_MS ||
      (pipeAge >= PIPE_LOOK_MS && (waitingAt(seenAt) || msUntil(fall, seenAt, aimIn(gap, bird)) > busyMs + lookMs))) {
    gap = frontGap(bird.rect.left);
    gapAt = Date.now();
  }
  var aim = aimIn(gap, bird);
  var now = Date.now();
  // A flap reaches the game pressMs + PRESS_MS after it is sent: it is due that long before the
  // bird passes the aim. Due before the next look is likely to come (lookMs from now), it is sent
  // on time by waiting for that moment rather than for the look, however late the looks come.
  if (!waitingAt(now)) {
    var dueIn = msUntil(fall, now, aim) - pressMs - PRESS_MS;
    if (dueIn < lookMs) {
      if (dueIn > 0) qel.sleep(Math.ceil(dueIn));
      var sentAt = Date.now();
      flapAt = sentAt;
      qel.desktop.keyboard.press('Space');
      pressMs = leanLate(pressMs, Math.min(Date.now() - sentAt, 200));
      flaps++;
    }
  }
}
var seconds = (Date.now() - start) / 1000;
qel.log('flappy: ' + flaps + ' flaps, ' + looks + ' looks (' + (looks / seconds).toFixed(0) + '/s), a colour search ' +
        Math.round(searchMs) + ' ms, a key press ' + Math.round(pressMs) + ' ms');
qel.result({ seconds: seconds, flaps: flaps });
