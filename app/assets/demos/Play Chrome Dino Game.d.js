// Plays the browser's built-in dinosaur game (chrome://dino in Chrome or Chromium; it works
// offline) from screen pixels and key presses only: it never looks into the page. The game is
// found by the dinosaur's colour; every loop reads one strip of pixels ahead of the dinosaur,
// tracks how fast the obstacles come, and jumps (Space) or ducks (ArrowDown) in time. The score
// is read from the screen with text recognition. Passes at a score of at least 2000.
// Arguments: durationSeconds (default 180, above 0 and at most 3600), scoreReadRetries (default 8,
// 0 to 40). Open a Chromium-family browser first; the macro types chrome://dino into it (with no
// browser running it asks the system to open the address).
"use desktop-app";

var args = qel.args || {};
var duration = args.durationSeconds === undefined ? 180 : Number(args.durationSeconds);
if (!(duration > 0 && duration <= 3600)) {
  throw new Error('durationSeconds must be above 0 and at most 3600 (got ' + args.durationSeconds + ')');
}
var retries = args.scoreReadRetries === undefined ? 8 : Number(args.scoreReadRetries);
if (!(retries >= 0 && retries <= 40 && Math.floor(retries) === retries)) {
  throw new Error('scoreReadRetries must be a whole number from 0 to 40 (got ' + args.scoreReadRetries + ')');
}
var PASS_SCORE = 2000;
var desk = { scope: 'desktop' };

function waitFor(what, check, seconds) {
  var end = Date.now() + seconds * 1000;
  for (;;) {
    var v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error('dino: ' + what + ' (waited ' + seconds + ' s)');
    qel.sleep(200);
  }
}
function browserWindow() {
  try { return qel.window.rect(); } catch (e) { return null; }
}

// 1. The game: typed into the browser's address bar, or opened by the system.
try {
  qel.goto('chrome://dino');
} catch (e) {
  qel.log('opening chrome://dino: ' + e.message, 'orange');
}
var win = waitFor('no browser window — open Chrome or Chromium and play again', browserWindow, 30);
qel.window.focus();
// A viewport of 600 points shows the game at its own size: one screen pixel per game pixel,
// which keeps the strip read each frame small.
try {
  qel.window.resize(600, 420);
  win = browserWindow() || win;
} catch (e) {
  qel.log('the browser window keeps its size: ' + e.message);
}
var winArea = { x: win.x, y: win.y, width: win.width, height: win.height };

// The dinosaur: the largest region of the game's grey (#535353) in the window.
function findDino(where) {
  var regions = qel.findColors('#535353', { scope: 'desktop', area: where, minWidth: 20, minHeight: 20, timeout: 0, required: false });
  var best = null;
  regions.forEach(function (r) {
    if (r.rect.height < 30 || r.rect.width > r.rect.height * 1.6) return;
    if (!best || r.rect.left < best.rect.left) best = r;
  });
  return best;
}
// A resize that reaches the page while the game runs stops the game: let it settle first.
qel.sleep(1500);
waitFor('the dinosaur game did not show up (is chrome://dino open?)', function () { return findDino(winArea); }, 20);

// Start: Space (the page has the keyboard once its address was entered). The game then glides
// into its final place; the dinosaur is taken where three looks about 300 ms apart agree.
qel.desktop.keyboard.press('Space');
qel.sleep(600);
var seen = [];
var dino = waitFor('the dinosaur does not hold still after the start', function () {
  var d = findDino(winArea);
  seen.push(d ? d.rect.left + ',' + d.rect.top + ',' + d.rect.height : '');
  var n = seen.length;
  if (d && n >= 3 && seen[n - 1] === seen[n - 2] && seen[n - 2] === seen[n - 3]) return d;
  qel.sleep(250);
  return null;
}, 10);
// Game pixels per screen pixel: the standing dinosaur is 47 game pixels high (its outline region
// misses a few).
var s = Math.max(1, (dino.rect.height + 4) / 47);
var groundY = dino.rect.top + dino.rect.height + Math.round(2 * s);   // the dinosaur's feet
var dinoLeft = dino.rect.left;
function gy(gamePx) { return Math.round(groundY - gamePx * s); }       // a height above the feet
// The strip: from just past a ducking dinosaur (59 game px wide) to far ahead, from 12 to 44 game
// pixels above the feet (cacti, low and middle pterodactyls; the high ones fly over), plus the
// ground line below, whose texture moves while the game runs.
var strip = {
  x: dinoLeft + Math.round(64 * s),
  y: gy(44),
  width: Math.round(300 * s),
  height: gy(-2) - gy(44)
};
while (strip.width * strip.height > 16000) strip.width -= 10;
var groundRow = strip.height - 1 - Math.round(3 * s);   // inside the ground line's texture
var midRow = gy(26) - strip.y;                          // a middle pterodactyl stays above this
var obstacleRows = gy(12) - strip.y;                    // rows 0 .. obstacleRows-1 hold obstacles
qel.log('game at ' + dinoLeft + ',' + dino.rect.top + ' (scale ' + s.toFixed(2) + '), strip ' + JSON.stringify(strip));

