// Calls every browser-only function of the qel API in a desktop run and reports what each threw:
// `refused` holds the dispatcher's refusals keyed by the call, `names` the API name each refusal
// must carry, `checks` the texts of the checks made before the bridge, and `expect` what those
// checks must say.
function thrown(f) {
  try {
    f();
    return '(no error)';
  } catch (e) {
    return e.message;
  }
}

var refusals = [
  ['qel.$', 'qel.findElements', function () { qel.$('css=button'); }],
  ['qel.$$', 'qel.findElements', function () { qel.$$('css=a'); }],
  ['qel.getByRole', 'qel.findElements', function () { qel.getByRole('button', { name: /^Save$/ }); }],
  ['qel.getByText', 'qel.findElements', function () { qel.getByText('Hello'); }],
  ['qel.evaluate', 'qel.evaluate', function () { qel.evaluate('return document.title'); }],
  ['qel.page.click', 'qel.page.click', function () { qel.page.click('css=#ok'); }],
  ['qel.page.fill', 'qel.page.fill', function () { qel.page.fill('id=email', 'a@b.c'); }],
  ['qel.page.selectOption', 'qel.page.selectOption', function () { qel.page.selectOption('id=sort', { label: 'New' }); }],
  ['qel.page.scrollIntoViewIfNeeded', 'scrollIntoViewIfNeeded', function () { qel.page.scrollIntoViewIfNeeded('css=footer'); }],
  ['qel.page.setChecked', 'qel.findElements', function () { qel.page.setChecked('id=agree', true); }],
  ['qel.browser.click', 'qel.browser.click', function () { qel.browser.click(10, 20); }],
  ['qel.browser.click locator', 'qel.findElements', function () { qel.browser.click('css=#ok'); }],
  ['qel.browser.hover', 'qel.browser.hover', function () { qel.browser.hover(10, 20); }],
  ['qel.browser.down', 'qel.browser.down', function () { qel.browser.down(10, 20); }],
  ['qel.browser.up', 'qel.browser.up', function () { qel.browser.up(10, 20); }],
  ['qel.browser.type', 'qel.browser.type', function () { qel.browser.type('x'); }],
  ['qel.browser.press', 'qel.browser.type', function () { qel.browser.press('Enter'); }],
  ['qel.browser.mouse.wheel', 'qel.browser.mouse.wheel', function () { qel.browser.mouse.wheel(0, 120); }],
  ['qel.browser.keyboard.down', 'qel.browser.keyboard.down/up', function () { qel.browser.keyboard.down('Shift'); }],
  ['qel.tabs.list', 'qel.tabs.list', function () { qel.tabs.list(); }],
  ['qel.tabs.select', 'qel.tabs.select', function () { qel.tabs.select(2); }],
  ['qel.tabs.open', 'qel.tabs.open', function () { qel.tabs.open('https://example.com'); }],
  ['qel.tabs.close', 'qel.tabs.close', function () { qel.tabs.close(); }],
  ['qel.download url', 'qel.download', function () { qel.download('https://example.com/a.pdf'); }],
  ['qel.download trigger', 'qel.download', function () { qel.download(function () { throw new Error('ran'); }); }],
  ['qel.shot.viewport', 'qel.shot.viewport', function () { qel.shot.viewport('v'); }],
  ['qel.shot.page', 'qel.shot.page', function () { qel.shot.page(); }],
  ['qel.shot.element', 'qel.shot.element', function () { qel.shot.element('css=#logo', 'logo'); }],
  ['qel.files.exportToDownloads', 'qel.files.exportToDownloads', function () { qel.files.exportToDownloads('a.txt'); }]
];

var unknownTail = "' \u2014 no such qel call in this app version (update the desktop app and the " +
  'browser extension together)';
var checks = [
  ['qel.csv.read', "unknown qel bridge op 'csvRead" + unknownTail, function () { qel.csv.read('a.csv'); }],
  ['qel.beep', "unknown qel bridge op 'beep" + unknownTail, function () { qel.beep(); }],
  ['qel.notify', "unknown qel bridge op 'notify" + unknownTail, function () { qel.notify('hi'); }],
  ['qel.window.minimize', 'qel.window.minimize: not supported in the desktop app', function () { qel.window.minimize(); }],
  ['qel.ai.computerUse', 'qel.ai.computerUse: not available in the desktop app yet (ask/find are)', function () { qel.ai.computerUse('x'); }],
  ['qel.page.fill one argument', "qel.page.fill: needs the field AND the text - qel.page.fill('id=email', " +
    "'ada@example.com'). To send keystrokes to whatever has focus, use qel.browser.type(text)",
    function () { qel.page.fill('id=email'); }],
  ['qel.page.fill empty locator', "Qelvane DOM locators must be nonempty strings, e.g. qel.$('css=button'). " +
    "A finder match is not a locator string; use match.$('css=button') to search inside it. " +
    'required:false only allows valid searches with no match.', function () { qel.page.fill('', 'x'); }],
  ['qel.browser.click png', "qel.browser.click: 'logo.png' looks like a VISUAL target - locator strings " +
    'are DOM only (css= id= name= link= xpath=); use qel.browser.click(qel.findImage(\'file.png\')) ' +
    "or qel.browser.click(qel.ocr.findText('word')) for visual targets",
    function () { qel.browser.click('logo.png'); }],
  ['qel.page.click right', 'qel.page.click: synthetic DOM clicks are left-button only - a synthetic ' +
    'right-click reaches almost nothing (no native menu, most pages ignore it). Use ' +
    "qel.browser.click(target, {button: 'Right'}) for a trusted click",
    function () { qel.page.click('css=a', { button: 'Right' }); }],
  ['qel.evaluate function', "Can't find variable: __qel_evaluate_source",
    function () { qel.evaluate(function (s) { return s; }, 1); }],
  ['qel.download blob url', 'qel.download: a blob: URL can only be saved by the page that created ' +
    'it \u2014 use the trigger form with {blob: true}: qel.download(function () { ' +
    "qel.browser.click(btn); }, {as: 'x.pdf', blob: true})", function () { qel.download('blob:abc'); }],
  ['qel.browser.keyboard.up empty', 'keyboard.down/up: key must be a nonempty string',
    function () { qel.browser.keyboard.up(''); }],
  ['qel.getByText regexp', 'getByText: only a plain-text RegExp (/Save/i) can be used here; for a ' +
    'pattern with wildcards pass a string that is a unique substring of the name, or {exact: true} ' +
    'with the whole name.', function () { qel.getByText(/Sa.e/); }]
];

var out = { refused: {}, names: {}, checks: {}, expect: {} };
for (var i = 0; i < refusals.length; i++) {
  out.refused[refusals[i][0]] = thrown(refusals[i][2]);
  out.names[refusals[i][0]] = refusals[i][1];
}
for (var j = 0; j < checks.length; j++) {
  out.checks[checks[j][0]] = thrown(checks[j][2]);
  out.expect[checks[j][0]] = checks[j][1];
}
qel.result(out);
