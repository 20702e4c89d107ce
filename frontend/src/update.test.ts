import assert from 'node:assert/strict';
import {test} from 'node:test';
import {Deferred, FakeBridge, settle} from './fake-bridge';
import type {UpdateInfo} from './types';
import {createUpdateFlow, type UpdateUi} from './update';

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
  return {check: createUpdateFlow(bridge, ui), bridge, shown};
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