function luma(hex) {
  var n = parseInt(hex.slice(1), 16);
  return ((n >> 16) * 299 + ((n >> 8) & 255) * 587 + (n & 255) * 114) / 1000;
}

// One look: the obstacles in the strip, left to right, as column ranges {start, end, middle}
// (screen px from the strip's left; middle: a pterodactyl to duck under), and a signature of the
// ground row (it changes while the game runs).
function look() {
  var p = qel.pixels(strip, desk);
  var c = p.colors, w = p.width || strip.width;
  // Background: the commonest colour of the strip's top row (night mode inverts the page).
  var tally = {}, bg = c[0], most = 0;
  for (var bx = 0; bx < w; bx += 6) {
    var n = (tally[c[bx]] || 0) + 1;
    tally[c[bx]] = n;
    if (n > most) { most = n; bg = c[bx]; }
  }
  var bgL = luma(bg);
  var obstacles = [], cur = null, gap = Math.round(10 * s);
  for (var x = 0; x < w; x++) {
    var lowest = -1;
    for (var y = obstacleRows - 1; y >= 0; y--) {
      var v = c[y * w + x];
      if (v !== bg && Math.abs(luma(v) - bgL) > 50) { lowest = y; break; }
    }
    if (lowest < 0) continue;
    if (cur && x - cur.end <= gap) {
      cur.end = x;
      cur.lowest = Math.max(cur.lowest, lowest);
    } else {
      cur = { start: x, end: x, lowest: lowest };
      obstacles.push(cur);
    }
  }
  obstacles.forEach(function (o) { o.middle = o.lowest < midRow; });
  var g = '';
  for (var gx = 0; gx < w; gx += 3) g += c[groundRow * w + gx];
  return { obstacles: obstacles, ground: g, id: p.captureId, t: p.captureTimeMs || Date.now() };
}

// Reads the score at the game's top right ("HI 00123 00456": the last number is this run's).
function readScore() {
  var area = { x: dinoLeft - Math.round(30 * s), y: gy(152), width: Math.round(600 * s), height: Math.round(40 * s) };
  for (var i = 0; i <= retries; i++) {
    var text = '';
    try {
      text = qel.ocr.read({ area: area, scale: [3, 4, 2][i % 3] });
    } catch (e) {
      text = '';
    }
    var nums = String(text).replace(/[Oo]/g, '0').match(/\d{3,6}/g);
    if (nums) return Number(nums[nums.length - 1]);
    qel.sleep(120);   // the score blinks at every hundred
  }
  return null;
}

