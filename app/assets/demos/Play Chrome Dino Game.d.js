// Plays the browser's built-in dinosaur game (chrome://dino in Chrome or Chromium; it works
// offline) from screen pixels and key presses only: it never looks into the page. The game is
// found by the dinosaur's colour; every loop reads one strip of pixels ahead of the dinosaur (and a
// low band beyond it, for what comes next), measures how fast the obstacles come and how long a key
// takes to show (from the jumps), and times each jump (Space) from the jump's flight: the
// dinosaur must be up when an obstacle's front arrives and still up when its back has passed, and
// it must have landed before the next one. It drops early (ArrowDown in the air) when the next
// obstacle comes close, and ducks (ArrowDown) under the middle pterodactyls; the high ones fly over.
// Space is pressed once the dinosaur is seen running again (the game ignores it in the air), or,
// when the next obstacle follows too closely to wait for that, sent to reach the game just after
// the landing; it is pressed again when the dinosaur still runs well after it.
// The score is read from the screen with text recognition and only believed when it fits the
// distance run at the measured speed (a misread such as 9009 for 50 is read again).
// Passes at a score of at least 2000.
// Arguments: durationSeconds (default 180, above 0 and at most 3600), scoreReadRetries (default 8,
// 0 to 40: further reads when a read cannot be believed). Open a Chromium-family browser first;
// the macro types chrome://dino into it (with no browser running it asks the system to open the
// address).
// Result: {score, best, passed, seconds, gameOverAt (seconds into the run, null when the first
// game was still running at the end), games [{seconds, score}], scores [{at, score}], jumps,
// repeats (presses made again), drops, ducks, looksPerSecond, speed, keyLagMs (a key's way to the
// game and back to the screen, as the jumps measured it)}.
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
// Every look takes the newest frame at once: the loop's own work already spaces the looks, and
// waiting for a frame period would only make each look older.
var look_opts = { scope: 'desktop', capture: 'latest' };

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
function areaOf(win) { return { x: win.x, y: win.y, width: win.width, height: win.height }; }

// Where the game is on the screen: the browser's window (`win`, and `area`, where the dinosaur is
// searched) and, from the standing dinosaur's place and size (placeGame), the scale and every
// area a look reads.
var scene = { win: null, area: null };

// 1. The game: typed into the browser's address bar, or opened by the system.
function openGame() {
  var opened = true;
  try {
    qel.goto('chrome://dino');
  } catch (e) {
    opened = false;
    qel.log('opening chrome://dino: ' + e.message, 'orange');
  }
  var win = waitFor('no browser window — open Chrome or Chromium and play again', browserWindow, 30);
  qel.window.focus();
  if (!opened) {
    // Typed into the focused window's address bar, as a user would.
    qel.sleep(200);
    qel.desktop.keyboard.press('Control+L');
    qel.sleep(150);
    qel.desktop.keyboard.type('chrome://dino');
    qel.desktop.keyboard.press('Enter');
    qel.sleep(800);
  }
  // A viewport of 600 points shows the game at its own size: one screen pixel per game pixel,
  // which keeps the strip read each frame small.
  try {
    qel.window.resize(600, 420);
    win = browserWindow() || win;
  } catch (e) {
    qel.log('the browser window keeps its size: ' + e.message);
  }
  scene.win = win;
  scene.area = areaOf(win);
}

// The dinosaur: the leftmost large region of the game's grey (#535353) in the window.
function findDino(where) {
  var regions = qel.findColors('#535353', { scope: 'desktop', area: where, minWidth: 20, minHeight: 20, timeout: 0, required: false });
  var best = null;
  regions.forEach(function (r) {
    if (r.rect.height < 30 || r.rect.width > r.rect.height * 1.6) return;
    if (!best || r.rect.left < best.rect.left) best = r;
  });
  return best;
}

function luma(hex) {
  var n = parseInt(hex.slice(1), 16);
  return ((n >> 16) * 299 + ((n >> 8) & 255) * 587 + (n & 255) * 114) / 1000;
}
var lumaCache = {};
function lumaOf(hex) {
  var l = lumaCache[hex];
  if (l === undefined) { l = luma(hex); lumaCache[hex] = l; }
  return l;
}

// Start: Space (the page has the keyboard once its address was entered). The game then glides
// into its final place; the dinosaur is taken where three looks about 300 ms apart agree.
// Text recognition loads its models at the first read, which can take seconds on a busy machine:
// that read is done now, not while the first obstacles come. The answer: the standing dinosaur
// and the time of the start.
function startGame() {
  var win = scene.win;
  try {
    qel.ocr.read({ area: { x: win.x, y: win.y, width: Math.min(win.width, 300), height: Math.min(win.height, 60) } });
  } catch (e) {
    qel.log('text recognition: ' + e.message, 'orange');
  }
  qel.desktop.keyboard.press('Space');
  var start = Date.now();
  // The first obstacles come a few seconds after the start, so after one search of the window the
  // looks only search around where the dinosaur was last seen.
  qel.sleep(500);
  var seen = [], near = scene.area;
  var dino = waitFor('the dinosaur does not hold still after the start', function () {
    var d = findDino(near);
    seen.push(d ? d.rect.left + ',' + d.rect.top + ',' + d.rect.height : '');
    var n = seen.length;
    if (d && n >= 3 && seen[n - 1] === seen[n - 2] && seen[n - 2] === seen[n - 3]) return d;
    near = d ? { x: d.rect.left - 60, y: d.rect.top - 60, width: d.rect.width + 120, height: d.rect.height + 120 } : scene.area;
    qel.sleep(120);
    return null;
  }, 10);
  return { dino: dino, start: start };
}

