// Injected into the front end by the window test. It drives the page's invoke channel and reports
// what the page saw through the developer build's test channel.
(async () => {
  const post = (message) => window.webkit.messageHandlers.qmxTest.postMessage(JSON.stringify(message));
  const settle = (promise) => promise.then((ok) => ({ ok }), (err) => ({ err }));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (check, ms) => {
    for (let waited = 0; waited < ms && !check(); waited += 50) await sleep(50);
    return check();
  };
  const core = window.__QMX__;
  const results = {};
  try {
    results.globals = ['core', 'event', 'dialog', 'opener', 'updater'].filter((k) => window.qmx && window.qmx[k]);
    results.command = await settle(core.invoke('os_platform', {}));
    results.runningGames = await settle(core.invoke('running_games'));
    // An asynchronous command answers from its own thread.
    results.asyncCommand = await settle(core.invoke('get_me', {}));
    results.unknown = await settle(core.invoke('no_such_command', {}));
    results.wrongType = await settle(core.invoke('cancel_install', { slug: 5, platform: 'pc' }));
    results.version = await settle(core.invoke('plugin:app|version'));
    results.save = await settle(core.invoke('plugin:dialog|save', { options: {} }));
    results.message = await settle(core.invoke('plugin:dialog|message', { message: 'hi' }));
    results.updater = await settle(core.invoke('plugin:updater|check', {}));
    results.fileUrl = await settle(core.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));
    results.localPath = await settle(core.invoke('plugin:opener|open_url', { url: '/etc/passwd' }));
    results.openHttps = await settle(core.invoke('plugin:opener|open_url', { url: 'https://quillmoss.example/opened' }));

    // Links for the test to click with the real pointer: one with target "_blank", one plain link
    // (clicked with Ctrl held), one whose click the page handles itself.
    const bar = document.createElement('div');
    bar.style.cssText = 'position:fixed;left:0;top:0;z-index:10;display:flex;flex-direction:column';
    const link = (name, target, handled) => {
      const a = document.createElement('a');
      a.href = 'https://quillmoss.example/' + name;
      if (target) a.target = target;
      if (handled) a.addEventListener('click', (e) => e.preventDefault());
      a.textContent = name;
      a.style.cssText = 'display:block;width:160px;height:32px;background:#333;color:#fff';
      bar.appendChild(a);
      return a;
    };
    const anchors = { blank: link('blank', '_blank'), ctrl: link('ctrl'), handled: link('handled', '_blank', true) };
    // A button that opens the folder picker, for the test to answer with the keyboard.
    const picker = document.createElement('button');
    picker.textContent = 'choose a folder';
    picker.style.cssText = 'display:block;width:160px;height:32px';
    picker.addEventListener('click', async () => {
      const options = { directory: true, title: 'Pick a test folder', defaultPath: window.__qmxProbeFolder };
      post({ print: { dialog: await settle(core.invoke('plugin:dialog|open', { options })) } });
    });
    bar.appendChild(picker);
    anchors.picker = picker;
    document.body.appendChild(bar);

    // Two listeners of one event both receive it; after unlisten only the other one does.
    const first = [];
    const second = [];
    const firstId = await core.invoke('plugin:event|listen', {
      event: 'install-progress', target: { kind: 'Any' }, handler: core.transformCallback((e) => first.push(e)),
    });
    await core.invoke('plugin:event|listen', {
      event: 'install-progress', target: { kind: 'Any' }, handler: core.transformCallback((e) => second.push(e)),
    });
    const payload = { slug: 'moss-tale', platform: 'pc', done: 1048576, total: 4194304, label: 'Downloading\u2026' };
    post({ emit: 'install-progress', payload });
    post({ emit: 'game-exited', payload: { platform: 'pc', slug: 'moss-tale' } });
    await until(() => first.length >= 1 && second.length >= 1, 5000);
    await core.invoke('plugin:event|unlisten', { event: 'install-progress', eventId: firstId });
    post({ emit: 'install-progress', payload: { ...payload, done: 4194304 } });
    await until(() => second.length >= 2, 5000);
    await sleep(200);
    results.firstListener = first;
    results.secondListener = second;
    results.payloadText = first.length ? JSON.stringify(first[0].payload) : null;

    // Without a stored sign-in the page has come to the sign-in screen with its picture.
    await until(() => {
      const picture = document.querySelector('.signin-logo');
      return document.querySelector('#pair') && picture && picture.complete && picture.naturalWidth > 0;
    }, 10000);
    results.signinTitle = (document.querySelector('.signin-title') || {}).textContent || null;
    results.homeDir = await settle(core.invoke('plugin:path|home_dir'));
    results.links = Object.fromEntries(Object.entries(anchors).map(([name, a]) => {
      const r = a.getBoundingClientRect();
      return [name, [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]];
    }));
    results.pictureSize = (() => {
      const picture = document.querySelector('.signin-logo');
      return picture ? [picture.naturalWidth, picture.naturalHeight] : null;
    })();
  } catch (e) {
    results.failure = String(e);
  }
  post({ print: { results } });
})();
