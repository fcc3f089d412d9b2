// Calls the desktop dinosaur player from the browser and reports its score.
"use browser";

var started = Date.now();
var result = qel.app.run('Demo and QA Test Scripts/Desktop App (high speed)/Play Chrome Dino Game.d.js',
                         { durationSeconds: 180 }, { scope: 'desktop' });
qel.log('elapsed ' + ((Date.now() - started) / 1000).toFixed(1) + ' s, score ' + (result && result.score));
return result;