// Where the game is: the strip and bands read every look follow from the standing dinosaur's
// place and size. Taken again when the dinosaur is no longer where it was found (a busy
// window manager frames or moves the browser's window after the game was found there).
function placeGame(d) {
  var win = scene.win;
  // Screen pixels per game pixel: the standing dinosaur is 47 game pixels high.
  var s = Math.max(1, Math.round(d.rect.height / 47 * 4) / 4);
  scene.s = s;
  var feetY = d.rect.top + d.rect.height;            // first row below the dinosaur's feet
  scene.feetY = feetY;
  var dinoLeft = d.rect.left;
  scene.dinoLeft = dinoLeft;
  scene.dinoFront = dinoLeft + Math.round(44 * s);
  // The strip: from just ahead of the standing dinosaur to far ahead, from 54 game pixels above the
  // feet (the top of the tall cacti) down to the feet (the ground line and its texture).
  var strip = { x: scene.dinoFront + Math.round(2 * s), y: feetY - Math.round(54 * s), width: Math.round(300 * s), height: Math.round(54 * s) };
  while (strip.width * strip.height > 16000) strip.width -= 4;
  scene.strip = strip;
  // Beyond the strip, to the canvas's right edge (where the obstacles come in): a low band that every
  // cactus crosses, read for what comes next only. A jump is planned with the obstacle after it,
  // which at the strip's end alone is often seen only once the jump is due, and a loaded machine's
  // later looks leave no time to catch up.
  var farBand = { x: strip.x + strip.width, y: feetY - Math.round(34 * s), width: 0, height: Math.round(20 * s) };
  farBand.width = Math.min(dinoLeft + Math.round(540 * s), win.x + win.width - 8) - farBand.x;
  while (farBand.width * farBand.height > 6000) farBand.width -= 4;
  scene.farBand = farBand;
  // Rows at least 12 game pixels above the feet hold obstacles (below them: the ground line, its
  // bumps and specks); the texture rows say whether the ground moves.
  var obstacleRows = 0;
  while (obstacleRows < strip.height && heightOfRow(obstacleRows) >= 12) obstacleRows++;
  scene.obstacleRows = obstacleRows;
  scene.groundRows = [];
  for (var gr = obstacleRows; gr < strip.height; gr++) scene.groundRows.push(gr);
  // The dinosaur's feet, 3 and 4 game pixels above the bottom of its feet (below the ground line,
  // above the ground's texture), say whether the game has it in the air. Running or ducking, it has
  // one foot down, a mark 2 to 4 pixels wide at the left or at the right; in the air it keeps its
  // jumping pose, both feet down, also in the last frame of a jump, when it is back at or a pixel or
  // two above the ground; higher up there is nothing there. The game ignores Space until the
  // dinosaur runs again, so only a lone foot says "landed" (the lower body still fills its place a
  // frame before the touchdown). A cactus passing under a jump shows there too: its trunk is wider
  // or cut by the edge, a speck of it is narrower, and its row 13 pixels up is not the dinosaur's
  // belly, which fills the columns 12 to 26 pixels from its back in every pose.
  scene.feet = { x: dinoLeft + Math.round(9 * s), y: feetY - Math.round(13 * s), width: Math.round(20 * s), height: Math.round(11 * s) };
  scene.feetRows = [Math.round(9 * s), Math.round(11 * s)];   // the rows of the feet in that read
  scene.belly = [Math.round(3 * s), Math.round(17 * s)];      // the belly's columns in its first row
  scene.feetSplit = Math.round(9 * s);                         // the left foot's columns come before this
  scene.footWidth = [Math.max(1, Math.round(2 * s)), Math.round(4 * s)];
  // The GAME OVER text's band and the head's band (see gameOverShown and dinoHeight).
  var overBand = { x: dinoLeft - Math.round(50 * s), y: feetY - Math.round(103 * s), width: Math.round(600 * s), height: Math.round(19 * s) };
  if (overBand.x < win.x) { overBand.width -= win.x - overBand.x; overBand.x = win.x; }
  if (overBand.x + overBand.width > win.x + win.width) overBand.width = win.x + win.width - overBand.x;
  scene.overBand = overBand;
  var headBand = { x: dinoLeft + Math.round(22 * s), y: feetY - Math.round(160 * s), width: Math.round(18 * s), height: Math.round(150 * s) };
  while (headBand.width * headBand.height > 4000) headBand.height -= 2;
  scene.headBand = headBand;
}
function heightOfRow(row) { return (scene.feetY - (scene.strip.y + row)) / scene.s; }   // game px above the feet
var duckWidth = 59 - 44 + 2;    // columns the ducking dinosaur's head reaches into the strip (game px)
// 'ground' (running or ducking), 'jump' (the jumping pose low down), 'air' (no feet there) or
// 'other', with the read's frame time. `shownSince`, when given, is when the picture the look just
// before showed was first seen: that look saw no new frame, so neither does this read, taken
// right after it.
// A read's frame time: when the program grabbed its pixels. On a busy machine the answer can reach
// the script a few hundred ms after the grab, and the frame is then that old: it is believed up to
// two seconds back (a look believed fresh would time a jump with an obstacle far behind where it
// is); with no stamp, or one that does not fit, a frame's typical age before now.
function frameTime(p, now) {
  var t = p.captureTimeMs;
  return typeof t === 'number' && t <= now + 5 && t > now - 2000 ? Math.min(t, now) : now - 10;
}
function stance(bgL, shownSince) {
  var feet = scene.feet, feetRows = scene.feetRows, belly = scene.belly, feetSplit = scene.feetSplit, footWidth = scene.footWidth;
  var p = qel.pixels(feet, look_opts), c = p.colors, w = p.width || feet.width;
  function dark(x, y) { return Math.abs(lumaOf(c[y * w + x]) - bgL) > 50; }
  var marks = [], cur = null;
  for (var x = 0; x < w; x++) {
    var d = false;
    for (var y = feetRows[0]; y < feetRows[1] && !d; y++) d = dark(x, y);
    if (d && cur && cur.end === x - 1) cur.end = x;
    else if (d) { cur = { start: x, end: x }; marks.push(cur); }
  }
  // The frame's time, as for the looks.
  var t = frameTime(p, Date.now());
  if (typeof shownSince === 'number') t = Math.min(t, shownSince);
  var kind = 'other';
  if (marks.length === 0) {
    kind = 'air';
  } else if (marks.length === 1) {
    var m = marks[0], width = m.end - m.start + 1, body = true;
    for (var bx = belly[0]; bx < belly[1] && body; bx++) body = dark(bx, 0);
    if (body && m.start > 0 && m.end < w - 1 && width >= footWidth[0] && width <= footWidth[1]) kind = 'ground';
  } else if (marks.length === 2 && marks[0].end < feetSplit && marks[1].start >= feetSplit) {
    kind = 'jump';
  }
  return { kind: kind, t: t };
}

