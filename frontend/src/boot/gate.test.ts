import assert from 'node:assert/strict';
import {test} from 'node:test';
import {isUnauthorized} from './gate';

test('a refused sign-in is recognised by its status or its word, in any letter case', () => {
  const cases: Array<[string, boolean]> = [
    ['HTTP status 401', true],
    ['HTTP status 401 Unauthorized', true],
    ['Unauthorized', true],
    ['UNAUTHORIZED', true],
    ['request unauthorized by the service', true],
    ['HTTP status 403 Forbidden', false],
    ['HTTP status 500 Internal Server Error', false],
    ['not logged in', false],
  ];
  for (const [text, expected] of cases) assert.equal(isUnauthorized(text), expected, text);
});
