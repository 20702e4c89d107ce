import {test} from 'node:test';
import assert from 'node:assert/strict';
import {describeInstallFailure, stripSignedAddresses} from './failure';

// A signed storage address as the service hands it out: the key's slashes escaped, the expiry and
// the signature in the query.
const SIGNED = 'https://cdn.example:8443/storage/brook%2Fmac%2F1.0%2Fdata%2Fscripts.rpa?expires=1767225600&sig=4f2a9c0d17';
const BARE = 'https://cdn.example:8443/storage/brook%2Fmac%2F1.0%2Fdata%2Fscripts.rpa';
const FOLDER = '/home/ada/QuillmossGames/brook/mac';

// The install failure texts the native side writes (HTTP client, download client, install
// engine, file toolkit), each with the sentence it gives, the file and the shown details.
const cases: [string, RegExp, string, string][] = [
  [
    `HTTP status client error (403 Forbidden) for url (${SIGNED})`,
    /refused the download/,
    'scripts.rpa',
    `HTTP status client error (403 Forbidden) for url (${BARE})`,
  ],
  [
    `HTTP status client error (404 Not Found) for url (${SIGNED})`,
    /no longer on the studio's service/,
    'scripts.rpa',
    `HTTP status client error (404 Not Found) for url (${BARE})`,
  ],
  [
    `HTTP status client error (401 Unauthorized) for url (${SIGNED})`,
    /Sign in again/,
    'scripts.rpa',
    `HTTP status client error (401 Unauthorized) for url (${BARE})`,
  ],
  [
    `HTTP status client error (429 Too Many Requests) for url (${SIGNED})`,
    /busy/,
    'scripts.rpa',
    `HTTP status client error (429 Too Many Requests) for url (${BARE})`,
  ],
  [
    'HTTP status server error (500 Internal Server Error) for url (https://api.example/v1/manifest?game=brook&platform=mac)',
    /had a problem/,
    '',
    'HTTP status server error (500 Internal Server Error) for url (https://api.example/v1/manifest)',
  ],
  [
    'HTTP status server error (599) for url (https://api.example/v1/sign)',
    /had a problem/,
    '',
    'HTTP status server error (599) for url (https://api.example/v1/sign)',
  ],
  [`HTTP status 304 for url (${SIGNED})`, /unexpected answer/, 'scripts.rpa', `HTTP status 304 for url (${BARE})`],
  [
    `error sending request for url (${SIGNED})`,
    /internet connection/,
    'scripts.rpa',
    `error sending request for url (${BARE})`,
  ],
  [
    `error following redirect for url (${SIGNED}#part)`,
    /does not follow/,
    'scripts.rpa',
    `error following redirect for url (${BARE})`,
  ],
  ['error decoding response body', /could not read/, '', 'error decoding response body'],
  [
    `sha256 mismatch for ${SIGNED}: got 9f86d0 want 2c26b4`,
    /damaged/,
    'scripts.rpa',
    `sha256 mismatch for ${BARE}: got 9f86d0 want 2c26b4`,
  ],
  ['sha256 mismatch for game/scripts.rpa', /damaged/, 'game/scripts.rpa', 'sha256 mismatch for game/scripts.rpa'],
  [
    'delta result sha mismatch for game/scripts.rpa',
    /damaged/,
    'game/scripts.rpa',
    'delta result sha mismatch for game/scripts.rpa',
  ],
  [
    `${FOLDER}/game/scripts.rpa.part: No space left on device`,
    /not enough free space/,
    `${FOLDER}/game/scripts.rpa`,
    `${FOLDER}/game/scripts.rpa.part: No space left on device`,
  ],
  ['No space left on device', /not enough free space/, '', 'No space left on device'],
  [`${FOLDER}: Permission denied`, /may not write/, FOLDER, `${FOLDER}: Permission denied`],
  [
    `${FOLDER}/game/a.rpa: file is shorter than expected`,
    /ended before/,
    `${FOLDER}/game/a.rpa`,
    `${FOLDER}/game/a.rpa: file is shorter than expected`,
  ],
  [
    'bundle stream ended without 3 requested file(s), first game/a.rpa',
    /ended before/,
    'game/a.rpa',
    'bundle stream ended without 3 requested file(s), first game/a.rpa',
  ],
  ['unexpected end of file in the bundle stream', /ended before/, '', 'unexpected end of file in the bundle stream'],
  [
    'cannot write game/a.rpa: game is a symbolic link',
    /in the way/,
    'game/a.rpa',
    'cannot write game/a.rpa: game is a symbolic link',
  ],
  [`${FOLDER}/game: is a folder`, /in the way/, `${FOLDER}/game`, `${FOLDER}/game: is a folder`],
  ['unsafe path in archive: ../evil', /cannot install/, '../evil', 'unsafe path in archive: ../evil'],
  ['unsafe link in archive: game/l -> /etc', /cannot install/, 'game/l', 'unsafe link in archive: game/l -> /etc'],
  ['no url for game/a.rpa', /cannot install/, 'game/a.rpa', 'no url for game/a.rpa'],
  ['file manifest has no entry', /cannot install/, '', 'file manifest has no entry'],
  [
    'sha256 mismatch for data/scripts.rpa: got 1cd9 want e589',
    /damaged/,
    'data/scripts.rpa',
    'sha256 mismatch for data/scripts.rpa: got 1cd9 want e589',
  ],
  [
    `the answer from ${BARE} broke off after 1048576 of 5242880 bytes`,
    /ended before/,
    'scripts.rpa',
    `the answer from ${BARE} broke off after 1048576 of 5242880 bytes`,
  ],
  [
    'refused the plain http address http://cdn.example/storage/a.rpa: only https is used',
    /not secure/,
    'a.rpa',
    'refused the plain http address http://cdn.example/storage/a.rpa: only https is used',
  ],
  [
    'data/a.rpa: asked to continue at byte 2097152, the answer starts at byte 0',
    /wrong part of a file/,
    'data/a.rpa',
    'data/a.rpa: asked to continue at byte 2097152, the answer starts at byte 0',
  ],
  [
    'manifest names "data/x.bin.part", where the partial file of "data/x.bin" goes',
    /cannot install/,
    'data/x.bin.part',
    'manifest names "data/x.bin.part", where the partial file of "data/x.bin" goes',
  ],
  ['HTTP status 304 for data/a.rpa', /unexpected answer/, 'data/a.rpa', 'HTTP status 304 for data/a.rpa'],
  ['unsafe archive path ../game.zip', /cannot install/, '../game.zip', 'unsafe archive path ../game.zip'],
  ['zstd: Corrupted block detected', /patch could not be applied/, '', 'zstd: Corrupted block detected'],
  ['cannot read the zip archive', /archive could not be unpacked/, '', 'cannot read the zip archive'],
  ['something nobody planned for', /^The install stopped with an error\.$/, '', 'something nobody planned for'],
];

test('install failures read as a sentence, the file and details without signed addresses', () => {
  for (const [text, summary, file, details] of cases) {
    const failure = describeInstallFailure(text);
    assert.match(failure.summary, summary, text);
    assert.equal(failure.file, file, text);
    assert.equal(failure.details, details, text);
    for (const shown of [failure.summary, failure.file, failure.details]) {
      assert.doesNotMatch(shown, /sig=|expires=|[?#]/, text);
    }
  }
});

test('every address in a text loses its credentials, query and fragment; the rest stays', () => {
  const cases: [string, string][] = [
    ['a (https://u:pw@h.example/x?sig=1) and b (http://h/y#t)', 'a (https://h.example/x) and b (http://h/y)'],
    ['for https://h/a?b=c: got x', 'for https://h/a: got x'],
    ['ends with https://h/a?b=c.', 'ends with https://h/a.'],
    ['no address? none #here', 'no address? none #here'],
  ];
  for (const [text, want] of cases) assert.equal(stripSignedAddresses(text), want);
});