// One look: the obstacles in the strip, left to right, in game pixels from the dinosaur's front:
// {start, end, low, top, kind} with low and top the heights of their lowest and highest pixel
// (columns less than 8 game pixels apart belong to one obstacle);
// kind 'ground' (cacti, low pterodactyls: jump), 'middle' (duck) or 'high' (flies over). And a
// signature of the ground texture, which changes while the game runs.
function look() {
  var s = scene.s, strip = scene.strip, obstacleRows = scene.obstacleRows, groundRows = scene.groundRows, g = play.g;
  var p = qel.pixels(strip, look_opts);
  var c = p.colors, w = p.width || strip.width;
  // Background: the commonest colour of the strip's top row (night mode inverts the page).
  var tally = {}, bg = c[0], most = 0;
  for (var bx = 0; bx < w; bx += 5) {
    var n = (tally[c[bx]] || 0) + 1;
    tally[c[bx]] = n;
    if (n > most) { most = n; bg = c[bx]; }
  }
  var bgL = lumaOf(bg);
  var obstacles = [], cur = null, gap = 8 * s;
  // The ducking dinosaur's head reaches into the first columns (and stays there a frame after the
  // key is let go); anything there has been dealt with already or come too close to matter.
  var skip = Math.round(duckWidth * s);
  for (var x = skip; x < w; x++) {
    var low = -1, top = -1;
    for (var y = 0; y < obstacleRows; y++) {
      var v = c[y * w + x];
      if (v !== bg && Math.abs(lumaOf(v) - bgL) > 50) {
        if (top < 0) top = y;
        low = y;
      }
    }
    if (low < 0) continue;
    var lowH = heightOfRow(low), topH = heightOfRow(top);
    if (cur && x - cur.endPx <= gap) {
      cur.endPx = x;
      cur.low = Math.min(cur.low, lowH);
      cur.top = Math.max(cur.top, topH);
    } else {
      cur = { startPx: x, endPx: x, low: lowH, top: topH };
      obstacles.push(cur);
    }
  }
  var off = (strip.x - scene.dinoFront) / s;
  obstacles.forEach(function (o) {
    // By the lowest pixel of the whole group: a cactus's arms alone would look like a bird.
    // The game sends pterodactyls only from a speed of 8.5 on: below it anything off the ground is
    // a cactus read in a frame caught half painted, and is jumped like one.
    o.kind = o.low <= 20 || g < 8.5 ? 'ground' : o.low <= 44 ? 'middle' : 'high';
    o.start = o.startPx / s + off;
    o.end = (o.endPx + 1) / s + off;
    o.cut = o.endPx >= w - 2;           // runs on past the strip's right edge
  });
  lookFar(obstacles, bg, bgL, off + w / s);
  var sig = '';
  for (var k = 0; k < groundRows.length; k++) {
    for (var gx = 0; gx < w; gx += 2) sig += c[groundRows[k] * w + gx] === bg ? '0' : '1';
  }
  // The frame's own time (the strip's read: the band beyond it only plans).
  var t = frameTime(p, Date.now());
  return { obstacles: obstacles, ground: sig, t: t, bgL: bgL };
}

// What the far band shows, after the strip's obstacles: {start, end, top, cut: true, far: true},
// taken as the tallest cactus; a strip's obstacle cut by its edge is followed into the band. It is
// planned with, and jumped from there only while the game sends no pterodactyls (below a speed of
// 8.5) and the band shows all of it: a busy machine's browser can paint no frame for most of a
// second, long enough for an obstacle to cross the whole strip unseen, and then the band's last
// sight of it, as old as it is, is all there is to time the jump with.
function lookFar(obstacles, bg, bgL, from) {
  var s = scene.s, farBand = scene.farBand, g = play.g;
  if (farBand.width < 8) return;
  var p;
  try { p = qel.pixels(farBand, look_opts); } catch (e) { return; }
  var c = p.colors, w = p.width || farBand.width, h = Math.floor(c.length / w), gap = 8 * s;
  var last = obstacles.length ? obstacles[obstacles.length - 1] : null, cur = null;
  for (var x = 0; x < w; x++) {
    var d = false;
    for (var y = 0; y < h && !d; y++) {
      var v = c[y * w + x];
      d = v !== bg && Math.abs(lumaOf(v) - bgL) > 50;
    }
    if (!d) continue;
    if (cur && x - cur.endPx <= gap) {
      cur.endPx = x;
    } else {
      cur = { startPx: x, endPx: x, kind: 'ground', low: 14, top: 54, cut: true, far: true };
      obstacles.push(cur);
    }
  }
  var farOnes = obstacles.filter(function (o) { return o.far; });
  farOnes.forEach(function (o) {
    o.start = from + o.startPx / s;
    o.end = from + (o.endPx + 1) / s;
    o.cut = g >= 8.5 || o.endPx >= w - 2;
  });
  // The strip's last obstacle running on into the band: one obstacle.
  if (last && last.cut && farOnes.length && farOnes[0].startPx <= gap) {
    last.end = farOnes[0].end;
    last.cut = farOnes[0].endPx >= w - 2;
    obstacles.splice(obstacles.indexOf(farOnes[0]), 1);
  }
}

// The game's GAME OVER text: 191 game pixels wide, 11 high, centred on the canvas between 88 and
// 99 game pixels above the dinosaur's feet (the canvas starts 50 to its left). Nothing else the
// game draws there is that wide: a pterodactyl is 46, and clouds are too pale to count.
function gameOverShown(bgL) {
  var s = scene.s, overBand = scene.overBand;
  var p;
  try { p = qel.pixels(overBand, look_opts); } catch (e) { return false; }
  var c = p.colors, w = p.width || overBand.width, h = Math.floor(c.length / w);
  var first = -1, last = -1, count = 0;
  for (var x = 0; x < w; x++) {
    var d = false;
    for (var y = 0; y < h && !d; y++) d = Math.abs(lumaOf(c[y * w + x]) - bgL) > 50;
    if (!d) continue;
    if (first < 0) first = x;
    last = x;
    count++;
  }
  return first >= 0 && last - first >= 150 * s && count >= 50 * s;
}

