// Injected into every page the window shows by the navigation test (after a line that sets
// window.__qmxAway). On the launcher's own page it puts up a plain link to another address and a
// button whose click sends the page there by script, and reports every half second that it is
// still there and that its commands still answer. Any other page reports at once that the window
// left its own page.
(async () => {
  const post = (message) => window.webkit.messageHandlers.qmxTest.postMessage(JSON.stringify(message));
  if (location.protocol !== 'qmx:') {
    post({ print: { left: location.href } });
    return;
  }
  const bar = document.createElement('div');
  bar.style.cssText = 'position:fixed;left:0;top:0;z-index:10;display:flex;flex-direction:column';
  const style = 'display:block;width:160px;height:32px;background:#333;color:#fff';
  const link = document.createElement('a');
  link.href = window.__qmxAway + '?link';
  link.textContent = 'away';
  link.style.cssText = style;
  const button = document.createElement('button');
  button.textContent = 'leave by script';
  button.style.cssText = style;
  button.addEventListener('click', () => { location.href = window.__qmxAway + '?script'; });
  bar.append(link, button);
  document.body.appendChild(bar);
  const centre = (element) => {
    const r = element.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  };
  const settle = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err }));
  const update = await settle(window.__QMX__.invoke('perform_update', {}));
  post({ print: { ready: location.href, link: centre(link), button: centre(button), update } });
  setInterval(async () => {
    const command = await settle(window.__QMX__.invoke('os_platform', {}));
    post({ print: { alive: location.href, command } });
  }, 500);
})();
