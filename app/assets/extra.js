// qel extras of the desktop app: the application's own window.
qel.app = qel.app || {};
qel.app.focus = function () { return qel.__bridge('appFocus', {}); };