function scoreArea() {
  var s = scene.s;
  return { x: scene.dinoLeft - Math.round(30 * s), y: scene.feetY - Math.round(158 * s), width: Math.round(600 * s), height: Math.round(40 * s) };
}
// Text recognition can drop the leading zeros of the pixel font's five digits ("00055" read
// "55"); a read is only believed when it fits the distance run, so two digits are taken too.
function parseScore(text) {
  var nums = String(text).replace(/[Oo]/g, '0').match(/\d{2,6}/g);
  return nums ? Number(nums[nums.length - 1]) : null;
}
// One read while the game runs: the number when it fits `expect` within `spread`, else null.
// Successive reads take turns at three scales: text recognition can misread the pixel font the
// same way every time at one scale.
var onceScales = [3, 4, 2];
// How long a read while playing takes: some 15 to 40 ms on an idle machine, ten times that on a
// busy one, and one read can take twice the one before it; the look it holds up may be the one
// an obstacle needed. The slowest of the last reads, fading slowly, with every read and with
// time: a read is only made when nothing needs a key for half as long again. One read held up
// for seconds by a stall of the machine would otherwise forbid every read after it, as the
// quiet it asks for never comes while obstacles follow each other.
// {ms, endedAt, count}: the slowest of the last reads, when the last one ended, reads made.
var quickRead = { ms: 250, endedAt: 0, count: 0 };
function readEstimate(now) {
  if (!quickRead.endedAt) return quickRead.ms;
  return Math.max(40, quickRead.ms * Math.pow(0.8, Math.max(0, now - quickRead.endedAt) / 1000));
}
// This game's score is the last number, at the right: a read while playing takes only its digits
// rather than the whole row with the HI score, which costs text recognition several times as
// long. Its digits are the rightmost run of marks at least 30 game pixels wide whose gaps are
// under 7 (five digits of 11 game pixels; the HI score stands a digit's width to its left, and a
// mark at the canvas's edge is narrower). Null when the row shows none (the score blinks at every
// hundred).
function scoreDigitsArea(bgL) {
  var s = scene.s;
  var row = scoreArea(), from = scene.dinoLeft + Math.round(300 * s);
  // The row's right part holds it (a pixel read is at most 16384 pixels).
  var area = { x: from, y: row.y, width: row.x + row.width - from, height: row.height }, p;
  try { p = qel.pixels(area, look_opts); } catch (e) { return null; }
  var c = p.colors, w = p.width || area.width, h = Math.floor(c.length / w);
  var runs = [], cur = null;
  for (var x = 0; x < w; x++) {
    var d = false;
    for (var y = 0; y < h && !d; y++) d = Math.abs(lumaOf(c[y * w + x]) - bgL) > 50;
    if (!d) continue;
    if (cur && x - cur.end < 7 * s) cur.end = x;
    else { cur = { start: x, end: x }; runs.push(cur); }
  }
  for (var i = runs.length - 1; i >= 0; i--) {
    var r = runs[i];
    if (r.end - r.start + 1 < 30 * s) continue;
    var left = Math.max(0, r.start - Math.round(6 * s)), stop = Math.min(w, r.end + 1 + Math.round(6 * s));
    return { x: area.x + left, y: area.y, width: stop - left, height: area.height };
  }
  return null;
}
function readOnce(expect, spread, bgL) {
  var n = null, scale = onceScales[quickRead.count++ % onceScales.length];
  var began = Date.now();
  var area = scoreDigitsArea(bgL);
  if (area) {
    try { n = parseScore(qel.ocr.read({ area: area, scale: scale })); } catch (e) { n = null; }
  }
  var ended = Date.now();
  quickRead.ms = Math.max(ended - began, readEstimate(ended) * 0.9, 40);
  quickRead.endedAt = ended;
  return n !== null && Math.abs(n - expect) <= spread ? n : null;
}
// Reads the score at the game's top right ("HI 00123 00456": the last number is this game's).
// A read is believed when it fits the distance run: `expect` is that estimate and `spread` how far
// off a true read may be. Failing that, two reads at different scales that agree are believed,
// as long as no run at the game's top speed for `playedMs` could have scored less and it is at
// least a quarter of `expect`: text recognition misreads the pixel font the same way at one
// scale, rarely at two. With no read to believe after `scoreReadRetries` further reads the score
// is null.
function readScore(expect, spread, playedMs) {
  var area = scoreArea();
  var most = 13 * 0.025 * playedMs / FRAME + 50;
  // Nor below a quarter of the distance run: while the score blinks at a hundred its digits are
  // gone, and two reads then agree on what else is there (the HI score, a stray "00").
  var least = expect * 0.25;
  var reads = [];
  for (var i = 0; i <= retries; i++) {
    var text = '', scale = [3, 4, 2][i % 3];
    try {
      text = qel.ocr.read({ area: area, scale: scale });
    } catch (e) {
      text = '';
    }
    var n = parseScore(text);
    if (n !== null) {
      if (Math.abs(n - expect) <= spread) return { score: n, believed: true };
      for (var k = 0; k < reads.length; k++) {
        if (reads[k].n === n && reads[k].scale !== scale && n <= most && n >= least) return { score: n, believed: true };
      }
      reads.push({ n: n, scale: scale });
    }
    qel.sleep(120);   // the score blinks at every hundred
  }
  if (reads.length) {
    qel.log('score reads ' + reads.map(function (r) { return r.n; }).join(', ') + ' do not fit the distance run (about ' +
            Math.round(expect) + ')', 'orange');
  }
  return { score: null, believed: false };
}

// 2. Play. Speeds are in game pixels per 60 Hz frame (the game starts at 6 and tops out at 13),
// times in ms. A full jump flies ballistically: it starts at 10 + speed/10 game px per frame
// upwards and loses 0.6 per frame.
var FRAME = 1000 / 60;
function jumpV0(g) { return 10 + g / 10; }
function flightMs(g) { return 2 * jumpV0(g) / 0.6 * FRAME; }
// When a jump is up past `h` game pixels, and when it comes down below it again (ms after take-off).
function upMs(g, h) {
  var v0 = jumpV0(g), d = v0 * v0 - 1.2 * h;
  return d <= 0 ? 1e9 : (v0 - Math.sqrt(d)) / 0.6 * FRAME;
}
function downMs(g, h) {
  var v0 = jumpV0(g), d = v0 * v0 - 1.2 * h;
  return d <= 0 ? -1e9 : (v0 + Math.sqrt(d)) / 0.6 * FRAME;
}
// An ArrowDown in the air falls three times as fast from a downward speed of 1: ms to land from `h`.
function dropMs(h) { return (-3 + Math.sqrt(9 + 3.6 * h)) / 1.8 * FRAME; }
function riseAt(g, ms) {
  var f = ms / FRAME, v0 = jumpV0(g);
  return Math.max(0, v0 * f - 0.3 * f * f);
}

// The time a look is old when a key sent now takes effect (keyLag): the key's way to the game and
// the way of the game's frame to the screen's capture. Only their sum matters, and the game shows
// it: a look during a jump shows the dinosaur at a height the game reaches a known time after its
// take-off, so the capture's time, less the press's and that time, is the sum. It is measured
// at every jump (the dinosaur's height read while it climbs) and follows the machine's load; the
// self-test's figures, which are the program's own window's, only give the first guess, and
// a loaded machine's window can paint ten times slower than the browser.
var capLag = Number(qel.getVar('!CAPTURE_LAG_MS', 5));
var inLag = Number(qel.getVar('!INPUT_LAG_MS', 9));
if (!(capLag >= 0 && capLag < 100)) capLag = 5;
if (!(inLag >= 0 && inLag < 100)) inLag = 9;
// The dinosaur's height, from the highest pixel of the game's grey above its head's columns (its
// head is the highest part of it in every pose; clouds are too pale to count); -1 with nothing there.
function dinoHeight(bgL) {
  var headBand = scene.headBand;
  var p = qel.pixels(headBand, look_opts), c = p.colors, w = p.width || headBand.width, rows = Math.floor(c.length / w);
  var t = frameTime(p, Date.now());
  for (var y = 0; y < rows; y++) {
    for (var x = 0; x < w; x++) {
      if (Math.abs(lumaOf(c[y * w + x]) - bgL) > 50) return { h: (scene.feetY - (headBand.y + y)) / scene.s - 47, t: t };
    }
  }
  return { h: -1, t: t, none: true };
}
// One look at a climbing jump: a sample of the sum while the dinosaur climbs steeply (low down the
// take-off's rounding weighs too much, near the top the climb is too flat to time).
function sampleLag(a, bgL, shownSince) {
  var d = dinoHeight(bgL);
  if (typeof shownSince === 'number') d.t = Math.min(d.t, shownSince);
  if (d.h > 60) a.climbed = true;
  if (d.h >= 8 && d.h <= 60) a.lags.push(d.t - a.takeoff - upMs(play.g, d.h));
}
// At the end of a climb: the median of its samples joins those of the last jumps, whose median is
// the new keyLag.
function median(v) { v = v.slice().sort(function (x, y) { return x - y; }); return v[Math.floor(v.length / 2)]; }
function learnLag(a) {
  if (!a.lags.length) return;
  var m = median(a.lags);
  a.lags = [];
  if (!(m > -30 && m < 400)) return;
  play.lagSamples.push(m);
  if (play.lagSamples.length > 5) play.lagSamples.shift();
  play.keyLag = Math.max(0, median(play.lagSamples));
}
var DINO_W = 44;          // the standing dinosaur's width (game px)
// The game's hit boxes leave the dinosaur's front free below its head: its lower body, the part
// that meets a cactus's top, starts 13 px behind the front. They leave a few pixels free at the back.
var FRONT_SLACK = 13;
var BACK_SLACK = 6;
var HEIGHT_MARGIN = 5;
// A jump shows on the screen 10 to 60 ms after its key; a frame that still shows the dinosaur
// running later than this says the key was not taken.
var TAKEOFF_SEEN_MS = 90 + inLag;
// The ground stands still between games, and also while the browser paints no frame or the
// screen's capture brings none (a busy machine can hold either back for seconds). The game is
// taken as over once the ground has stood still for this long and the game shows its GAME OVER
// text; a ground that stands still for STALL_GIVE_UP_MS without it is taken as over too (a game
// that never started, or a page that no longer runs it).
var OVER_STILL_MS = 1000;
var STALL_GIVE_UP_MS = 10000;
var OVER_CHECK_MS = 250;         // the text is looked for at most this often while the ground stands
// On the ground and not ducking, the dinosaur's head is at the top of its place. Looked at this
// often; twice in a row elsewhere and the game is found again.
var PLACE_CHECK_MS = 400;

