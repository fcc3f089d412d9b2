// Click accuracy on the test-target strip: the five targets from 48 px down to 12 px, found by
// colour and clicked at the centre the colour search reports, three passes over all five.
"use desktop-app";

var TOL = 3;
qel.app.focus();
qel.sleep(300);
var win = qel.getVar('!APP_WINDOW', null);
var area = { x: win.x, y: win.y, width: win.width, height: win.height };
var worst = 0;
for (var pass = 1; pass <= 3; pass++) {
  var targets = qel.findColors('#E11D48', { area: area, timeout: 5 });
  if (targets.length < 5) throw new Error('pass ' + pass + ': expected 5 targets, found ' + targets.length);
  targets.slice(0, 5).forEach(function (t) {
    qel.desktop.mouse.click(t.x, t.y);
    qel.sleep(120);
  });
  var state = qel.getVar('!TEST_TARGETS', null) || {};
  (state.targets || []).forEach(function (t, i) {
    var off = Math.max(Math.abs(t.dx || 0), Math.abs(t.dy || 0));
    worst = Math.max(worst, off);
    if (!t.hit || off > TOL) throw new Error('pass ' + pass + ': target ' + i + ' off by ' + off + ' px');
  });
  qel.log('pass ' + pass + ' ok');
}
qel.result = { worstOffsetPx: worst };