// 2. Play. The obstacles' speed (screen px per ms) is measured from their motion between frames;
// a jump is timed so the dinosaur is up when the obstacle arrives, counting the time a screen
// read and a key press take.
var lagMs = Number(qel.getVar('!CAPTURE_LAG_MS', 20)) + Number(qel.getVar('!INPUT_LAG_MS', 15));
if (!(lagMs >= 0 && lagMs < 200)) lagMs = 35;
var speed = 0.36 * s;          // 6 game px per 60 Hz frame: the game's starting speed
var leadMs = 95;               // take-off before the obstacle reaches the dinosaur
var start = Date.now();
var end = start + duration * 1000;
var prev = null, jumps = 0, ducks = 0, ducking = false, stillSince = 0;
var frames = 0, games = [], gameStart = start, gameOverAt = null, best = null;
var track = null;       // the nearest obstacle followed over frames: {x0, t0, x, t}
var cleared = null;     // the obstacle jumped or ducked last: {back, t} (back edge when pressed)
function release() {
  if (ducking) qel.desktop.keyboard.up('ArrowDown');
  ducking = false;
}
function clearedBack(now) { return cleared ? cleared.back - speed * (now - cleared.t) : -1e9; }
while (Date.now() < end) {
  var o = look();
  frames++;
  var now = Date.now();
  if (prev && o.id !== prev.id) {
    // The ground stands still only while no game runs: over (or not started yet).
    if (o.ground === prev.ground) {
      if (!stillSince) stillSince = now;
    } else {
      stillSince = 0;
    }
  }
  prev = o;
  if (stillSince && now - stillSince > 700) {
    release();
    var played = (stillSince - gameStart) / 1000;
    if (played > 2) {
      var sc = readScore();
      games.push({ seconds: Math.round(played * 10) / 10, score: sc });
      if (gameOverAt === null) gameOverAt = (stillSince - start) / 1000;
      if (sc !== null && (best === null || sc > best)) best = sc;
      qel.log('game over after ' + played.toFixed(1) + ' s, score ' + sc, 'orange');
    }
    // Space starts a new game; the speed starts from the beginning again.
    qel.desktop.keyboard.press('Space');
    speed = 0.36 * s;
    gameStart = Date.now();
    stillSince = 0;
    prev = null;
    track = null;
    cleared = null;
    continue;
  }
  // The nearest obstacle not yet under the dinosaur (what was jumped over moves on at the speed).
  var back = clearedBack(o.t);
  var target = null;
  for (var i = 0; i < o.obstacles.length && !target; i++) {
    if (o.obstacles[i].start > back + 4 * s) target = o.obstacles[i];
  }
  // Speed: the target's front followed while it crosses the strip.
  if (target) {
    if (track && target.start < track.x + 4 && target.start > track.x - 40 * s) {
      track.x = target.start;
      track.t = o.t;
      if (track.t - track.t0 > 120) {
        var v = (track.x0 - track.x) / (track.t - track.t0);
        if (v > speed * 0.7 && v < speed * 1.6) speed = speed * 0.7 + v * 0.3;
      }
    } else {
      track = { x0: target.start, t0: o.t, x: target.start, t: o.t };
    }
  }
  if (target) {
    // ms until it reaches the standing dinosaur's front (44 game px from its left), as the
    // press will find it.
    var eta = (target.start + 20 * s) / speed - lagMs;
    if (target.middle) {
      if (eta < leadMs + 60) {
        if (!ducking) {
          qel.desktop.keyboard.down('ArrowDown');
          ducking = true;
          ducks++;
        }
      }
    } else if (eta < leadMs) {
      release();
      qel.desktop.keyboard.press('Space');
      jumps++;
      cleared = { back: target.end, t: o.t };
    }
  }
  // Stand up again once the pterodactyl has passed over.
  if (ducking && (!target || !target.middle)) {
    var flying = null;
    for (var k = 0; k < o.obstacles.length; k++) if (o.obstacles[k].middle && o.obstacles[k].start < 40 * s) flying = o.obstacles[k];
    if (!flying) release();
  }
}
release();
var seconds = (Date.now() - start) / 1000;

// 3. The score, from the screen: this game's, and the best of all played.
var score = readScore();
if (score !== null && (best === null || score > best)) best = score;
var passed = best !== null && best >= PASS_SCORE;
qel.log('dino: score ' + score + ' (best ' + best + ')' + (gameOverAt !== null ? ', first game over after ' + gameOverAt.toFixed(1) + ' s' : ', no game over in ' + seconds.toFixed(0) + ' s') +
        ' — ' + jumps + ' jumps, ' + ducks + ' ducks, ' + frames + ' looks (' + (frames / seconds).toFixed(0) + '/s), obstacle speed ' + (speed / s * 16.67).toFixed(1) + ' game px/frame',
        passed ? 'green' : undefined);
qel.result({ score: score, best: best, passed: passed, seconds: seconds, gameOverAt: gameOverAt, games: games,
             jumps: jumps, ducks: ducks, looksPerSecond: frames / seconds });