// The take-off window for one obstacle seen `a` px ahead (a look of age 0): [early, late] in ms.
function window1(o, g) {
  var v = g / FRAME;
  var h = o.top + HEIGHT_MARGIN;
  var late = (o.start + FRONT_SLACK) / v - upMs(g, h);
  var early = (o.end + DINO_W - BACK_SLACK) / v - downMs(g, h);
  return { early: early, late: late };
}

// The play so far, from the start at `start` (ms) until `end`.
function newPlay(start) {
  return {
    start: start,
    end: start + duration * 1000,
    g: 6,                        // measured speed
    keyLag: Math.min(capLag + 5, 20),   // the jumps measure 5 to 30 ms, loaded or not
    pressMs: 5,                  // what a press of Space takes to send (see pressSpace)
    lagSamples: [],              // the measured sums of the last jumps (ms), newest last
    jumps: 0, drops: 0, ducks: 0, frames: 0, repeats: 0,
    games: [], scores: [], gameStart: start, gameOverAt: null, best: null,
    distance: 0,                 // game px run in this game (from the pace seen)
    pace: 6 / FRAME,             // game px per ms of the clock, as the obstacles are seen to come
    prev: null, stillSince: 0,
    lastOverCheck: 0,
    lastPlaceCheck: 0, misplaced: 0,
    air: null,                   // the jump in flight: {takeoff, land, clearAt, dropped, seen (up)}
    ducking: false, duckUntil: 0,
    handled: [],                 // obstacles already jumped or ducked: {front, end, t}
    track: null,                 // the nearest ground obstacle followed for the speed: {x0, t0, x, t}
    lastScoreAt: 0,
    gaps: [],                    // the times between the last looks (ms)
    recent: [],                  // the last jumps, told when a game ends: what each was made from
    loopMs: 8,                   // the time between two looks, on average
    slowLoopMs: 8                // a long time between two looks lately (a busy machine's stalls)
  };
}
var play = null;

function releaseDown() {
  if (play.ducking) qel.desktop.keyboard.up('ArrowDown');
  play.ducking = false;
}
// A jump: Space pressed now, and the flight it starts, clear of `clearOf` (as a look at `lookT` saw
// it, at `v` game px per ms) once its back has passed the dinosaur's.
// The press itself takes time, a few ms on an idle machine and tens on a busy one: what it took
// (pressMs, leaning late) is part of every look's age when a key is pressed for it.
function pressSpace(clearOf, lookT, v) {
  var asked = Date.now();
  releaseDown();
  qel.desktop.keyboard.press('Space');
  play.jumps++;
  var takeoff = Date.now();
  play.pressMs = Math.max(play.pressMs * 0.8 + (takeoff - asked) * 0.2, Math.min(takeoff - asked, 200) * 0.75);
  return { takeoff: takeoff, land: takeoff + flightMs(play.g), dropped: false, seen: false, climbed: false, lags: [],
           clearAt: takeoff + (clearOf.end + DINO_W - BACK_SLACK + 8) / v - (Date.now() - lookT) };
}
// The last jumps as planned, told when a game ends.
function remember(note) {
  play.recent.push(note);
  if (play.recent.length > 3) play.recent.shift();
}
function isHandled(o, t) {
  var handled = play.handled, g = play.g;
  for (var i = 0; i < handled.length; i++) {
    var h = handled[i], shift = g / FRAME * (t - h.t);
    if (Math.abs(o.start - (h.front - shift)) < 14 || (o.start < h.end - shift + 4 && o.start > h.front - shift - 14)) return true;
  }
  return false;
}

// How long a look takes to come on this machine now: a long one of the last looks that showed
// a new frame (one in five is longer), so that what waits for a look to see it is planned with the
// looks as they come, not as they come on average.
function lookGapMs() {
  var ms = play.gaps.filter(function (x) { return typeof x === 'number'; }).sort(function (x, y) { return x - y; });
  return ms.length < 5 ? play.loopMs : ms[Math.floor(ms.length * 0.8)];
}
// What a jump right after a landing needs of the flight before it: the press is sent to reach the
// game just after the landing (pressForTheLanding), at the first look from then, which on a busy
// machine can come a long look later.
function landingPressMs() { return Math.max(40, FRAME / 2 + 4 + lookGapMs()); }

// The loop's phases. Each takes the look `o` of this turn: what look() answered, with `now` (when
// it came), `v` (the speed before this look's measure, game px per ms), `age` (how old the look
// is when a key pressed now takes effect) and `todo` (the obstacles still to jump or duck).

// The look's timing: the spacing of the looks, whether it shows a new frame, the distance run.
function timeLook(o, now) {
  var prev = play.prev;
  if (prev) {
    var between = Math.min(now - prev.now, 400);
    play.loopMs += (Math.min(between, 200) - play.loopMs) * 0.05;
    play.slowLoopMs = Math.max(between, play.slowLoopMs * 0.98, play.loopMs);
  }
  // Every frame of a running game moves the ground. A look that shows the ground of the look
  // before shows the same frame (the browser is behind, or no game runs): it is as old as when
  // that frame was first seen, whatever the capture's stamp says, and obstacles are where they
  // were then.
  o.repeat = !!(prev && o.ground === prev.ground);
  if (o.repeat) o.t = Math.min(o.t, prev.t);
  if (o.repeat) {
    if (!play.stillSince) play.stillSince = prev.now;
  } else {
    play.stillSince = 0;
  }
  // The looks' spacing, with the looks that saw no new frame taken together.
  if (prev) {
    var gaps = play.gaps, lastGap = gaps.length ? gaps[gaps.length - 1] : null;
    if (o.repeat && typeof lastGap === 'object' && lastGap) {
      lastGap.ms += now - prev.now;
      lastGap.looks++;
    } else if (o.repeat) {
      gaps.push({ ms: now - prev.now, looks: 1 });
    } else {
      gaps.push(Math.round(now - prev.now));
    }
    if (gaps.length > 40) gaps.shift();
  }
  // The distance run, for believing the score reads, at the pace the obstacles are seen to come
  // (the game has run since the start at about its starting speed before the first look). A busy
  // machine's browser runs the game slower than the clock: a distance from the clock alone would
  // make every true read of the score look far too low.
  play.distance += prev ? play.pace * (now - prev.now) : play.pace * (now - play.gameStart);
  o.now = now;
  play.prev = o;
}

