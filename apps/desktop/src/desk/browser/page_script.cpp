#include "desk/browser/bridge.h"

namespace brinvel {

// Built only from DOM calls, inline styles and the Web Animations API, so that
// pages whose content-security or trusted-types policies forbid style elements
// and HTML strings still show the cursor.
const char* const PAGE_HELPER_SCRIPT = R"JS(window.__bv = window.__bv || (function () {
  const SEL = 'a[href],button,input:not([type=hidden]),textarea,select,[role=button],[role=link],[role=tab],' +
    '[role=checkbox],[role=menuitem],[contenteditable=true],summary';
  const imp = (el, props) => { for (const k in props) el.style.setProperty(k, props[k], 'important'); };
  const vis = (el) => {
    const r = el.getBoundingClientRect();
    if (!(r.width > 2 && r.height > 2)) return false;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden' || cs.display === 'none') return false;
    return r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  };
  const label = (el) => {
    const tries = [el.getAttribute('aria-label'), el.innerText, el.value, el.placeholder, el.title,
      el.getAttribute('name'), el.alt];
    let t = '';
    for (const c of tries) if (typeof c === 'string' && c.trim() !== '') { t = c; break; }
    return t.replace(/\s+/g, ' ').trim().slice(0, 80);
  };
  const last = (fy) => window.__bv_at || [innerWidth / 2, innerHeight * fy];
  const tr = (p) => 'translate(' + (p[0] - 6.5) + 'px, ' + (p[1] - 5) + 'px)';
  const SVG = 'http://www.w3.org/2000/svg';
  const cursor = () => {
    const old = document.getElementById('__bv_cursor');
    if (old && old.isConnected) return old;
    const c = document.createElement('div');
    c.id = '__bv_cursor';
    c.style.setProperty('all', 'initial');
    imp(c, {position: 'fixed', left: '0', top: '0', width: '26px', height: '26px', 'z-index': '2147483647',
      'pointer-events': 'none', filter: 'drop-shadow(0 2px 5px rgba(0,0,0,.45))', 'will-change': 'transform'});
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('width', '26');
    svg.setAttribute('height', '26');
    svg.setAttribute('viewBox', '0 0 512 512');
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', 'M128 108Q126 64 170 64Q190 64 206 77L431 268Q462 296 426 330Q416 334 405 334L325 334' +
      'Q288 334 263 366L214 431Q198 451 174 446Q146 440 143 405Z');
    path.setAttribute('fill', '#b2c5f6');
    path.setAttribute('stroke', '#2b4fbf');
    path.setAttribute('stroke-width', '14');
    svg.appendChild(path);
    c.appendChild(svg);
    document.documentElement.appendChild(c);
    imp(c, {transform: tr(last(1 / 3))});
    return c;
  };
  const moveTo = (x, y) => {
    const c = cursor();
    const from = last(1 / 3);
    try {
      c.animate([{transform: tr(from)}, {transform: tr([x, y])}],
        {duration: 600, easing: 'cubic-bezier(.22,.9,.24,1)', fill: 'forwards'});
    } catch (e) {}
    imp(c, {transform: tr([x, y])});
    window.__bv_at = [x, y];
  };
  const ripple = () => {
    const p = last(1 / 2);
    const r = document.createElement('div');
    imp(r, {position: 'fixed', left: (p[0] - 18) + 'px', top: (p[1] - 18) + 'px', width: '36px', height: '36px',
      'border-radius': '50%', border: '2px solid #4b7bff', 'z-index': '2147483646', 'pointer-events': 'none',
      'box-sizing': 'border-box'});
    document.documentElement.appendChild(r);
    try {
      const a = r.animate([{transform: 'scale(.3)', opacity: .9}, {transform: 'scale(1.4)', opacity: 0}],
        {duration: 500, easing: 'ease-out'});
      a.onfinish = () => r.remove();
      const svg = cursor().firstChild;
      if (svg) svg.animate([{transform: 'scale(1)'}, {transform: 'scale(.8)'}, {transform: 'scale(1)'}], {duration: 220});
    } catch (e) { r.remove(); }
  };
  const find = (n) => document.querySelector('[data-bv="' + String(n) + '"]');
  return {
    read() {
      for (const el of document.querySelectorAll('[data-bv]')) el.removeAttribute('data-bv');
      const lines = [];
      let i = 0;
      for (const el of document.querySelectorAll(SEL)) {
        if (i >= 150) break;
        if (!vis(el)) continue;
        i += 1;
        el.setAttribute('data-bv', String(i));
        const type = typeof el.type === 'string' && el.type !== '' ? '[' + el.type + ']' : '';
        lines.push('[' + i + '] ' + el.tagName.toLowerCase() + type + ' ' + label(el));
      }
      const body = document.body ? document.body.innerText : '';
      const text = body.replace(/\n{3,}/g, '\n\n').slice(0, 12000);
      let head = null;
      for (const el of document.querySelectorAll('h1,h2,main,article')) if (vis(el)) { head = el; break; }
      if (head) {
        const r = head.getBoundingClientRect();
        moveTo(Math.min(r.left + 40, innerWidth - 40), Math.max(r.top + Math.min(r.height / 2, 40), 20));
      } else {
        moveTo(innerWidth / 2, innerHeight / 3);
      }
      // A failed load shows the browser's error page; the address is the one
      // that failed (set by the engine; a web page cannot claim another).
      const failed = location.protocol === 'chrome-error:' && typeof window.__bv_address === 'string';
      return JSON.stringify({url: failed ? window.__bv_address : String(location), title: document.title,
        elements: lines, text: text});
    },
    point(n) {
      const el = find(n);
      if (!el) return 'missing';
      el.scrollIntoView({block: 'center', inline: 'center', behavior: 'smooth'});
      setTimeout(() => {
        const r = el.getBoundingClientRect();
        moveTo(r.left + r.width / 2, r.top + r.height / 2);
      }, 250);
      return 'ok';
    },
    show() {
      const p = last(1 / 3);
      moveTo(p[0], p[1]);
      return 'ok';
    },
    click(n) {
      const el = find(n);
      if (!el) return 'missing';
      ripple();
      el.focus();
      el.click();
      return 'clicked ' + label(el);
    },
    type(n, text, submit) {
      const el = find(n);
      if (!el) return 'missing';
      ripple();
      el.focus();
      if (el.isContentEditable) {
        el.textContent = text;
      } else {
        const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype
          : el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);
      }
      el.dispatchEvent(new Event('input', {bubbles: true}));
      el.dispatchEvent(new Event('change', {bubbles: true}));
      if (submit) {
        el.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', bubbles: true}));
        if (el.form) {
          if (typeof el.form.requestSubmit === 'function') el.form.requestSubmit(); else el.form.submit();
        }
      }
      return 'typed into ' + label(el);
    },
    scroll(dy) {
      moveTo(innerWidth * 0.6, innerHeight * (dy > 0 ? 0.62 : 0.38));
      setTimeout(() => window.scrollBy({top: dy, left: 0, behavior: 'smooth'}), 350);
      return 'scrolled';
    },
  };
})())JS";

}  // namespace brinvel
