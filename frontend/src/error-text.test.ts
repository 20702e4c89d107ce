import assert from 'node:assert/strict';
import {test} from 'node:test';
import {errorText} from './error-text';

test('errorText: a text stays as it is, an exception gives its message, anything else its written form', () => {
  const cases: Array<[string, unknown, string]> = [
    ['native text', 'HTTP status 500', 'HTTP status 500'],
    ['empty text', '', ''],
    ['Error', new Error('disk full'), 'disk full'],
    ['Error subclass', new TypeError('not a function'), 'not a function'],
    ['Error without message', new Error(), ''],
    ['number', 42, '42'],
    ['null', null, 'null'],
    ['undefined', undefined, 'undefined'],
    ['plain object', {code: 1}, '[object Object]'],
  ];
  for (const [name, input, want] of cases) assert.equal(errorText(input), want, name);
});