// A ground that stands still is a game over only when the game says so: a hold-up of the
// browser's frames or of the capture ends with the game still running, and a Space pressed
// then would be a jump at a random moment.
function gameIsOver(o) {
  var now = o.now;
  var over = false;
  if (play.stillSince && now - play.stillSince > OVER_STILL_MS && now - play.lastOverCheck >= OVER_CHECK_MS) {
    play.lastOverCheck = now;
    over = now - play.stillSince > STALL_GIVE_UP_MS || gameOverShown(o.bgL);
  }
  return over;
}

// A game over: how it ended in the log, its score, and Space for the next game.
function endGame(o) {
  releaseDown();
  var played = (play.stillSince - play.gameStart) / 1000;
  if (played > 2) {
    var crash = stance(o.bgL), hd = dinoHeight(o.bgL);
    qel.log('game over: the dinosaur ' + crash.kind + ' at height ' + Math.round(hd.h) + ', ahead ' +
            JSON.stringify(o.obstacles.map(function (x) { return [Math.round(x.start), Math.round(x.end), Math.round(x.top), x.kind]; })) +
            '; the last jumps ' + JSON.stringify(play.recent) +
            '; looks before ' + play.gaps.map(function (x) { return typeof x === 'object' ? 'same frame ' + Math.round(x.ms) + ' ms/' + x.looks : x; }).join(' '), 'orange');
    var sc = readScore(play.distance * 0.025, 40 + play.distance * 0.025 * 0.15, play.stillSince - play.gameStart);
    play.games.push({ seconds: Math.round(played * 10) / 10, score: sc.score });
    if (play.gameOverAt === null) play.gameOverAt = Math.round((play.stillSince - play.start) / 100) / 10;
    if (sc.score !== null && (play.best === null || sc.score > play.best)) play.best = sc.score;
    qel.log('game over after ' + played.toFixed(1) + ' s at ' + play.g.toFixed(1) + ' game px/frame, score ' + sc.score, 'orange');
  }
  // Space starts a new game; the speed starts from the beginning again.
  qel.desktop.keyboard.press('Space');
  play.g = 6;
  play.pace = 6 / FRAME;
  play.distance = 0;
  play.gameStart = Date.now();
  play.stillSince = 0;
  play.prev = null;
  play.track = null;
  play.air = null;
  play.handled = [];
}

// On the ground and not ducking, the dinosaur's head is checked at its place now and then; the
// game is placed again when it is found elsewhere (true: this look is of the old place).
function gameMoved(o) {
  var now = o.now;
  if (play.air || play.ducking || now - play.lastPlaceCheck < PLACE_CHECK_MS) return false;
  play.lastPlaceCheck = now;
  var hd0 = dinoHeight(o.bgL);
  play.misplaced = hd0.none || hd0.h < -10 ? play.misplaced + 1 : 0;
  if (play.misplaced < 2) return false;
  play.misplaced = 0;
  scene.win = browserWindow() || scene.win;
  scene.area = areaOf(scene.win);
  var found = findDino(scene.area);
  if (!found || (found.rect.left === scene.dinoLeft && found.rect.top + found.rect.height === scene.feetY)) return false;
  placeGame(found);
  qel.log('the game moved: now at ' + scene.dinoLeft + ',' + found.rect.top + ' (scale ' + scene.s + ')', 'orange');
  play.prev = null;
  play.track = null;
  play.handled = [];
  play.stillSince = 0;
  return true;
}

// What is left to do in this look (obstacles not yet jumped or ducked, the high ones flown over),
// with the speed and the look's age it is planned with.
function sortLook(o) {
  var g = play.g;
  o.v = g / FRAME;
  // Age of this look when a key pressed now takes effect.
  o.age = o.now - o.t + play.pressMs + play.keyLag;
  play.handled = play.handled.filter(function (h) { return h.end - g / FRAME * (o.t - h.t) > -40; });
  o.todo = o.obstacles.filter(function (x) { return x.kind !== 'high' && !isHandled(x, o.t); });
}

// Speed: the nearest ground obstacle's front followed while it crosses the strip.
function measureSpeed(o) {
  var near = null, track = play.track;
  for (var i = 0; i < o.obstacles.length && !near; i++) if (o.obstacles[i].kind === 'ground') near = o.obstacles[i];
  if (near) {
    if (track && near.start < track.x + 2 && near.start > track.x - 40) {
      track.x = near.start;
      track.t = o.t;
      if (track.t - track.t0 > 150) {
        var measured = (track.x0 - track.x) / (track.t - track.t0) * FRAME;
        if (measured > 5 && measured < 15) play.g = play.g + (measured - play.g) * 0.3;
        if (measured > 0.5 && measured < 15) play.pace += (measured / FRAME - play.pace) * 0.3;
      }
    } else {
      play.track = { x0: near.start, t0: o.t, x: near.start, t: o.t };
    }
  }
  if (play.g < 6) play.g = 6;
  if (play.g > 13.5) play.g = 13.5;
}

// In the air: the key lag learnt from the climb, the flight timed from its first sight, a press
// that was not taken made again, and the landing.
function followJump(o) {
  var air = play.air, now = o.now;
  if (!air.climbed && !air.dropped) sampleLag(air, o.bgL, o.repeat ? o.t : undefined);
  else learnLag(air);
  var keyLag = play.keyLag;
  var st = stance(o.bgL, o.repeat ? o.t : undefined);
  if (!air.seen) {
    // A press sent ahead of a landing: until a frame after that landing, the dinosaur in the air
    // is still the jump before. It can show running for a frame between the landing and the
    // take-off; running a frame after that, the press came too early. (A press made again while
    // the first one's jump climbs would cut that jump short when its key is let go.)
    var shownBy = air.pre ? Math.max(air.takeoff + keyLag, air.pre) + FRAME : 0;
    if (st.kind !== 'ground' && st.t >= shownBy) {
      // Up: the flight is timed from the first frame that shows it (painted about a frame
      // after the take-off), not from the key, whose way to the game varies.
      air.seen = true;
      if (air.note) air.note.upSeen = Math.round(st.t - air.takeoff);
      if (!air.dropped) air.land = st.t - FRAME / 2 + flightMs(play.g);
    } else if (st.kind === 'ground' && st.t > (air.pre ? shownBy + FRAME + 10 : air.takeoff + TAKEOFF_SEEN_MS)) {
      // Still running long after the key: the key was not taken; again.
      releaseDown();
      qel.desktop.keyboard.press('Space');
      play.repeats++;
      var shift = Date.now() - air.takeoff;
      air.takeoff += shift;
      air.land += shift;
      air.clearAt += shift;
      air.lags = [];
      air.pre = 0;   // the jump before has landed: what is up from now on is this jump
      if (air.note) air.note.again = (air.note.again || 0) + 1;
    }
  } else if ((st.kind === 'ground' && now >= air.land - 120) || now > air.land + 400) {
    // Running again (or long after it should be): the next press will take.
    learnLag(air);
    play.air = null;
  } else if (!air.dropped && air.lags.length) {
    // The heights of the climb say when the screen showed the take-off, and so the landing,
    // better than the first frame seen up, which on a busy machine can come a long look later.
    air.land = air.takeoff + median(air.lags) + flightMs(play.g);
  }
}

