// The browser side of the Flappy Bird demo: opens the demo page, sizes the window, locates the
// game canvas, starts the game with a desktop click and hands the play to the desktop macro.
"use browser";

qel.goto('https://flappybird.io/');
qel.window.resize(960, 820);
qel.sleep(1500);
var canvas = qel.evaluate(function () {
  var c = document.querySelector('canvas');
  var r = c.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height };
});
qel.desktop.mouse.click(canvas.x + canvas.width / 2, canvas.y + canvas.height / 2, { scope: 'browser' });
var result = qel.app.run('Demo and QA Test Scripts/Desktop App (high speed)/Play Flappy Bird.d.js',
                         { durationSeconds: 300 }, { area: canvas });
qel.banner('Flappy Bird: ' + JSON.stringify(result));
return result;
