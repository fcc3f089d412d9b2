// Reports every word the page shows with its box in screen pixels, as tab-separated rows in a
// hidden element that `chromium --dump-dom` prints: text, x, y, width, height, kind. The kind is
// "button" for labels on buttons, "control" for labels on pills and bars and for values in input
// boxes, else "text".
(function () {
  if (location.search.indexOf('dark') >= 0) document.documentElement.classList.add('dark');
  function kindOf(el) {
    for (; el && el !== document.body; el = el.parentElement) {
      if (el.matches('button')) return 'button';
      if (el.matches('.pill, .bar, .ctl')) return 'control';
    }
    return 'text';
  }
  function report() {
    const dpr = window.devicePixelRatio || 1;
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n; (n = walk.nextNode());) {
      const p = n.parentElement;
      if (!p || p.closest('script, style, #qelboxes')) continue;
      const re = /\S+/g;
      for (let m; (m = re.exec(n.textContent));) {
        const r = document.createRange();
        r.setStart(n, m.index);
        r.setEnd(n, m.index + m[0].length);
        const b = r.getBoundingClientRect();
        if (b.width <= 0) continue;
        out.push([m[0], b.x * dpr, b.y * dpr, b.width * dpr, b.height * dpr, kindOf(p)].join('\t'));
      }
    }
    // Words drawn into a canvas (a pixel font) name their text in data-text.
    document.querySelectorAll('canvas[data-text]').forEach((c) => {
      const b = c.getBoundingClientRect();
      out.push([c.dataset.text, b.x * dpr, b.y * dpr, b.width * dpr, b.height * dpr, 'text'].join('\t'));
    });
    // Input values are no text nodes: each word of the value, placed by measuring its prefix in
    // the input's font.
    const canvas = document.createElement('canvas').getContext('2d');
    document.querySelectorAll('input').forEach((i) => {
      const s = getComputedStyle(i);
      canvas.font = s.fontSize + ' ' + s.fontFamily;
      const b = i.getBoundingClientRect();
      const left = b.x + parseFloat(s.paddingLeft) + parseFloat(s.borderLeftWidth);
      const re = /\S+/g;
      for (let m; (m = re.exec(i.value));) {
        const x = left + canvas.measureText(i.value.slice(0, m.index)).width;
        const w = canvas.measureText(m[0]).width;
        out.push([m[0], x * dpr, b.y * dpr, w * dpr, b.height * dpr, 'control'].join('\t'));
      }
    });
    const pre = document.createElement('pre');
    pre.id = 'qelboxes';
    pre.style.display = 'none';
    pre.textContent = out.join('\n');
    document.body.appendChild(pre);
  }
  window.addEventListener('load', report);
})();