// In the air: drop early when the dinosaur has passed what it jumped and the next obstacle
// needs it down sooner than the flight would bring it.
function dropEarly(o) {
  var air = play.air, now = o.now, g = play.g, todo = o.todo;
  if (!(air && !air.dropped && now >= air.clearAt)) return;
  var next = null;
  for (var n2 = 0; n2 < todo.length && !next; n2++) if (todo[n2].kind === 'ground') next = todo[n2];
  if (!next) return;
  var wn = window1(next, g);
  // The drop takes effect as long after its key as the jump did after its own.
  var h0 = riseAt(g, now + FRAME / 2 - air.takeoff);
  var landDrop = now + play.keyLag + dropMs(h0);
  // Down by the middle of the next take-off window, so that the press for it has time to take.
  if (air.land > o.t + Math.min(wn.late - 30, (wn.early + wn.late) / 2) && landDrop < air.land - 40) {
    qel.desktop.keyboard.down('ArrowDown');
    play.ducking = true;
    air.dropped = true;
    air.land = landDrop + 10;
    play.drops++;
    if (air.note) air.note.drop = Math.round(now - air.takeoff);
  }
}

// An obstacle that follows too closely to wait for the landing to show: a frame showing the
// dinosaur running again is painted a frame after the landing and seen a look later, which on a
// busy machine is often past the next take-off's deadline. The game ignores Space in the air and
// takes it at once on the ground, so the press is sent to reach the game just after the landing
// (a key takes keyLag to show, as the landing does): the earliest take-off there can be. It is
// made also where it comes after the window's end: the window keeps margins (a cactus's arms
// sit below its trunk, and the lowest of the dinosaur's hit boxes further behind its front than
// the window takes; at low speed a take-off 35 to 75 ms after the window's end still clears a
// cactus), and any later press fares worse. One that came too early leaves the dinosaur
// running, and is made again (above). Its key is let go at once, long before the jump reaches
// the height at which letting go would cut it short.
// After a drop the landing is the drop's, and the same holds: ArrowDown is let go with the press
// (held on the ground it would make the dinosaur duck, and a ducking one takes no Space).
function pressForTheLanding(o) {
  var air = play.air, todo = o.todo, keyLag = play.keyLag, loopMs = play.loopMs, g = play.g;
  if (!air || !air.seen || air.pre) return;
  var close = null;
  for (var n3 = 0; n3 < todo.length && !close; n3++) if (todo[n3].kind === 'ground' && !todo[n3].cut) close = todo[n3];
  if (!close) return;
  var wc = window1(close, g);
  var reach = air.land + FRAME / 2 + 4;                    // the press's effect, just after the landing
  var usual = air.land + FRAME + Math.max(lookGapMs(), FRAME) + keyLag;   // a press made once the landing shows
  if (reach >= o.t + wc.early && usual > o.t + wc.late - 10 &&
      Date.now() >= reach - play.pressMs - keyLag - Math.min(loopMs, FRAME) / 2) {
    var landBefore = air.land;
    air = pressSpace(close, o.t, o.v);
    play.air = air;
    air.land += keyLag;
    air.climbed = true;   // no key lag is learnt from it: until the landing, what is up is the jump before
    air.pre = landBefore;
    air.note = { at: Math.round((air.takeoff - play.start) / 10) / 100, g: Math.round(g * 100) / 100, ob: [Math.round(close.start), Math.round(close.end), Math.round(close.top)],
                 pre: Math.round(air.takeoff - landBefore), lookAge: Math.round(air.takeoff - o.t), keyLag: Math.round(keyLag) };
    remember(air.note);
    play.handled.push({ front: close.start, end: close.end, t: o.t });
  }
}

// Duck under a middle pterodactyl from shortly before its front arrives until its back has passed.
function duckUnder(o, target) {
  var v = o.v, now = o.now;
  var arrive = target.start / v - o.age;
  if (!(arrive < 80)) return;
  if (!play.ducking) {
    qel.desktop.keyboard.down('ArrowDown');
    play.ducking = true;
    play.ducks++;
  }
  // The birds fly a little faster or slower than the ground: a margin on top.
  play.duckUntil = Math.max(play.duckUntil, now + (target.end + 59 + 10) / v - o.age + 80);
  play.handled.push({ front: target.start, end: target.end, t: o.t });
}

