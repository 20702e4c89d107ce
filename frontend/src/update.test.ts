import assert from 'node:assert/strict';
import {test} from 'node:test';
import {Deferred, FakeBridge, settle} from './fake-bridge';
import type {UpdateInfo} from './types';
import {createUpdateFlow, STILL_CHECKING, updateBanner, type UpdateUi} from './update';

function info(over: Partial<UpdateInfo>): UpdateInfo {
  return {
    updateAvailable: true,
    version: '0.9.0',
    notes: 'Faster installs',
    mode: 'installer',
    downloadUrl: '',
    ...over,
  };
}

// The flow with a page that writes down what it was asked to show.
function flow(answers: ConstructorParameters<typeof FakeBridge>[0], promptAnswer = true) {
  const bridge = new FakeBridge(answers);
  const shown: string[] = [];
  const ui: UpdateUi = {
    message: (title, text) => shown.push(`message: ${title} / ${text}`),
    prompt: async (version, notes) => {
      shown.push(`prompt: ${version} / ${notes}`);
      return promptAnswer;
    },
    progress: () => {
      shown.push('progress open');
      return () => shown.push('progress closed');
    },
    banner: (i) => shown.push(`banner: ${i.version} ${i.downloadUrl}`),
  };
  return {check: createUpdateFlow(bridge, ui), bridge, shown, shownUi: ui};
}

test('updateCheck: what each answer shows, silent and loud', async () => {
  type Row = [string, ConstructorParameters<typeof FakeBridge>[0], boolean, boolean, string[]];
  const up = info({updateAvailable: false, version: '', notes: ''});
  const rows: Row[] = [
    [
      'failed check, loud',
      {check_update: () => Promise.reject('offline')},
      false,
      true,
      ['message: Update check failed / offline'],
    ],
    ['failed check, silent', {check_update: () => Promise.reject('offline')}, true, true, []],
    [
      'no update, loud',
      {check_update: () => up},
      false,
      true,
      ["message: Up to date / You're running the latest launcher version."],
    ],
    ['no update, silent', {check_update: () => up}, true, true, []],
    [
      'portable: a banner even when silent',
      {check_update: () => info({mode: 'portable', downloadUrl: 'https://q.test/p.zip'})},
      true,
      true,
      ['banner: 0.9.0 https://q.test/p.zip'],
    ],
    ['installer, Later', {check_update: () => info({})}, false, false, ['prompt: 0.9.0 / Faster installs']],
    [
      'installer that fails',
      {check_update: () => info({}), perform_update: () => Promise.reject('signature mismatch')},
      true,
      true,
      [
        'prompt: 0.9.0 / Faster installs',
        'progress open',
        'progress closed',
        'message: Update failed / signature mismatch\n\nYou can try again later.',
      ],
    ],
    [
      'installer that finds nothing newer answers null',
      {check_update: () => info({}), perform_update: () => null},
      true,
      true,
      [
        'prompt: 0.9.0 / Faster installs',
        'progress open',
        'progress closed',
        "message: Up to date / You're running the latest launcher version.",
      ],
    ],
    [
      'android installer',
      {
        check_update: () => info({mode: 'android', downloadUrl: 'https://q.test/a.apk'}),
        perform_apk_self_update: () => null,
      },
      true,
      true,
      ['prompt: 0.9.0 / Faster installs', 'progress open', 'progress closed'],
    ],
  ];
  for (const [name, answers, silent, promptAnswer, expected] of rows) {
    const f = flow(answers, promptAnswer);
    await f.check(silent);
    assert.deepEqual(f.shown, expected, name);
  }
});

test('updateCheck: the progress stays open while the update installs (the launcher restarts)', async () => {
  const installing = new Deferred<null>();
  const f = flow({check_update: () => info({}), perform_update: () => installing.promise});
  void f.check(false);
  await settle();
  assert.deepEqual(f.shown, ['prompt: 0.9.0 / Faster installs', 'progress open']);
});

test('updateCheck: one check or prompt at a time', async () => {
  const answer = new Deferred<UpdateInfo>();
  const f = flow({check_update: () => answer.promise});
  const first = f.check(true);
  await f.check(false);
  assert.equal(f.bridge.sent('check_update').length, 1);
  answer.resolve(info({updateAvailable: false}));
  await first;
  await f.check(false);
  assert.equal(f.bridge.sent('check_update').length, 2, 'a later check runs again');
});

test('"Check now" while the silent check still waits says "still checking", then answers out loud', async () => {
  const answers: Array<[string, (d: Deferred<UpdateInfo>) => void, string]> = [
    [
      'up to date',
      (d) => d.resolve(info({updateAvailable: false})),
      "message: Up to date / You're running the latest launcher version.",
    ],
    ['failed', (d) => d.reject('timed out'), 'message: Update check failed / timed out'],
  ];
  for (const [name, settleCheck, answer] of answers) {
    const pending = new Deferred<UpdateInfo>();
    const f = flow({check_update: () => pending.promise});
    const silent = f.check(true);
    await f.check(false);
    await f.check(false);
    const still = `message: Still checking / ${STILL_CHECKING}`;
    assert.deepEqual(f.shown, [still, still], name);
    assert.equal(f.bridge.sent('check_update').length, 1, name);
    settleCheck(pending);
    await silent;
    assert.deepEqual(f.shown, [still, still, answer], name);
  }
});

// Just enough of a page for the banner: elements with an id, children and a body.
class FakeElement {
  id = '';
  className = '';
  type = '';
  textContent = '';
  children: FakeElement[] = [];
  parent: FakeElement|null = null;
  setAttribute(): void {}
  addEventListener(): void {}
  get firstChild(): FakeElement|null {
    return this.children[0] ?? null;
  }
  appendChild(child: FakeElement): FakeElement {
    return this.insertBefore(child, null);
  }
  insertBefore(child: FakeElement, before: FakeElement|null): FakeElement {
    child.parent = this;
    const at = before ? this.children.indexOf(before) : -1;
    this.children.splice(at < 0 ? this.children.length : at, 0, child);
    return child;
  }
  find(id: string): FakeElement|null {
    if (this.id === id) return this;
    for (const child of this.children) {
      const found = child.find(id);
      if (found) return found;
    }
    return null;
  }
}

test('a second "Check now" of a portable installation adds no second banner', async () => {
  const body = new FakeElement();
  const page = globalThis as unknown as {document?: unknown};
  page.document = {body, createElement: () => new FakeElement(), getElementById: (id: string) => body.find(id)};
  try {
    const f = flow({check_update: () => info({mode: 'portable', downloadUrl: 'https://q.test/p.zip'})});
    const check = createUpdateFlow(f.bridge, {...f.shownUi, banner: updateBanner});
    await check(true);
    await check(false);
    await check(false);
    assert.equal(f.bridge.sent('check_update').length, 3);
    assert.deepEqual(body.children.map((c) => c.id), ['qmx-update-banner']);
  } finally {
    delete page.document;
  }
});