// A jump over a ground obstacle, pressed at the look nearest the take-off aimed at.
function jumpOver(o, target) {
  var g = play.g, v = o.v, todo = o.todo, loopMs = play.loopMs, slowLoopMs = play.slowLoopMs;
  var w1 = window1(target, g);
  // Plan with the following obstacle: land early enough to take off for it in time.
  var after = todo.length > 1 ? todo[1] : null;
  var aim = w1.early + (w1.late - w1.early) * 0.5;
  var merged = null;
  // An aim that is the latest take-off the next obstacle allows is a deadline: the press comes
  // at the last look before it rather than at the nearest one.
  var deadline = false;
  if (after && after.kind === 'ground') {
    var w2 = window1(after, g);
    var latestForNext = w2.late - flightMs(g) - landingPressMs();
    // Between the earliest take-off and that deadline, halfway: the landing's sight and the
    // press after it can take longer still than what is kept for them. A pair that
    // close leaves the first jump at its earliest, 15 ms in (the hit boxes' slack at the back is
    // the margin): every ms later is taken from the landing, and a drop cannot make up for it
    // (it starts only once the first obstacle is passed, and falls no faster than the flight's
    // own descent does by then).
    if (aim > latestForNext) {
      var floor = w1.early + (w1.late - w1.early) * 0.15;
      aim = latestForNext < floor ? Math.min(w1.early + 15, floor) : Math.max(floor, (w1.early + latestForNext) / 2);
      deadline = true;
    }
    // Too close to land between them: one jump over both when the flight allows it.
    if (latestForNext < w1.early && !after.cut) {
      var both = { start: target.start, end: after.end, top: Math.max(target.top, after.top) };
      var wb = window1(both, g);
      if (wb.late - wb.early > 30) { aim = (wb.early + wb.late) / 2; merged = after; deadline = false; }
    }
  } else if (after && after.kind === 'middle') {
    // A middle pterodactyl right after: be down in time to duck under it.
    var duckBy = after.start / v - 80;
    if (aim + flightMs(g) > duckBy) {
      aim = Math.max(w1.early + 10, duckBy - flightMs(g));
      deadline = true;
    }
  }
  // Pressed at the look nearest to the aim: the next look comes some loopMs later. When looks
  // come far apart now and then (a busy machine), a look well inside the take-off window that
  // is nearer the aim than a slow next look would be presses at once.
  // The look's age now: this loop's own calls since the look (a key let go on a busy machine can
  // take most of 100 ms) are part of it.
  var age = Date.now() - o.t + play.pressMs + play.keyLag;
  o.age = age;
  var slowNext = age >= w1.early + 30 && aim <= age + slowLoopMs / 2;
  var beforeDeadline = deadline && age >= w1.early + 10 && aim <= age + Math.max(loopMs, slowLoopMs / 2);
  var due = aim <= age + Math.max(4, loopMs / 2) || slowNext || beforeDeadline;
  // A press timed from a picture that stands still is only made while the game runs: at a game
  // over Space starts the next game, and the crash would go unseen.
  if (due && o.repeat && gameOverShown(o.bgL)) due = false;
  if (!due) return;
  var air = pressSpace(merged || target, o.t, v);
  play.air = air;
  var takeoff = air.takeoff;
  air.note = { at: Math.round((takeoff - play.start) / 10) / 100, g: Math.round(g * 100) / 100, ob: [Math.round(target.start), Math.round(target.end), Math.round(target.top)],
               next: after ? [Math.round(after.start), Math.round(after.end), Math.round(after.top), after.kind] : null, merged: !!merged,
               win: [Math.round(w1.early), Math.round(w1.late)], aim: Math.round(aim), age: Math.round(age), lookAge: Math.round(takeoff - o.t), rep: o.repeat,
               loop: Math.round(loopMs), slow: Math.round(slowLoopMs), keyLag: Math.round(play.keyLag), press: Math.round(play.pressMs) };
  remember(air.note);
  play.handled.push({ front: target.start, end: target.end, t: o.t });
  if (merged) play.handled.push({ front: merged.start, end: merged.end, t: o.t });
}

// On the ground: the next obstacle ducked under or jumped.
function actOnTheNext(o) {
  if (play.ducking && !play.air && o.now >= play.duckUntil) releaseDown();
  var target = o.todo.length ? o.todo[0] : null;
  if (play.air || !target) return;
  if (target.kind === 'middle') duckUnder(o, target);
  else if (target.kind === 'ground' && !target.cut) jumpOver(o, target);
}

// The score as the game shows it, about every 5 s, while nothing needs a key for longer than a
// read takes (readEstimate): one quick read, kept only when it fits the distance run. Waiting for
// an empty strip instead can leave a run full of obstacles without a read for many seconds.
// A read that cannot be believed is made again a second later, not five.
function readScoreWhenQuiet(o) {
  var todo = o.todo, v = o.v, age = o.age, now = o.now, farBand = scene.farBand;
  var quietMs = Infinity;
  if (todo.length) {
    var first = todo[0];
    quietMs = first.kind === 'ground' && !first.cut ? window1(first, play.g).early - age : first.start / v - age - 80;
  }
  // What comes next may still be beyond the strip: it needs a key no sooner than its way from the
  // strip's far end.
  quietMs = Math.min(quietMs, ((farBand.x + Math.max(0, farBand.width) - scene.dinoFront) / scene.s - 100) / v - age);
  if (now - play.lastScoreAt > 5000 && !play.air && !play.ducking && quietMs > 1.5 * readEstimate(now) + 100 && now - play.gameStart > 2000) {
    play.lastScoreAt = now;
    var q = readOnce(play.distance * 0.025, 30 + play.distance * 0.025 * 0.15, o.bgL);
    play.gaps.push('read ' + Math.round(Date.now() - now) + ' (' + Math.round(quietMs) + ' quiet)');
    if (q !== null) play.scores.push({ at: Math.round((now - play.start) / 100) / 10, score: q });
    else play.lastScoreAt = now - 4000;
  }
}

// 3. The score, from the screen: this game's, and the best of all played.
function report() {
  var seconds = (Date.now() - play.start) / 1000;
  var final = readScore(play.distance * 0.025, 40 + play.distance * 0.025 * 0.15, Date.now() - play.gameStart);
  var score = final.score, best = play.best, g = play.g, frames = play.frames, gameOverAt = play.gameOverAt;
  if (score !== null && (best === null || score > best)) best = score;
  var passed = best !== null && best >= PASS_SCORE;
  qel.log('dino: score ' + score + ' (best ' + best + ')' + (gameOverAt !== null ? ', first game over after ' + gameOverAt.toFixed(1) + ' s' : ', no game over in ' + seconds.toFixed(0) + ' s') +
          ' — ' + play.jumps + ' jumps, ' + play.drops + ' drops, ' + play.ducks + ' ducks, ' + frames + ' looks (' + (frames / seconds).toFixed(0) + '/s), speed ' + g.toFixed(1) + ' game px/frame',
          passed ? 'green' : undefined);
  var result = { score: score, best: best, passed: passed, seconds: Math.round(seconds * 10) / 10, gameOverAt: gameOverAt,
                 games: play.games, scores: play.scores, jumps: play.jumps, repeats: play.repeats, drops: play.drops, ducks: play.ducks,
                 looksPerSecond: Math.round(frames / seconds), speed: Math.round(g * 10) / 10, keyLagMs: Math.round(play.keyLag) };
  qel.log('dino result: ' + JSON.stringify(result));
  qel.result(result);
}

openGame();
// A resize that reaches the page while the game runs stops the game: let it settle first.
qel.sleep(1500);
waitFor('the dinosaur game did not show up (is chrome://dino open?)', function () { return findDino(scene.area); }, 20);
var started = startGame();
placeGame(started.dino);
qel.log('game at ' + scene.dinoLeft + ',' + started.dino.rect.top + ' (scale ' + scene.s + '), strip ' + JSON.stringify(scene.strip));
play = newPlay(started.start);
// Each turn: look, see whether the game is over or has moved, sort what the look shows, follow
// the speed and the jump in flight, act (drop, press, duck, jump), and read the score when quiet.
while (Date.now() < play.end) {
  var o = look();
  play.frames++;
  timeLook(o, Date.now());
  if (gameIsOver(o)) {
    endGame(o);
    continue;
  }
  if (gameMoved(o)) continue;
  sortLook(o);
  measureSpeed(o);
  if (play.air) followJump(o);
  dropEarly(o);
  pressForTheLanding(o);
  actOnTheNext(o);
  readScoreWhenQuiet(o);
}
releaseDown();
report();
